#include "admin/WebServiceHTTP.h"

#include <strings.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "admin/FolderAnswer.h"
#include "messages/Report.h"
#include "net/CSocket.h"
#include "web/DravoHTTP.h"

namespace marlox {

namespace {

// The response is gathered in the bridge's answer buffer; it goes out with one asynchronous
// send once the exchange is over, so that a client that does not read holds no worker.
class AnswerSink final : public SoapSink {
public:
    explicit AnswerSink(std::string& answer) : answer_(answer) {}
    bool Send(const char* data, std::size_t n) override {
        if (answer_.size() + n > WebServiceHTTP::kMaxAnswerBytes)
            return false;
        answer_.append(data, n);
        return true;
    }
    // Room for the header too: the one allocation of a large answer (a folder listing of
    // thousands of entries) instead of a dozen copies while it grows.
    void Expect(std::size_t bodyBytes) override {
        if (bodyBytes < WebServiceHTTP::kMaxAnswerBytes)
            answer_.reserve(answer_.size() + bodyBytes + kHeaderRoom);
    }

private:
    static constexpr std::size_t kHeaderRoom = 512;
    std::string& answer_;
};

// The route of requests with a SOAPAction header: the connection's bridge, made at its first.
void ServeSoapRequest(DravoHTTP& connection) {
    if (!connection.soapBridge)
        connection.soapBridge.reset(new WebServiceHTTP(connection));
    connection.soapBridge->Start();
}

}  // namespace

void WebServiceHTTP::AddRoute(RouteTable& table) { table.AddSoapAction(&ServeSoapRequest); }

WebServiceHTTP::WebServiceHTTP(DravoHTTP& connection) : connection_(connection), engine_(this), admin_(connection) {}

WebServiceHTTP::~WebServiceHTTP() = default;

int WebServiceHTTP::StartService() {
    connection_.read_full_request(&WebServiceHTTP::rcv_cmd, this);
    return 0;
}

void WebServiceHTTP::rcv_cmd(IoPacket* /*packet*/, uint64_t /*bytes*/, bool failed) {
    const std::string_view request = connection_.full_request();
    if (failed || request.empty()) {
        connection_.RequestDestroy();
        return;
    }
    MX_TRACE("SOAP request \n");
    // The whole request was taken from the header buffer by the full read. Set before the
    // exchange: once an answer of the connection's own (the 401 of a refused administrator
    // check) is on its way, its completion may run the connection's next step at any moment.
    connection_.end_of_body();
    // An answer the connection composes itself during the exchange ends the connection.
    connection_.closeServiceAnswers = true;

    // Like every answer of a connection with a session, the SOAP answer names the session, so
    // that a client that keeps cookies edits the same working copy from any connection.
    if (connection_.session() && !connection_.sessionId().empty()) {
        std::string cookie = "Set-Cookie: ";
        AppendSessionCookie(cookie, connection_.sessionId(), connection_.IsTls());
        engine_.SetExtraHeader(std::move(cookie));
    } else {
        engine_.SetExtraHeader(std::string());
    }

    std::size_t position = 0;
    BlockSource source(request.data(), request.size(), &position);
    answer_.clear();
    AnswerSink sink(answer_);
    const int result = engine_.Exchange(source, sink, admin_);
    if (result == SoapEngine::kStop) {
        // The administrator check answered 401 with "Connection: close"; the completion of
        // that answer ends the connection. Nothing here may touch the connection any more.
        answer_.clear();
        return;
    }
    connection_.closeServiceAnswers = false;
    result_ = result;
    if (std::unique_ptr<AdminFolderEntries> streamed = admin_.TakeStreamedEntries(); streamed && result == 0) {
        start_stream(std::move(streamed));
        return;
    }
    if (answer_.empty()) {
        answer_sent(nullptr, 0, result != 0);
        return;
    }
    // A fault after an error goes out too; the connection ends once it was sent.
    if (connection_.Send(answer_.data(), static_cast<uint32_t>(answer_.size()), &WebServiceHTTP::answer_sent, this) !=
        0)
        connection_.RequestDestroy();
}

void WebServiceHTTP::start_stream(std::unique_ptr<AdminFolderEntries> entries) {
    const size_t headEnd = answer_.find("\r\n\r\n");
    const size_t insertAt = answer_.rfind("</ns:folder>");
    if (headEnd == std::string::npos || insertAt == std::string::npos || insertAt < headEnd) {
        connection_.RequestDestroy();
        return;
    }
    streamed_ = std::move(entries);
    streamChunked_ = connection_.request.version == "HTTP/1.1";
    // The header without its length: the body's end is the last chunk's (HTTP/1.0: the end of
    // the connection).
    std::string head;
    size_t line = 0;
    while (line < headEnd) {
        const size_t end = answer_.find("\r\n", line);
        const std::string_view text(answer_.data() + line, end - line);
        const auto starts = [&](std::string_view name) {
            return text.size() >= name.size() && strncasecmp(text.data(), name.data(), name.size()) == 0;
        };
        if (!starts("Content-Length:") && !(!streamChunked_ && starts("Connection:"))) {
            head.append(text);
            head += "\r\n";
        }
        line = end + 2;
    }
    head += streamChunked_ ? "Transfer-Encoding: chunked\r\n\r\n" : "Connection: close\r\n\r\n";
    streamTail_.assign(answer_, insertAt);
    piece_.assign(answer_, headEnd + 4, insertAt - headEnd - 4);
    answer_ = std::move(head);
    if (!streamChunked_)
        result_ = 1;  // the connection ends after the answer
    send_piece(piece_, false, &WebServiceHTTP::stream_sent);
}

void WebServiceHTTP::send_piece(std::string_view data, bool last,
                                void (WebServiceHTTP::*handler)(IoPacket*, uint64_t, bool)) {
    // answer_ holds what goes before the piece (the header, or nothing).
    if (streamChunked_) {
        char size[24];
        const int n = std::snprintf(size, sizeof size, "%zx\r\n", data.size());
        answer_.append(size, static_cast<size_t>(n));
        answer_.append(data);
        answer_ += "\r\n";
        if (last)
            answer_ += "0\r\n\r\n";
    } else {
        answer_.append(data);
    }
    if (connection_.Send(answer_.data(), static_cast<uint32_t>(answer_.size()), handler, this) != 0)
        connection_.RequestDestroy();
}

void WebServiceHTTP::stream_sent(IoPacket* /*packet*/, uint64_t /*bytes*/, bool failed) {
    if (failed) {
        streamed_.reset();
        connection_.RequestDestroy();
        return;
    }
    answer_.clear();
    piece_.clear();
    if (AppendFolderEntries(piece_, *streamed_, kStreamPieceBytes) != 0) {
        send_piece(piece_, false, &WebServiceHTTP::stream_sent);
        return;
    }
    // The entries are over: the rest of the body ends the answer.
    streamed_.reset();
    std::string().swap(piece_);
    send_piece(streamTail_, true, &WebServiceHTTP::answer_sent);
}

void WebServiceHTTP::answer_sent(IoPacket* /*packet*/, uint64_t /*bytes*/, bool failed) {
    // A large answer's buffer is not kept for the next request.
    if (answer_.capacity() > kKeptAnswerBytes)
        std::string().swap(answer_);
    else
        answer_.clear();
    if (failed || result_ != 0) {
        connection_.RequestDestroy();
        return;
    }
    MX_TRACE("%x call handle_next_command from WebServiceHTTP::answer_sent\n", TraceId());
    connection_.handle_next_command();
}

}  // namespace marlox
