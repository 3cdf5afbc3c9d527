// The HTTP connection over loopback: a listener on 127.0.0.1 (port chosen by the system) makes a
// small CHTTP subclass for each connection, and blocking client sockets talk to it.

#include "http/CHTTP.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <functional>

#include "http/OpenFileCache.h"
#include "messages/MessageCatalog.h"
#include "messages/Report.h"
#include "net/CListen.h"
#include "net/CNetwork.h"
#include "tests/net/EngineFixture.h"

namespace marlox {
namespace {

// Bytes of the body the tests send: 'a' to 'z' over and over.
char BodyByte(int64_t i) { return static_cast<char>('a' + i % 26); }
std::string Body(int64_t n) {
    std::string body(static_cast<size_t>(n), ' ');
    for (int64_t i = 0; i < n; ++i)
        body[static_cast<size_t>(i)] = BodyByte(i);
    return body;
}

// Answers by the request's (still encoded) path:
//   /text: 200 "hello"          /close: 200 with Connection: close     /redirect: 301
//   /unauthorized: 401          /long: a redirection whose header cannot fit
//   /full: reads the whole request and answers "full <body length> ok" when the block holds
//          the head and the body as sent           /file?<path>: the file (404 when missing)
//   /base: the base class (no answer)             anything else: 404
//   /take: takes the body through the request buffer (receive, consume) and answers "take
//          <body length> ok" when every byte came in order
//   /location?<n>: a 301 whose Location is n bytes of 'a' to 'z'
//   /body?<limit>: reads the body through the body source (at most limit bytes, default 1 TiB)
//          and answers "body <length> ok" when every byte came in order
//   /interim: sends "104 Upload Resumption Supported" with a Location first, then as /body
//   /refuse: answers 401 at once without reading the body
class TestConnection : public CHTTP, public CNetConnection {
public:
    explicit TestConnection(CNetListener* listener) : CNetConnection(listener) {}
    void RequestDestroy() override { CHTTP::RequestDestroy(); }
    bool ReadyForDelete() override { return UnlistForDelete(); }

protected:
    void handle_command() override {
        const std::string& path = request.path;
        if (path == "/text") {
            textBody = "hello";
            send_text(textBody.data(), static_cast<uint32_t>(textBody.size()));
        } else if (path == "/close") {
            start_response(200, "OK");
            add_content_length(0);
            add_connection_close();
            send_header(true);
        } else if (path == "/redirect") {
            send_redirect("/DozaVorarav.html");
        } else if (path == "/unauthorized") {
            send_unauthorized();
        } else if (path == "/long") {
            send_redirect(std::string(kResponseHeaderSize, 'x'));
        } else if (path == "/full") {
            read_full_request(&TestConnection::full_request_done, this);
        } else if (path == "/file") {
            if (send_file(request.query.c_str()) == SEND_FILE_NOT_FOUND)
                send_not_found();
        } else if (path == "/base") {
            CHTTP::handle_command();
        } else if (path == "/take") {
            take_body();
        } else if (path == "/location") {
            send_redirect(Body(std::stoll(request.query)));
        } else if (path == "/body" || path == "/interim") {
            if (path == "/interim" &&
                send_interim(104, "Upload Resumption Supported", {{"Location", "/uploads/1"}, {"X-Offset", "0"}}) != 0)
                return;
            sink_.reset(*this);
            read_body(sink_, request.query.empty() ? int64_t{1} << 40 : std::stoll(request.query));
        } else if (path == "/refuse") {
            send_unauthorized();
        } else {
            send_not_found();
        }
    }

private:
    // The upload receiver's way through a body: what is buffered first, then one receive at a
    // time into the free room, each byte checked and consumed as soon as it is there.
    void take_body() {
        takeLeft_ = std::max<int64_t>(content_length(), 0);
        takeAt_ = 0;
        // A receive of nothing is refused and starts nothing.
        takeOk_ = receive(0, IoHandlerOf(&TestConnection::take_event), this) != 0;
        consume_header();
        take_buffered();
    }
    void take_buffered() {
        const std::string_view bytes = buffered().substr(0, static_cast<size_t>(takeLeft_));
        for (char c : bytes)
            takeOk_ = takeOk_ && c == BodyByte(takeAt_++);
        consume(static_cast<int64_t>(bytes.size()));
        takeLeft_ -= static_cast<int64_t>(bytes.size());
        if (takeLeft_ > 0) {
            if (receive(takeLeft_, IoHandlerOf(&TestConnection::take_event), this) != 0)
                RequestDestroy();
            return;
        }
        end_of_body();
        textBody = "take " + std::to_string(takeAt_) + (takeOk_ ? " ok" : " bad");
        send_text(textBody.data(), static_cast<uint32_t>(textBody.size()));
    }
    void take_event(IoPacket*, uint64_t bytes, bool failed) {
        if (failed || bytes == 0) {
            RequestDestroy();
            return;
        }
        received(bytes);
        take_buffered();
    }

    int64_t takeLeft_ = 0;
    int64_t takeAt_ = 0;
    bool takeOk_ = false;

    // Checks each byte of a body against the pattern and answers at its end.
    class CheckingSink final : public BodySink {
    public:
        void reset(TestConnection& connection) {
            connection_ = &connection;
            at_ = 0;
            ok_ = true;
        }
        bool body_data(std::string_view bytes) override {
            for (char c : bytes)
                ok_ = ok_ && c == BodyByte(at_++);
            return true;
        }
        void body_end(BodyOutcome outcome) override {
            connection_->lastOutcome = outcome;
            if (outcome != BODY_COMPLETE)
                return;
            connection_->textBody = "body " + std::to_string(at_) + (ok_ ? " ok" : " bad");
            connection_->send_text(connection_->textBody.data(), static_cast<uint32_t>(connection_->textBody.size()));
        }

    private:
        TestConnection* connection_ = nullptr;
        int64_t at_ = 0;
        bool ok_ = true;
    };
    CheckingSink sink_;

public:
    BodyOutcome lastOutcome = BODY_COMPLETE;

private:
    void full_request_done(IoPacket*, uint64_t, bool) {
        const std::string_view whole = full_request();
        const auto head = static_cast<size_t>(head_length());
        const int64_t bodyLength = is_chunked_request() ? static_cast<int64_t>(whole.size() - head) : content_length();
        bool ok = whole.size() == head + static_cast<size_t>(bodyLength);
        if (is_chunked_request()) {
            // The block reads as a plain request of that length: Content-Length in place of
            // Transfer-Encoding, the rest of the head as sent.
            http_request plain;
            ok = ok && ParseRequest(plain, whole.data(), whole.data() + head) &&
                 plain.FindHeader("Transfer-Encoding") == nullptr && plain.headers.size() == request.headers.size();
            const http_header_option* length = ok ? plain.FindHeader("Content-Length") : nullptr;
            ok = ok && length != nullptr && std::stoll(std::string(length->value)) == bodyLength;
        } else {
            ok = ok && request.Head() == whole.substr(0, head);
        }
        for (int64_t i = 0; ok && i < bodyLength; ++i)
            ok = whole[head + static_cast<size_t>(i)] == BodyByte(i);
        textBody = "full " + std::to_string(bodyLength) + (ok ? " ok" : " bad");
        // The body never went through the request buffer.
        end_of_body();
        send_text(textBody.data(), static_cast<uint32_t>(textBody.size()));
    }
};

class TestListener : public CNetListener {
public:
    TestListener() : CNetListener(0, htonl(INADDR_LOOPBACK), "http-test") {}
    CNetConnection* CreateConnection(int socket) override {
        auto* connection = new TestConnection(this);
        connection->Attach(socket);
        connection->read_next_request();
        return connection;
    }
};

// A blocking client socket; every read gives up after 20 s so that a fault cannot hang a test.
class Client {
public:
    explicit Client(uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        timeval timeout{20, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    ~Client() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    bool connected() const { return connected_; }

    void Send(std::string_view data) {
        while (!data.empty()) {
            ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
            if (n <= 0)
                return;  // the server closed; the reads report it
            data.remove_prefix(static_cast<size_t>(n));
        }
    }

    // One response: the head up to its empty line and Content-Length bytes of body. Empty when
    // the connection ended (or nothing came) first.
    std::string ReadResponse() {
        size_t end;
        while ((end = buffered_.find("\r\n\r\n")) == std::string::npos) {
            if (!Fill())
                return {};
        }
        size_t headLength = end + 4;
        size_t bodyLength = 0;
        size_t at = buffered_.find("Content-Length: ");
        if (at != std::string::npos && at < headLength)
            bodyLength = std::stoull(buffered_.substr(at + 16));
        while (buffered_.size() < headLength + bodyLength) {
            if (!Fill())
                return {};
        }
        std::string response = buffered_.substr(0, headLength + bodyLength);
        buffered_.erase(0, headLength + bodyLength);
        return response;
    }

    // Reads the head of a response, then counts and checks body bytes without keeping them.
    std::string ReadHead() {
        size_t end;
        while ((end = buffered_.find("\r\n\r\n")) == std::string::npos) {
            if (!Fill())
                return {};
        }
        std::string head = buffered_.substr(0, end + 4);
        buffered_.erase(0, end + 4);
        return head;
    }
    // Bytes received until the end of the stream; checker is called with each piece and the
    // offset of its first byte.
    template <class F>
    uint64_t CountToEnd(F checker) {
        uint64_t total = 0;
        if (!buffered_.empty()) {
            checker(buffered_.data(), buffered_.size(), total);
            total += buffered_.size();
            buffered_.clear();
        }
        std::vector<char> chunk(1 << 20);
        for (;;) {
            ssize_t n = ::recv(fd_, chunk.data(), chunk.size(), 0);
            if (n <= 0)
                return total;
            checker(chunk.data(), static_cast<size_t>(n), total);
            total += static_cast<uint64_t>(n);
        }
    }

    // True when the server ended the connection (end of stream or reset) with no further byte.
    bool ReadsClosed() {
        if (!buffered_.empty())
            return false;
        char c;
        ssize_t n = ::recv(fd_, &c, 1, 0);
        return n == 0 || (n < 0 && errno == ECONNRESET);
    }

private:
    bool Fill() {
        char chunk[65536];
        ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
        if (n <= 0)
            return false;
        buffered_.append(chunk, static_cast<size_t>(n));
        return true;
    }

    int fd_ = -1;
    bool connected_ = false;
    std::string buffered_;
};

const std::string kHello = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 5\r\n\r\nhello";
const std::string kNotFound = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
const std::string kClose = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

std::string Get(const std::string& target, const std::string& lines = "") {
    return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + lines + "\r\n";
}
// The validator lines of a file answer, computed here from the file's stat record.
std::string Validators(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return "stat failed";
    char tag[128];
    std::snprintf(tag, sizeof tag, "\"%llx-%llx.%llx-%llx\"", static_cast<unsigned long long>(st.st_size),
                  static_cast<unsigned long long>(st.st_mtim.tv_sec),
                  static_cast<unsigned long long>(st.st_mtim.tv_nsec), static_cast<unsigned long long>(st.st_ino));
    char date[64];
    struct tm parts {};
    const time_t seconds = st.st_mtim.tv_sec;
    ::gmtime_r(&seconds, &parts);
    std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S GMT", &parts);
    return std::string("ETag: ") + tag + "\r\nLast-Modified: " + date + "\r\n";
}
std::string Text(const std::string& body) {
    return "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
           body;
}

// body in chunks of at most piece bytes, each size line with an extension, and a trailer.
std::string Chunked(const std::string& body, size_t piece) {
    std::string out;
    for (size_t at = 0; at < body.size(); at += piece) {
        const std::string part = body.substr(at, piece);
        char size[32];
        std::snprintf(size, sizeof size, "%zx", part.size());
        out += std::string(size) + ";n=\"v\"\r\n" + part + "\r\n";
    }
    return out + "0\r\nX-Checksum: 1\r\n\r\n";
}
std::string ChunkedPost(const std::string& target, const std::string& body, size_t piece,
                        const std::string& lines = "") {
    return "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n" + lines + "\r\n" +
           Chunked(body, piece);
}
std::string LengthPost(const std::string& target, const std::string& body, const std::string& lines = "") {
    return "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n" + lines + "\r\n" + body;
}
const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

class CHTTPTest : public test::EngineTest {
protected:
    static void SetUpTestSuite() {
        InitTrace();  // MARLOX_TRACE=1 shows the trace lines
        InitCatalogs();
        // These messages have no English text; give them one so that their reports show.
        for (int number :
             {HttpMsg::ERR_HTTP_HEADER_PARSING_ERROR, HttpMsg::ERR_HTTP_SEND_HEADER_FAIL,
              HttpMsg::ERR_HTTP_FULL_REQUEST_NO_CONTENT_LENGTH, HttpMsg::ERR_HTTP_FULL_REQUEST_SIZE_TOO_BIG,
              HttpMsg::ERR_HTTP_READ_ERROR, HttpMsg::ERR_HTTP_WRITE_ERROR})
            HttpCatalog.SetTranslation(HttpCatalog.Identifier(number), HttpCatalog.Identifier(number));
    }
    static void TearDownTestSuite() { HttpCatalog.ClearTranslations(); }

    void BeforeStart() override { CNetwork::SetStopWaitStep(std::chrono::milliseconds(10)); }
    void SetUp() override {
        EngineTest::SetUp();
        if (HasFatalFailure())
            return;
        listener_ = new TestListener;
        ASSERT_EQ(listener_->Listen(), 0);
        port_ = listener_->BoundPort();
        ASSERT_NE(port_, 0);
    }

    void TearDown() override {
        if (listener_ != nullptr)
            listener_->RequestDestroy();
        // Every connection ends when its client has gone; the listener after them.
        EngineTest::TearDown();
    }

    // Runs body with standard output captured and returns what was written.
    template <class F>
    std::string Captured(F body) {
        test::CaptureStdout capture;
        body();
        return capture.Take();
    }

    TestListener* listener_ = nullptr;
    uint16_t port_ = 0;
};

TEST_F(CHTTPTest, StandardAnswersExactBytes) {
    Client c(port_);
    ASSERT_TRUE(c.connected());
    c.Send(Get("/missing"));
    EXPECT_EQ(c.ReadResponse(), kNotFound);
    c.Send(Get("/redirect"));
    EXPECT_EQ(c.ReadResponse(), "HTTP/1.1 301 Redirection\r\nLocation: /DozaVorarav.html\r\nContent-Length: 0\r\n\r\n");
    c.Send(Get("/unauthorized"));
    const std::string body(CHTTP::kSignInBody);
    EXPECT_EQ(c.ReadResponse(),
              "HTTP/1.1 401 Unauthorized\r\nContent-Length: " + std::to_string(body.size()) +
                  "\r\nWWW-Authenticate: Basic realm=\"Marlox Server\"\r\nContent-Type: text/html\r\n\r\n" + body);
    // A HEAD request gets the same header without the body.
    c.Send("HEAD /unauthorized HTTP/1.1\r\n\r\n");
    EXPECT_EQ(c.ReadHead(),
              "HTTP/1.1 401 Unauthorized\r\nContent-Length: " + std::to_string(body.size()) +
                  "\r\nWWW-Authenticate: Basic realm=\"Marlox Server\"\r\nContent-Type: text/html\r\n\r\n");
    c.Send(Get("/text"));
    EXPECT_EQ(c.ReadResponse(), kHello);
}

// The header split over sends at every byte: answered once its empty line has arrived.
TEST_F(CHTTPTest, HeaderSplitAtEveryByte) {
    const std::string request = Get("/text", "User-Agent: split\r\n");
    for (size_t cut = 1; cut < request.size(); ++cut) {
        Client c(port_);
        c.Send(request.substr(0, cut));
        // A pause makes it likely that the server sees the two parts separately; the test
        // holds whether it does or not.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        c.Send(request.substr(cut));
        ASSERT_EQ(c.ReadResponse(), kHello) << "cut at " << cut;
    }
}

TEST_F(CHTTPTest, HeaderInManySmallSends) {
    Client c(port_);
    const std::string request = Get("/text", "X-A: 1\r\nX-B: 2\r\n");
    for (char ch : request) {
        c.Send(std::string_view(&ch, 1));
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(c.ReadResponse(), kHello);
}

// A head of exactly 4096 bytes: 4095 of them wait for more, the last one completes it.
TEST_F(CHTTPTest, EmptyLineAtTheEndOfAFullBuffer) {
    std::string head = "GET /text HTTP/1.1\r\nX-Pad: ";
    head += std::string(4096 - head.size() - 4, 'p');
    head += "\r\n\r\n";
    ASSERT_EQ(head.size(), 4096u);
    Client c(port_);
    c.Send(head.substr(0, 4095));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    c.Send(head.substr(4095));
    EXPECT_EQ(c.ReadResponse(), kHello);
    c.Send(Get("/text"));  // and the connection goes on
    EXPECT_EQ(c.ReadResponse(), kHello);
}

TEST_F(CHTTPTest, FullBufferWithoutEmptyLineEndsTheConnection) {
    std::string out = Captured([&] {
        Client c(port_);
        std::string head = "GET /text HTTP/1.1\r\nX-Pad: ";
        head += std::string(4096 - head.size(), 'p');
        c.Send(head);
        EXPECT_TRUE(c.ReadsClosed());
    });
    EXPECT_NE(out.find("HTTP header buffer is full. Connection dropped."), std::string::npos) << out;
}

TEST_F(CHTTPTest, HeadRejectedByTheGrammarEndsTheConnection) {
    std::string out = Captured([&] {
        Client c(port_);
        c.Send("GE(T /text HTTP/1.1\r\n\r\n");  // "(" is no token character
        EXPECT_TRUE(c.ReadsClosed());
    });
    EXPECT_NE(out.find("ERR_HTTP_HEADER_PARSING_ERROR"), std::string::npos) << out;
}

TEST_F(CHTTPTest, TwoRequestsInOneSegmentAreBothAnswered) {
    Client c(port_);
    c.Send(Get("/text") + Get("/missing") + Get("/redirect"));
    EXPECT_EQ(c.ReadResponse(), kHello);
    EXPECT_EQ(c.ReadResponse(), kNotFound);
    EXPECT_NE(c.ReadResponse().find("301 Redirection"), std::string::npos);
}

// The base handle_command answers nothing and reads the next request.
TEST_F(CHTTPTest, BaseHandleCommandGoesOnWithTheNextRequest) {
    Client c(port_);
    c.Send(Get("/base") + Get("/base") + Get("/text"));
    EXPECT_EQ(c.ReadResponse(), kHello);
}

TEST_F(CHTTPTest, ConnectionCloseClosesAndCloseDoesNot) {
    {
        Client c(port_);
        c.Send(Get("/text", "Connection: close\r\n"));
        EXPECT_EQ(c.ReadResponse(), kHello);
        EXPECT_TRUE(c.ReadsClosed());
    }
    {
        Client c(port_);
        c.Send(Get("/text", "Connection: Close\r\n"));
        EXPECT_EQ(c.ReadResponse(), kHello);
        c.Send(Get("/missing"));
        EXPECT_EQ(c.ReadResponse(), kNotFound);
    }
    {
        // An answer that announces the close ends the connection too, and a request already
        // buffered behind it is not answered.
        Client c(port_);
        c.Send(Get("/close") + Get("/text"));
        EXPECT_EQ(c.ReadResponse(), kClose);
        EXPECT_TRUE(c.ReadsClosed());
    }
}

TEST_F(CHTTPTest, Http10AlwaysCloses) {
    for (const char* lines : {"", "Connection: keep-alive\r\n"}) {
        Client c(port_);
        c.Send(std::string("GET /missing HTTP/1.0\r\n") + lines + "\r\n" + Get("/text"));
        EXPECT_EQ(c.ReadResponse(), kNotFound);
        EXPECT_TRUE(c.ReadsClosed());
    }
}

TEST_F(CHTTPTest, UnreadBodyIsSkipped) {
    for (int64_t length : {1, 10, 4000, 4096}) {
        SCOPED_TRACE(length);
        std::string head = "POST /missing HTTP/1.1\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
        {
            // Body and next request in the same send.
            Client c(port_);
            c.Send(head + Body(length) + Get("/text"));
            EXPECT_EQ(c.ReadResponse(), kNotFound);
            EXPECT_EQ(c.ReadResponse(), kHello);
        }
        {
            // The body arrives after the answer, in two parts.
            Client c(port_);
            c.Send(head);
            EXPECT_EQ(c.ReadResponse(), kNotFound);
            std::string body = Body(length);
            c.Send(body.substr(0, body.size() / 2));
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            c.Send(body.substr(body.size() / 2) + Get("/text"));
            EXPECT_EQ(c.ReadResponse(), kHello);
        }
    }
}

// An unread body that cannot fit in the 4096-byte buffer ends the connection; its bytes are
// never read as requests, even when the announced length is beyond 32 bits.
TEST_F(CHTTPTest, LargerUnreadBodyEndsTheConnection) {
    std::string requests;
    while (requests.size() < 8192)
        requests += Get("/text");
    for (const char* length : {"4097", "3000000000", "99999999999999999999999"}) {
        SCOPED_TRACE(length);
        Client c(port_);
        c.Send(std::string("POST /missing HTTP/1.1\r\nContent-Length: ") + length + "\r\n\r\n" + requests);
        EXPECT_EQ(c.ReadResponse(), kNotFound);
        EXPECT_TRUE(c.ReadsClosed());
    }
}

// A handler that takes the body itself leaves the buffer at the next request, whether the body
// was buffered with the head, arrived in pieces, or was many times the buffer's size.
TEST_F(CHTTPTest, BodyTakenThroughTheRequestBuffer) {
    for (int64_t length : {0, 1, 4000, 4096, 100000}) {
        SCOPED_TRACE(length);
        const std::string head = "POST /take HTTP/1.1\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
        const std::string answer = Text("take " + std::to_string(length) + " ok");
        {
            Client c(port_);
            c.Send(head + Body(length) + Get("/text"));
            EXPECT_EQ(c.ReadResponse(), answer);
            EXPECT_EQ(c.ReadResponse(), kHello);
        }
        {
            Client c(port_);
            const std::string body = Body(length);
            c.Send(head + body.substr(0, body.size() / 3));
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            c.Send(body.substr(body.size() / 3) + Get("/text"));
            EXPECT_EQ(c.ReadResponse(), answer);
            EXPECT_EQ(c.ReadResponse(), kHello);
        }
    }
}

// Bodies through the body source: chunked (pieces of several sizes, up to beyond the request
// buffer) and Content-Length, each followed by a further request in the same stream.
TEST_F(CHTTPTest, BodySourceReadsChunkedAndLengthBodies) {
    for (const int64_t length : {int64_t{0}, int64_t{1}, int64_t{4000}, int64_t{70000}}) {
        for (const size_t piece : {size_t{1}, size_t{7}, size_t{4096}, size_t{100000}}) {
            if (length > 5000 && piece < 7)
                continue;  // a large body in 1-byte chunks proves nothing more and takes long
            SCOPED_TRACE(std::to_string(length) + " bytes in pieces of " + std::to_string(piece));
            Client c(port_);
            c.Send(ChunkedPost("/body", Body(length), piece) + Get("/text"));
            EXPECT_EQ(c.ReadResponse(), Text("body " + std::to_string(length) + " ok"));
            EXPECT_EQ(c.ReadResponse(), kHello);
        }
        Client c(port_);
        c.Send(LengthPost("/body", Body(length)) + Get("/text"));
        EXPECT_EQ(c.ReadResponse(), Text("body " + std::to_string(length) + " ok"));
        EXPECT_EQ(c.ReadResponse(), kHello);
    }
}

// A chunked body and the request after it, split in two at every byte: the same answers. With
// "Expect: 100-continue", a cut right after the head may bring "100 Continue" (once, first),
// depending on whether the rest had arrived when the body was asked for; a cut inside the head
// never does, as the body then comes with the head's last bytes.
TEST_F(CHTTPTest, ChunkedBodySplitAtEveryByte) {
    for (const bool expect : {false, true}) {
        const std::string request =
            ChunkedPost("/body", Body(30), 11, expect ? "Expect: 100-continue\r\n" : "") + Get("/text");
        const size_t headLength = request.find("\r\n\r\n") + 4;
        for (size_t cut = 1; cut < request.size(); ++cut) {
            Client c(port_);
            c.Send(request.substr(0, cut));
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            c.Send(request.substr(cut));
            std::string answer = c.ReadResponse();
            if (expect && cut == headLength && answer == kContinue)
                answer = c.ReadResponse();
            ASSERT_EQ(answer, Text("body 30 ok")) << "cut at " << cut;
            ASSERT_EQ(c.ReadResponse(), kHello) << "cut at " << cut;
        }
    }
}

// Broken framing gets 400, a body over the reader's limit 413 (announced: before any byte of
// it is read); the connection ends after the answer, and nothing after it is read as a request.
TEST_F(CHTTPTest, MalformedOrOversizedBodiesAreRefusedAndEndTheConnection) {
    const std::string bad = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    const std::string large = "HTTP/1.1 413 Content Too Large\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    const std::string head = "POST /body HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {head + "5\nhello\r\n0\r\n\r\n", bad},
        {head + "zz\r\n", bad},
        {head + "3\r\nabcdef\r\n0\r\n\r\n", bad},
        {head + "ffffffffffffffffff\r\n", large},  // over the limit long before 64 bits
        {head + "1;" + std::string(5000, 'e') + "\r\n", bad},
        {head + "0\r\nNo colon\r\n\r\n", bad},
        {"POST /body?10 HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n8\r\nabcdefgh\r\n8\r\n", large},
        {"POST /body?10 HTTP/1.1\r\nContent-Length: 11\r\n\r\n", large},
    };
    for (const auto& [request, answer] : cases) {
        SCOPED_TRACE(request.substr(0, 80));
        Client c(port_);
        c.Send(request + Get("/text"));
        EXPECT_EQ(c.ReadResponse(), answer);
        EXPECT_TRUE(c.ReadsClosed());
    }
}

// What the connection answers itself before any handler: a transfer coding it does not know
// (501), an expectation other than 100-continue (417). Both framings at once are read as
// chunked and end the connection after the answer.
TEST_F(CHTTPTest, FramingTheConnectionRefusesOrDistrusts) {
    const std::vector<std::pair<std::string, std::string>> refused = {
        {"POST /body HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", "501 Not Implemented"},
        {"POST /body HTTP/1.1\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n",
         "501 Not Implemented"},
        {"POST /body HTTP/1.1\r\nContent-Length: 3\r\nExpect: 200-ok\r\n\r\nabc", "417 Expectation Failed"},
    };
    for (const auto& [request, status] : refused) {
        SCOPED_TRACE(request);
        Client c(port_);
        c.Send(request + Get("/text"));
        EXPECT_EQ(c.ReadResponse(), "HTTP/1.1 " + status + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        EXPECT_TRUE(c.ReadsClosed());
    }
    Client c(port_);
    c.Send("POST /body HTTP/1.1\r\nContent-Length: 4\r\nTransfer-Encoding: Chunked\r\n\r\n" + Chunked("abcd", 2) +
           Get("/text"));
    const std::string answer = c.ReadResponse();
    EXPECT_NE(answer.find("body 4 ok"), std::string::npos) << answer;
    EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos) << answer;
    EXPECT_TRUE(c.ReadsClosed());
}

// A chunked body that no handler reads is never read as the next request: the answer says
// the connection ends, and it does.
TEST_F(CHTTPTest, UnreadChunkedBodyEndsTheConnectionAfterTheAnswer) {
    Client c(port_);
    c.Send(ChunkedPost("/text", "GET /text HTTP/1.1\r\n\r\n", 100) + Get("/text"));
    EXPECT_EQ(c.ReadResponse(),
              "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello");
    EXPECT_TRUE(c.ReadsClosed());
}

// "100 Continue" comes once, before the body, when the client waits for it; not when the body
// came with the head, nor to HTTP/1.0. A handler that refuses answers at once, reads nothing
// and ends the connection (the client may hold the body back for ever).
TEST_F(CHTTPTest, ExpectContinue) {
    const std::string body = Body(10000);
    for (const bool chunked : {false, true}) {
        SCOPED_TRACE(chunked ? "chunked" : "Content-Length");
        const std::string request = chunked ? ChunkedPost("/body", body, 3000, "Expect: 100-Continue\r\n")
                                            : LengthPost("/body", body, "Expect: 100-continue\r\n");
        const size_t headLength = request.find("\r\n\r\n") + 4;
        {
            Client c(port_);
            c.Send(request.substr(0, headLength));
            EXPECT_EQ(c.ReadResponse(), kContinue);
            c.Send(request.substr(headLength) + Get("/text"));
            EXPECT_EQ(c.ReadResponse(), Text("body 10000 ok"));
            EXPECT_EQ(c.ReadResponse(), kHello);
        }
        {
            Client c(port_);
            c.Send(request + Get("/text"));
            EXPECT_EQ(c.ReadResponse(), Text("body 10000 ok"));  // no 100 in front of it
            EXPECT_EQ(c.ReadResponse(), kHello);
        }
    }
    {
        Client c(port_);
        c.Send("POST /body HTTP/1.0\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n");
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        c.Send("abc");
        EXPECT_EQ(c.ReadResponse(), Text("body 3 ok"));
    }
    {
        Client c(port_);
        c.Send("POST /refuse HTTP/1.1\r\nContent-Length: 100000\r\nExpect: 100-continue\r\n\r\n");
        const std::string answer = c.ReadResponse();
        EXPECT_EQ(answer.find("HTTP/1.1 401 Unauthorized\r\n"), 0u) << answer;
        EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos) << answer;
        EXPECT_TRUE(c.ReadsClosed());
    }
    {
        // Refused with 413 on its announced length, before "100 Continue".
        Client c(port_);
        c.Send("POST /body?10 HTTP/1.1\r\nContent-Length: 11\r\nExpect: 100-continue\r\n\r\n");
        EXPECT_EQ(c.ReadResponse(), "HTTP/1.1 413 Content Too Large\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        EXPECT_TRUE(c.ReadsClosed());
    }
}

// An interim answer goes out whole before the final one, and the final one is not garbled by
// it although both are composed at once; then 100 Continue still follows for a waiting client.
TEST_F(CHTTPTest, InterimAnswerBeforeTheFinalOne) {
    const std::string interim =
        "HTTP/1.1 104 Upload Resumption Supported\r\nLocation: /uploads/1\r\nX-Offset: 0\r\n\r\n";
    for (int round = 0; round < 20; ++round) {
        Client c(port_);
        c.Send(LengthPost("/interim", Body(50)) + LengthPost("/interim", Body(0)));
        ASSERT_EQ(c.ReadResponse(), interim);
        ASSERT_EQ(c.ReadResponse(), Text("body 50 ok"));
        ASSERT_EQ(c.ReadResponse(), interim);
        ASSERT_EQ(c.ReadResponse(), Text("body 0 ok"));
    }
    Client c(port_);
    c.Send("POST /interim HTTP/1.1\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
    EXPECT_EQ(c.ReadResponse(), interim);
    EXPECT_EQ(c.ReadResponse(), kContinue);
    c.Send(Body(5));
    EXPECT_EQ(c.ReadResponse(), Text("body 5 ok"));
    // HTTP/1.0 gets no interim answer, only the final one.
    Client old(port_);
    old.Send("POST /interim HTTP/1.0\r\nContent-Length: 2\r\n\r\nab");
    EXPECT_EQ(old.ReadResponse(), Text("body 2 ok"));
}

// A client that goes away in the middle of a body ends the connection; the sink hears of it.
TEST_F(CHTTPTest, BodyCutOffEndsTheConnection) {
    for (const bool chunked : {false, true}) {
        {
            Client c(port_);
            const std::string request =
                chunked ? ChunkedPost("/body", Body(9000), 1000) : LengthPost("/body", Body(9000));
            c.Send(request.substr(0, request.size() / 2));
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        Client c(port_);
        c.Send(Get("/text"));
        EXPECT_EQ(c.ReadResponse(), kHello);
    }
}

TEST_F(CHTTPTest, ReadFullRequest) {
    auto post = [](int64_t total) {
        // A head of fixed length whatever the number's digits, then the body to reach total.
        std::string head = "POST /full HTTP/1.1\r\nContent-Length: 00000";
        const int64_t headLength = static_cast<int64_t>(head.size()) + 4;
        std::string number = std::to_string(total - headLength);
        head.resize(head.size() - number.size());
        head += number + "\r\n\r\n";
        return head + Body(total - headLength);
    };
    {
        Client c(port_);
        std::string request = post(31999);
        ASSERT_EQ(request.size(), 31999u);
        c.Send(request + Get("/text"));  // the next request comes in the same stream
        EXPECT_EQ(c.ReadResponse(), Text("full " + std::to_string(31999 - (request.find("\r\n\r\n") + 4)) + " ok"));
        EXPECT_EQ(c.ReadResponse(), kHello);
    }
    {
        // A small one whose body is entirely in the header buffer already.
        Client c(port_);
        c.Send(post(100) + Get("/text"));
        EXPECT_EQ(c.ReadResponse(), Text("full " + std::to_string(100 - (post(100).find("\r\n\r\n") + 4)) + " ok"));
        EXPECT_EQ(c.ReadResponse(), kHello);
    }
    for (const std::string& request :
         {post(32000), std::string("POST /full HTTP/1.1\r\nContent-Length: 3000000000\r\n\r\n")}) {
        std::string out = Captured([&] {
            Client c(port_);
            c.Send(request);
            EXPECT_TRUE(c.ReadsClosed());
        });
        EXPECT_NE(out.find("ERR_HTTP_FULL_REQUEST_SIZE_TOO_BIG"), std::string::npos) << out;
    }
    {
        // A chunked body is decoded into the block; the next request follows.
        Client c(port_);
        c.Send(ChunkedPost("/full", Body(3000), 1000) + ChunkedPost("/full", "", 1) + Get("/text"));
        EXPECT_EQ(c.ReadResponse(), Text("full 3000 ok"));
        EXPECT_EQ(c.ReadResponse(), Text("full 0 ok"));
        EXPECT_EQ(c.ReadResponse(), kHello);
        Client lower(port_);
        lower.Send("POST /full HTTP/1.1\r\ntransfer-encoding:chunked\r\n\r\n" + Chunked(Body(12), 5) + Get("/text"));
        EXPECT_EQ(lower.ReadResponse(), Text("full 12 ok"));
        EXPECT_EQ(lower.ReadResponse(), kHello);
        // One too large for the block gets 413.
        Client large(port_);
        large.Send(ChunkedPost("/full", Body(32000), 8000));
        EXPECT_EQ(large.ReadResponse(),
                  "HTTP/1.1 413 Content Too Large\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        EXPECT_TRUE(large.ReadsClosed());
    }
    for (const char* lines : {"Content-Length: 0\r\n", "Content-Length: -5\r\n", "Content-Length: x\r\n", "",
                              "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n"}) {
        std::string out = Captured([&] {
            Client c(port_);
            c.Send(std::string("POST /full HTTP/1.1\r\n") + lines + "\r\n");
            EXPECT_TRUE(c.ReadsClosed());
        });
        EXPECT_NE(out.find("ERR_HTTP_FULL_REQUEST_NO_CONTENT_LENGTH"), std::string::npos) << lines << out;
    }
}

TEST_F(CHTTPTest, OverlongHeaderIsRefusedAndEndsTheConnection) {
    std::string out = Captured([&] {
        Client c(port_);
        c.Send(Get("/long"));
        EXPECT_TRUE(c.ReadsClosed());  // nothing of the header was sent
    });
    EXPECT_NE(out.find("ERR_HTTP_WRITE_ERROR"), std::string::npos) << out;
}

// A GET of target whose head is exactly size bytes (an X-Pad line makes up the length).
std::string PaddedGet(const std::string& target, size_t size) {
    std::string head = "GET " + target + " HTTP/1.1\r\nX-Pad: ";
    head += std::string(size - head.size() - 4, 'p');
    return head + "\r\n\r\n";
}
// Heads of any size up to the buffer's, whole or cut into sends, and several in one send.
TEST_F(CHTTPTest, HeadsUpToTheBufferSizeWholeSplitOrPipelined) {
    for (size_t size : {size_t{40}, size_t{1023}, size_t{1025}, size_t{2500}, size_t{4095}, size_t{4096}}) {
        for (size_t piece : {size_t{0}, size_t{1024}, size_t{97}}) {
            SCOPED_TRACE(std::to_string(size) + " in pieces of " + std::to_string(piece));
            const std::string head = PaddedGet("/text", size);
            ASSERT_EQ(head.size(), size);
            Client c(port_);
            for (int round = 0; round < 2; ++round) {
                for (size_t at = 0; at < head.size(); at += piece ? piece : head.size()) {
                    c.Send(head.substr(at, piece ? piece : head.size()));
                    if (piece)
                        std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
                ASSERT_EQ(c.ReadResponse(), kHello) << "round " << round;
            }
        }
    }
    Client c(port_);
    c.Send(PaddedGet("/text", 2000) + PaddedGet("/text", 2000) + Get("/text"));
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(c.ReadResponse(), kHello) << i;
}

// True once CHTTP::blocks_held() is expected, within 5 s: a connection gives its block back
// after its answer's send completed, a moment after the client may have read the answer.
bool BlocksHeldBecome(int64_t expected) {
    for (int i = 0; i < 500 && CHTTP::blocks_held() != expected; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return CHTTP::blocks_held() == expected;
}

// A connection holds its block only while it reads or answers a request: answered connections
// that wait for their next request hold none, a head that has begun holds one until it is
// answered, the start of a pipelined request keeps it across the end of the exchange, and a new
// connection holds none before its first byte.
TEST_F(CHTTPTest, ABlockIsHeldOnlyWhileARequestIsReadOrAnswered) {
    ASSERT_TRUE(BlocksHeldBecome(0)) << CHTTP::blocks_held();
    const std::string get = Get("/text");
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < 10; ++i) {
        clients.push_back(std::make_unique<Client>(port_));
        clients.back()->Send(get);
        ASSERT_EQ(clients.back()->ReadResponse(), kHello);
    }
    EXPECT_TRUE(BlocksHeldBecome(0)) << CHTTP::blocks_held();
    for (int i = 0; i < 4; ++i)
        clients[static_cast<size_t>(i)]->Send(get.substr(0, 10));
    EXPECT_TRUE(BlocksHeldBecome(4)) << CHTTP::blocks_held();
    for (int i = 0; i < 4; ++i) {
        clients[static_cast<size_t>(i)]->Send(get.substr(10));
        EXPECT_EQ(clients[static_cast<size_t>(i)]->ReadResponse(), kHello);
    }
    EXPECT_TRUE(BlocksHeldBecome(0)) << CHTTP::blocks_held();
    clients[0]->Send(get + get.substr(0, 20));
    EXPECT_EQ(clients[0]->ReadResponse(), kHello);
    EXPECT_TRUE(BlocksHeldBecome(1)) << CHTTP::blocks_held();
    clients[0]->Send(get.substr(20));
    EXPECT_EQ(clients[0]->ReadResponse(), kHello);
    EXPECT_TRUE(BlocksHeldBecome(0)) << CHTTP::blocks_held();
    // New connections that have sent nothing yet hold none either.
    std::vector<std::unique_ptr<Client>> silent;
    for (int i = 0; i < 5; ++i)
        silent.push_back(std::make_unique<Client>(port_));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(BlocksHeldBecome(0)) << CHTTP::blocks_held();
    for (auto& client : silent) {
        client->Send(get);
        EXPECT_EQ(client->ReadResponse(), kHello);
    }
}

// Answers whose header reaches the full size are sent whole; one byte more and the header is
// refused.
TEST_F(CHTTPTest, ResponseHeaderUpToTheFullSize) {
    const auto redirect = [](int64_t n) {
        return "HTTP/1.1 301 Redirection\r\nLocation: " + Body(n) + "\r\nContent-Length: 0\r\n\r\n";
    };
    const auto fixed = static_cast<int64_t>(redirect(0).size());
    Client c(port_);
    for (int64_t n : {int64_t{0}, int64_t{2000}, kResponseHeaderSize - fixed, int64_t{0}}) {
        SCOPED_TRACE(n);
        c.Send(Get("/location?" + std::to_string(n)));
        EXPECT_EQ(c.ReadResponse(), redirect(n));
    }
    std::string out = Captured([&] {
        Client refused(port_);
        refused.Send(Get("/location?" + std::to_string(kResponseHeaderSize - fixed + 1)));
        EXPECT_TRUE(refused.ReadsClosed());
    });
    EXPECT_NE(out.find("ERR_HTTP_WRITE_ERROR"), std::string::npos) << out;
}

TEST_F(CHTTPTest, SendFile) {
    test::TempDir folder;
    const std::string file = folder.Path() + "/notes.txt";
    {
        FILE* f = std::fopen(file.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fputs("some notes\n", f);
        std::fclose(f);
    }
    Client c(port_);
    c.Send(Get("/file?" + file));
    EXPECT_EQ(c.ReadResponse(),
              "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 11\r\nAccept-Ranges: bytes\r\n" +
                  Validators(file) + "\r\nsome notes\n");
    // One range; HEAD: the header of the whole answer and no body; the connection goes on.
    c.Send(Get("/file?" + file, "Range: bytes=5-\r\n"));
    EXPECT_EQ(c.ReadResponse(),
              "HTTP/1.1 206 Partial Content\r\nContent-Type: text/plain\r\nContent-Length: 6\r\n"
              "Content-Range: bytes 5-10/11\r\nAccept-Ranges: bytes\r\n" +
                  Validators(file) + "\r\nnotes\n");
    c.Send("HEAD /file?" + file + " HTTP/1.1\r\nRange: bytes=5-\r\n\r\n");
    EXPECT_EQ(c.ReadHead(),
              "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 11\r\nAccept-Ranges: bytes\r\n" +
                  Validators(file) + "\r\n");
    c.Send(Get("/file?" + file, "Range: bytes=11-\r\n"));
    EXPECT_EQ(c.ReadResponse(),
              "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Length: 0\r\nContent-Range: bytes */11\r\n" +
                  Validators(file) + "\r\n");
    c.Send(Get("/file?" + file, "If-Modified-Since: Fri, 31 Dec 9999 23:59:59 GMT\r\n"));
    EXPECT_EQ(c.ReadHead(), "HTTP/1.1 304 Not Modified\r\nAccept-Ranges: bytes\r\n" + Validators(file) + "\r\n");
    c.Send(Get("/file?" + folder.Path() + "/missing.txt"));
    EXPECT_EQ(c.ReadResponse(), kNotFound);
    c.Send(Get("/file?" + folder.Path()));  // a folder is not a file
    EXPECT_EQ(c.ReadResponse(), kNotFound);
    c.Send(Get("/text"));
    EXPECT_EQ(c.ReadResponse(), kHello);
}

// With every descriptor taken, a file that is there is not answered as missing: 503 with a time
// to come back, on a connection that goes on; once a descriptor is free the file is sent.
TEST_F(CHTTPTest, AFileThatFindsNoFreeDescriptorIsAnsweredBusy) {
    test::TempDir folder;
    folder.Write("notes.txt", "some notes\n");
    const std::string file = folder.File("notes.txt");
    Client c(port_);
    c.Send(Get("/text"));
    ASSERT_EQ(c.ReadResponse(), kHello);  // accepted: the connection holds its descriptor
    {
        test::NoFreeDescriptors exhausted;
        c.Send(Get("/file?" + file));
        EXPECT_EQ(c.ReadResponse(), "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nRetry-After: 10\r\n\r\n");
    }
    c.Send(Get("/file?" + file));
    EXPECT_EQ(c.ReadResponse(),
              "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 11\r\nAccept-Ranges: bytes\r\n" +
                  Validators(file) + "\r\nsome notes\n");
}

// The whole answer to a GET of the plain-text file path whose content is content.
std::string TextFileAnswer(const std::string& path, const std::string& content) {
    return "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(content.size()) +
           "\r\nAccept-Ranges: bytes\r\n" + Validators(path) + "\r\n" + content;
}

// A downloaded file is kept open for the next requests of its name, on each worker that sent
// it; whatever then happens to the name, the next answers are those of the file it names now.
TEST_F(CHTTPTest, AKeptFileIsSentOnlyWhileItsNameLeadsToItUnchanged) {
    struct Change {
        const char* what;
        std::function<void(const test::TempDir&, const std::string&)> apply;
        const char* content;  // what the name holds after the change; null: not a file
    };
    const Change changes[] = {
        {"replaced by a rename",
         [](const test::TempDir& folder, const std::string& file) {
             folder.Write("new.txt", "other words\n");
             ASSERT_EQ(std::rename(folder.File("new.txt").c_str(), file.c_str()), 0);
         },
         "other words\n"},
        {"deleted", [](const test::TempDir&, const std::string& file) { ASSERT_EQ(::unlink(file.c_str()), 0); },
         nullptr},
        {"deleted and made anew",
         [](const test::TempDir& folder, const std::string& file) {
             ASSERT_EQ(::unlink(file.c_str()), 0);
             folder.Write("notes.txt", "fresh\n");
         },
         "fresh\n"},
        {"appended to",
         [](const test::TempDir&, const std::string& file) {
             FILE* f = std::fopen(file.c_str(), "ab");
             ASSERT_NE(f, nullptr);
             std::fputs("more\n", f);
             std::fclose(f);
         },
         "some notes\nmore\n"},
        {"truncated", [](const test::TempDir&, const std::string& file) { ASSERT_EQ(::truncate(file.c_str(), 4), 0); },
         "some"},
        {"replaced by a folder",
         [](const test::TempDir&, const std::string& file) {
             ASSERT_EQ(::unlink(file.c_str()), 0);
             ASSERT_EQ(::mkdir(file.c_str(), 0755), 0);
         },
         nullptr},
    };
    for (const Change& change : changes) {
        SCOPED_TRACE(change.what);
        test::TempDir folder;
        folder.Write("notes.txt", "some notes\n");
        const std::string file = folder.File("notes.txt");
        Client c(port_);
        // Several requests, so that most workers keep the file.
        for (int i = 0; i < 8; ++i) {
            c.Send(Get("/file?" + file));
            ASSERT_EQ(c.ReadResponse(), TextFileAnswer(file, "some notes\n"));
        }
        EXPECT_GT(open_file_cache::KeptCount(), 0);
        change.apply(folder, file);
        for (int i = 0; i < 8; ++i) {
            c.Send(Get("/file?" + file));
            EXPECT_EQ(c.ReadResponse(), change.content ? TextFileAnswer(file, change.content) : kNotFound);
        }
    }
}

// A kept file is closed once it has been idle for a while, and a large file is not kept: its
// descriptor is closed when its download ends.
TEST_F(CHTTPTest, KeptFilesCloseWhenIdleAndLargeFilesAreNotKept) {
    open_file_cache::Sweep(CNetwork::CoarseMilliseconds() + open_file_cache::kIdleMs);  // earlier tests' files
    ASSERT_EQ(open_file_cache::KeptCount(), 0);
    test::TempDir folder;
    folder.Write("small.txt", "small\n");
    const std::string large(static_cast<size_t>(open_file_cache::kMaxKeptSize) + 1, 'x');
    folder.Write("large.txt", large);
    Client c(port_);
    c.Send(Get("/text"));
    ASSERT_EQ(c.ReadResponse(), kHello);  // accepted: both ends of the connection are counted below
    const int descriptors = test::CountOpenDescriptors();

    c.Send(Get("/file?" + folder.File("large.txt")));
    EXPECT_EQ(c.ReadResponse(), TextFileAnswer(folder.File("large.txt"), large));
    EXPECT_TRUE(test::WaitFor([&] { return test::CountOpenDescriptors() == descriptors; }));
    EXPECT_EQ(open_file_cache::KeptCount(), 0);

    c.Send(Get("/file?" + folder.File("small.txt")));
    EXPECT_EQ(c.ReadResponse(), TextFileAnswer(folder.File("small.txt"), "small\n"));
    EXPECT_EQ(open_file_cache::KeptCount(), 1);
    EXPECT_EQ(test::CountOpenDescriptors(), descriptors + 1);
    open_file_cache::Sweep(CNetwork::CoarseMilliseconds() + open_file_cache::kIdleMs - 1000);  // not idle long enough
    EXPECT_EQ(open_file_cache::KeptCount(), 1);
    open_file_cache::Sweep(CNetwork::CoarseMilliseconds() + open_file_cache::kIdleMs);
    EXPECT_EQ(open_file_cache::KeptCount(), 0);
    // The connection lets go of its file when the send's completion runs, which may come
    // after the client has read the answer.
    EXPECT_TRUE(test::WaitFor([&] { return test::CountOpenDescriptors() == descriptors; }));
}

// A file of 2 GiB and more is announced and sent with its true length.
TEST_F(CHTTPTest, SendFileBeyondTwoGiB) {
    test::TempDir folder;
    const std::string file = folder.Path() + "/big.zip";
    const uint64_t size = (uint64_t{1} << 31) + 4099;
    {
        FILE* f = std::fopen(file.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        // Sparse: a marker at the start and at the end, zeros between.
        std::fputs("START", f);
        ASSERT_EQ(::ftruncate(::fileno(f), static_cast<off_t>(size)), 0);
        ASSERT_EQ(std::fseek(f, static_cast<long>(size - 3), SEEK_SET), 0);
        std::fputs("END", f);
        std::fclose(f);
    }
    Client c(port_);
    c.Send(Get("/file?" + file, "Connection: close\r\n"));
    EXPECT_EQ(c.ReadHead(), "HTTP/1.1 200 OK\r\nContent-Type: application/x-zip-compressed\r\nContent-Length: " +
                                std::to_string(size) + "\r\nAccept-Ranges: bytes\r\n" + Validators(file) + "\r\n");
    std::string first, last;
    uint64_t received = c.CountToEnd([&](const char* data, size_t n, uint64_t offset) {
        if (offset < 5)
            first.append(data, std::min<size_t>(n, 5 - offset));
        last.append(data + (n > 3 ? n - 3 : 0), n > 3 ? 3 : n);
        if (last.size() > 3)
            last.erase(0, last.size() - 3);
    });
    EXPECT_EQ(received, size);
    EXPECT_EQ(first, "START");
    EXPECT_EQ(last, "END");

    // A range beyond 2 GiB: the bytes from that offset exactly.
    Client r(port_);
    r.Send(Get("/file?" + file, "Range: bytes=" + std::to_string(size - 5) + "-\r\n"));
    EXPECT_EQ(r.ReadResponse(),
              "HTTP/1.1 206 Partial Content\r\nContent-Type: application/x-zip-compressed\r\n"
              "Content-Length: 5\r\nContent-Range: bytes " +
                  std::to_string(size - 5) + "-" + std::to_string(size - 1) + "/" + std::to_string(size) +
                  "\r\nAccept-Ranges: bytes\r\n" + Validators(file) + "\r\n" + std::string(2, '\0') + "END");
}

}  // namespace
}  // namespace marlox
