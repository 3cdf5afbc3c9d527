#include "http/CHTTP.h"

#include <openssl/ssl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cinttypes>
#include <cstring>

#include "base/CDiskFile.h"
#include "base/ResultCodes.h"
#include "http/OpenFileCache.h"
#include "http/http_range.h"
#include "messages/MessageCatalog.h"
#include "messages/Report.h"

namespace marlox {

namespace {

// "Content-Length" read like atoll without its white-space skip: optional sign, then the
// leading digits (no digits: 0). Saturates instead of overflowing.
int64_t ParseDecimal(std::string_view text) {
    size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    int64_t value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        int digit = text[i] - '0';
        if (value > (INT64_MAX - digit) / 10) {
            value = INT64_MAX;
            break;
        }
        value = value * 10 + digit;
    }
    return negative ? -value : value;
}

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return (x >= 'A' && x <= 'Z' ? x + 32 : x) == (y >= 'A' && y <= 'Z' ? y + 32 : y);
           });
}

constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// Connections' blocks: the request buffer, then the response header.
constexpr size_t kBlockSize = size_t{CHTTP::kHeaderBufferSize} + kResponseHeaderSize;
// Blocks a thread keeps for its next exchanges. A block goes back to the cache of the thread
// that ends its exchange, so blocks move between workers with the connections; a few dozen
// per worker cover the exchanges that run at once, and what a burst took beyond them is freed.
constexpr int kKeptBlocks = 32;

// Trivially destructible, so that a connection deleted while its thread ends (the thread's
// objects with destructors going first) still finds it: BlockCacheRelease frees the blocks
// and closes it, and a closed cache frees what it is given.
struct BlockCache {
    char* blocks[kKeptBlocks];
    int count;
    bool closed;
};
thread_local BlockCache t_blocks{};

struct BlockCacheRelease {
    ~BlockCacheRelease() {
        while (t_blocks.count > 0)
            delete[] t_blocks.blocks[--t_blocks.count];
        t_blocks.closed = true;
    }
};
thread_local BlockCacheRelease t_blocksRelease;

std::atomic<int64_t> g_blocksHeld{0};

char* TakeBlock() {
    g_blocksHeld.fetch_add(1, std::memory_order_relaxed);
    if (t_blocks.count > 0)
        return t_blocks.blocks[--t_blocks.count];
    return new char[kBlockSize];
}

void GiveBlock(char* block) {
    g_blocksHeld.fetch_sub(1, std::memory_order_relaxed);
    if (t_blocks.count < kKeptBlocks && !t_blocks.closed) {
        static_cast<void>(&t_blocksRelease);  // its destructor empties the cache when the thread ends
        t_blocks.blocks[t_blocks.count++] = block;
        return;
    }
    delete[] block;
}

}  // namespace

// A connection's first request head (or handshake) is timed from its creation.
CHTTP::CHTTP() { SetTimeoutPhase(PHASE_HEAD); }

CHTTP::~CHTTP() {
    if (block_)
        GiveBlock(block_);
}

int64_t CHTTP::blocks_held() { return g_blocksHeld.load(std::memory_order_relaxed); }

void CHTTP::take_block() {
    if (block_)
        return;
    block_ = TakeBlock();
    headerBuffer = block_;
    responseHeader = block_ + kHeaderBufferSize;
}

void CHTTP::give_block_back() {
    if (!block_ || bytesInBuffer != 0)
        return;
    GiveBlock(block_);
    block_ = nullptr;
    headerBuffer = nullptr;
    responseHeader = nullptr;
}

// ---------------------------------------------------------------------------------------------
// Request reading

void CHTTP::clear_exchange() {
    headerLength = 0;
    responseHeaderLength = 0;
    headerConsumed = false;
    closeAfterResponse = false;
    handlerObject.reset();
    bodySink_ = nullptr;
    bodyFraming_ = FRAMING_NONE;
    bodyStarted_ = false;
    bodyFinished_ = true;
    continueSent_ = false;
    expectsContinue_ = false;
    closeForFraming_ = false;
    bodyBuffer_.reset();
    release_interims();
}

void CHTTP::release_interims() {
    if (!interimTexts_.empty() && interimsInFlight_.load(std::memory_order_acquire) == 0)
        interimTexts_.clear();
}

void CHTTP::read_next_request() {
    clear_exchange();
    // After an exchange the connection waits for the next request (keep-alive limit) until its
    // first byte is here; from then on the head has the head limit, however slowly it comes.
    const TimeoutPhase phase = GetTimeoutPhase();
    if (phase == PHASE_TRANSFER)
        SetTimeoutPhase(bytesInBuffer > 0 ? PHASE_HEAD : PHASE_IDLE);
    else if (phase == PHASE_IDLE && bytesInBuffer > 0)
        SetTimeoutPhase(PHASE_HEAD);
    if (bytesInBuffer == 0) {
        // Nothing of a further request is here: the connection may now wait for minutes, and
        // holds none of the last request's memory meanwhile.
        request.Release();
        std::string().swap(textBody);
    }
    int rc;
    if (bytesInBuffer == 0 && !IsTls()) {
        give_block_back();
        rc = WaitReadable(&CHTTP::readable_event);
    } else {
        // A head begun, or a TLS connection. A full buffer never gets here: process_buffer
        // ends the connection instead.
        take_block();
        rc = Recv(headerBuffer + bytesInBuffer, static_cast<uint32_t>(kHeaderBufferSize - bytesInBuffer),
                  &CHTTP::read_header_event);
    }
    if (rc != 0) {
        ReportMessage(HttpCatalog, HttpMsg::ERR_HTTP_READ_HEADER_FAIL);
        RequestDestroy();
    }
}

void CHTTP::read_header_event(IoPacket* /*packet*/, uint64_t bytes, bool failed) {
    commandDepth -= 1;
    if (failed || bytes == 0) {
        RequestDestroy();
        return;
    }
    head_bytes_arrived(bytes);
}

void CHTTP::readable_event(IoPacket* /*packet*/, uint64_t /*bytes*/, bool failed) {
    if (failed) {
        RequestDestroy();
        return;
    }
    take_block();
    const int64_t n = ReceiveNow(headerBuffer, kHeaderBufferSize);
    if (n == kNothingYet) [[unlikely]] {
        // A wait whose socket had not been seen empty yet (a new connection whose request has
        // not arrived) completes at once. The next wait, for new data, starts from the queue,
        // once this completion has given its packet back: started here it would need a second
        // one, kept for the connection's life.
        auto pending = PendingOperation::Begin(*this);
        CNetwork::PostPacket(this, IoHandlerOf(&CHTTP::wait_again_event), nullptr);
        pending.HandOver();
        return;
    }
    commandDepth -= 1;
    if (n <= 0) {
        RequestDestroy();
        return;
    }
    head_bytes_arrived(static_cast<uint64_t>(n));
}

void CHTTP::wait_again_event(IoPacket* packet, uint64_t, bool) {
    auto pending = PendingOperation::Adopt(*this);
    delete packet;        // the engine allocated it for this one step
    read_next_request();  // gives the block back and waits
}

void CHTTP::head_bytes_arrived(uint64_t bytes) {
    if (!protocolChosen_) [[unlikely]] {
        // The connection's first bytes choose its protocol, once.
        protocolChosen_ = true;
        if (bytesInBuffer == 0 && static_cast<unsigned char>(headerBuffer[0]) == 0x16) {
            if (SSL_CTX* context = acquire_tls_context()) {
                const bool started = StartTls(context, headerBuffer, static_cast<size_t>(bytes));
                SSL_CTX_free(context);
                if (!started) {
                    MX_TRACE("%x TLS connection could not start\n", TraceId());
                    RequestDestroy();
                    return;
                }
                // Its receive carries out the handshake, a millisecond of signing and key
                // exchange. A connection accepted with its first bytes is handled on the
                // accepting worker, which accepts the next connection only after this handler:
                // the handshake goes through the shared queue, so that an idle worker takes it
                // and the accepts go on beside it.
                auto pending = PendingOperation::Begin(*this);
                CNetwork::PostPacket(this, IoHandlerOf(&CHTTP::handshake_event), nullptr);
                pending.HandOver();
                return;
            }
        }
    }
    bytesInBuffer += static_cast<int>(bytes);
    process_buffer();
}

void CHTTP::handshake_event(IoPacket* packet, uint64_t, bool) {
    auto pending = PendingOperation::Adopt(*this);
    delete packet;  // the engine allocated it for this one step
    read_next_request();
}

void CHTTP::process_buffer() {
    if (leftToDiscard > 0) {
        MX_TRACE("%x Left to discard %" PRId64 "\n", TraceId(), leftToDiscard);
        consume(leftToDiscard);
    }
    if (leftToDiscard >= 1) {
        // The rest of an unread body has not all arrived; it must fit in the buffer to be
        // dropped.
        if (bytesInBuffer >= kHeaderBufferSize)
            RequestDestroy();
        else
            read_next_request();
        return;
    }
    const void* end =
        bytesInBuffer >= 4 ? memmem(headerBuffer, static_cast<size_t>(bytesInBuffer), "\r\n\r\n", 4) : nullptr;
    if (end == nullptr) {
        if (bytesInBuffer >= kHeaderBufferSize) {
            ReportMessage(HttpCatalog, HttpMsg::ERR_HTTP_HEADER_OVERFLOW);
            RequestDestroy();
        } else {
            read_next_request();
        }
        return;
    }
    headerLength = static_cast<int>(static_cast<const char*>(end) - headerBuffer) + 4;
    SetTimeoutPhase(PHASE_TRANSFER);  // from here on, receives and sends must make progress
    if (!headerParser.Parse(headerBuffer, headerBuffer + headerLength)) {
        ReportMessage(HttpCatalog, HttpMsg::ERR_HTTP_HEADER_PARSING_ERROR);
        RequestDestroy();
        return;
    }
    if (!frame_body())
        return;
    handle_command();
}

bool CHTTP::frame_body() {
    bodyStarted_ = false;
    continueSent_ = false;
    closeForFraming_ = false;
    expectsContinue_ = false;
    // One pass over the headers for the three that frame the body (most requests have none).
    int encodings = 0;
    bool chunked = false;
    const http_header_option* length = nullptr;
    const http_header_option* expect = nullptr;
    for (const http_header_option& option : request.headers) {
        const std::string_view name = option.name;
        if (name.size() == 14) {
            if (length == nullptr && EqualsIgnoreCase(name, "Content-Length"))
                length = &option;
        } else if (name.size() == 17) {
            if (EqualsIgnoreCase(name, "Transfer-Encoding")) {
                ++encodings;
                chunked = EqualsIgnoreCase(option.value, "chunked");
            }
        } else if (name.size() == 6) {
            if (expect == nullptr && EqualsIgnoreCase(name, "Expect"))
                expect = &option;
        }
    }
    leftToDiscard = headerLength;
    bodyFraming_ = FRAMING_NONE;
    bodyFinished_ = true;
    if (encodings > 0) {
        // Only chunked alone is understood; without it the body's end cannot be found.
        if (encodings > 1 || !chunked) {
            refuse_request(501, "Not Implemented");
            return false;
        }
        bodyFraming_ = FRAMING_CHUNKED;
        bodyFinished_ = false;
        // Both framings in one request: a request that two readers could split differently
        // ends the connection once it is answered.
        closeForFraming_ = length != nullptr;
    } else if (length != nullptr) {
        const int64_t value = ParseDecimal(length->value);  // as content_length reads it
        if (value > 0) {                                    // it saturates at the largest value; so does the sum
            leftToDiscard = value > INT64_MAX - headerLength ? INT64_MAX : headerLength + value;
            bodyFraming_ = FRAMING_LENGTH;
            bodyFinished_ = false;
        }
    }
    if (expect != nullptr && request.version == "HTTP/1.1") {
        expectsContinue_ = EqualsIgnoreCase(expect->value, "100-continue");
        if (!expectsContinue_) {
            refuse_request(417, "Expectation Failed");
            return false;
        }
    }
    return true;
}

void CHTTP::refuse_request(int code, const char* reason) {
    start_response(code, reason);
    add_content_length(0);
    add_connection_close();
    if (!headerConsumed)
        consume_header();
    send_header(true);
}

void CHTTP::handle_command() {
    MX_TRACE("%x call handle_next_command from virtual handle_command\n", TraceId());
    handle_next_command();
}

void CHTTP::handle_next_command() {
    commandDepth += 1;
    if (commandDepth > 0)
        MX_TRACE("%x handle_next_command %d\n", TraceId(), commandDepth);
    if (!headerConsumed)
        consume_header();
    if (bytesInBuffer != 0)
        MX_TRACE("%x size in buf > 0 after handle_next_command\n", TraceId());
    // A body that was not read to its end (a chunked one, or one whose reading stopped) would
    // be read as the next request.
    if (connection_close_requested() || closeAfterResponse || request.version == "HTTP/1.0" || closeForFraming_ ||
        (!bodyFinished_ && (bodyFraming_ == FRAMING_CHUNKED || bodyStarted_))) {
        RequestDestroy();
        return;
    }
    bodyBlock.reset();
    if (bytesInBuffer == 0) {
        read_next_request();  // which also frees the request's memory
        return;
    }
    // A further request is here already: its parse reuses the record's memory.
    request.Reset();
    clear_exchange();
    process_buffer();
}

void CHTTP::consume_header() {
    consume(headerLength);
    headerConsumed = true;
}

void CHTTP::consume(int64_t n) {
    if (bytesInBuffer < n)
        return;
    const int count = static_cast<int>(n);
    if (count == 0)
        return;  // also what a connection without a block is asked to drop
    std::memmove(headerBuffer, headerBuffer + count, static_cast<size_t>(bytesInBuffer - count));
    bytesInBuffer -= count;
    leftToDiscard -= n;
}

int CHTTP::receive(int64_t maxBytes, IoHandler handler, CAsyncIO* target) {
    const int64_t length = std::min<int64_t>(maxBytes, kHeaderBufferSize - bytesInBuffer);
    if (length <= 0)
        return ERR_SOCKET_READ;
    return Recv(headerBuffer + bytesInBuffer, static_cast<uint32_t>(length), handler, target);
}

int64_t CHTTP::content_length() const {
    const http_header_option* header = request.FindHeader("Content-Length");
    if (header == nullptr)
        return -1;
    int64_t value = ParseDecimal(header->value);
    return value > 0 ? value : -1;
}

bool CHTTP::connection_close_requested() const { return request.HasHeaderValue("Connection", "close"); }

bool CHTTP::has_soap_action() const { return request.FindHeader("SOAPAction") != nullptr; }

// ---------------------------------------------------------------------------------------------
// The body source

void CHTTP::drop_front(size_t n) {
    if (n == 0)
        return;
    std::memmove(headerBuffer, headerBuffer + n, static_cast<size_t>(bytesInBuffer) - n);
    bytesInBuffer -= static_cast<int>(n);
}

void CHTTP::read_body(BodySink& sink, int64_t limit) {
    if (!headerConsumed)
        consume_header();
    bodySink_ = &sink;
    if (bodyFraming_ == FRAMING_NONE || bodyFinished_) {
        body_complete();
        return;
    }
    bodyStarted_ = true;
    if (bodyFraming_ == FRAMING_LENGTH) {
        bodyLeft_ = content_length();
        if (bodyLeft_ > limit) {
            body_failed(BODY_TOO_LARGE);
            return;
        }
    } else {
        decoder_.Reset(limit < 0 ? 0 : static_cast<uint64_t>(limit));
    }
    leftToDiscard = 0;  // the body is the source's from here on
    if (bytesInBuffer == 0 && !continueSent_ && expects_continue()) {
        continueSent_ = true;
        interimsInFlight_.fetch_add(1, std::memory_order_relaxed);
        if (Send(kContinue.data(), static_cast<uint32_t>(kContinue.size()), &CHTTP::interim_sent_event) != 0) {
            interimsInFlight_.fetch_sub(1, std::memory_order_relaxed);
            bodySink_ = nullptr;
            sink.body_end(BODY_CUT);
            end_after_failed_start();
            return;
        }
    }
    body_step();
}

void CHTTP::body_step() {
    for (;;) {
        const std::string_view bytes = buffered();
        if (bodyFraming_ == FRAMING_LENGTH) {
            const size_t take = static_cast<size_t>(std::min<int64_t>(bodyLeft_, static_cast<int64_t>(bytes.size())));
            if (take > 0) {
                if (!bodySink_->body_data(bytes.substr(0, take))) {
                    body_failed(BODY_SINK_REFUSED);
                    return;
                }
                drop_front(take);
                bodyLeft_ -= static_cast<int64_t>(take);
            }
            if (bodyLeft_ == 0) {
                body_complete();
                return;
            }
        } else {
            size_t consumed = 0;
            std::string_view data;
            const ChunkedDecoder::Result result = decoder_.Decode(bytes, consumed, data);
            if (result == ChunkedDecoder::CHUNKED_DATA) {
                if (!bodySink_->body_data(data)) {
                    body_failed(BODY_SINK_REFUSED);
                    return;
                }
                drop_front(consumed);
                continue;
            }
            drop_front(consumed);
            if (result == ChunkedDecoder::CHUNKED_DONE) {
                body_complete();
                return;
            }
            if (result == ChunkedDecoder::CHUNKED_ERROR) {
                MX_TRACE("%x chunked body error %d\n", TraceId(), static_cast<int>(decoder_.error()));
                body_failed(decoder_.error() == ChunkedDecoder::CHUNKED_ERR_TOO_LARGE ? BODY_TOO_LARGE
                                                                                      : BODY_MALFORMED);
                return;
            }
        }
        // Everything buffered was used: the rest is still to come. Data that surely belongs to
        // the body, more than the request buffer holds, comes straight into the body buffer,
        // 64 KiB a receive instead of 4 KiB.
        const uint64_t known = bodyFraming_ == FRAMING_LENGTH ? static_cast<uint64_t>(bodyLeft_) : decoder_.data_left();
        if (bytesInBuffer == 0 && known > static_cast<uint64_t>(kHeaderBufferSize)) {
            if (!bodyBuffer_)
                bodyBuffer_ = std::make_unique<char[]>(kBodyReceiveSize);
            const auto length = static_cast<uint32_t>(std::min<uint64_t>(known, kBodyReceiveSize));
            if (Recv(bodyBuffer_.get(), length, &CHTTP::body_direct_event) != 0) {
                ReportMessage(HttpCatalog, HttpMsg::ERR_HTTP_READ_ERROR);
                body_failed(BODY_CUT);
            }
            return;
        }
        if (Recv(headerBuffer + bytesInBuffer, static_cast<uint32_t>(kHeaderBufferSize - bytesInBuffer),
                 &CHTTP::body_event) != 0) {
            ReportMessage(HttpCatalog, HttpMsg::ERR_HTTP_READ_ERROR);
            body_failed(BODY_CUT);
        }
        return;
    }
}

void CHTTP::body_event(IoPacket* /*packet*/, uint64_t bytes, bool failed) {
    if (failed || bytes == 0) {
        body_failed(BODY_CUT);
        return;
    }
    bytesInBuffer += static_cast<int>(bytes);
    body_step();
}

void CHTTP::body_direct_event(IoPacket* /*packet*/, uint64_t bytes, bool failed) {
    if (failed || bytes == 0) {
        body_failed(BODY_CUT);
        return;
    }
    std::string_view data(bodyBuffer_.get(), static_cast<size_t>(bytes));
    if (bodyFraming_ == FRAMING_CHUNKED) {
        // All of it is chunk data (the receive asked for no more than the chunk's rest): the
        // decoder only counts it.
        size_t consumed = 0;
        const std::string_view whole = data;
        decoder_.Decode(whole, consumed, data);
    } else {
        bodyLeft_ -= static_cast<int64_t>(bytes);
    }
    if (!bodySink_->body_data(data)) {
        body_failed(BODY_SINK_REFUSED);
        return;
    }
    if (bodyFraming_ == FRAMING_LENGTH && bodyLeft_ == 0) {
        body_complete();
        return;
    }
    body_step();
}

void CHTTP::body_complete() {
    bodyFinished_ = true;
    end_of_body();
    BodySink* sink = bodySink_;
    bodySink_ = nullptr;
    sink->body_end(BODY_COMPLETE);
}

void CHTTP::body_failed(BodyOutcome outcome) {
    // The sink hears of it before the answer starts: once the answer is under way, its
    // completion may end the exchange on another worker.
    BodySink* sink = bodySink_;
    bodySink_ = nullptr;
    sink->body_end(outcome);
    if (outcome == BODY_MALFORMED)
        refuse_request(400, "Bad Request");
    else if (outcome == BODY_TOO_LARGE)
        refuse_request(413, "Content Too Large");
    else
        RequestDestroy();
}

bool CHTTP::body_forces_close() const {
    if (closeForFraming_)
        return true;
    if (bodyFinished_ || bodyFraming_ == FRAMING_NONE)
        return false;
    return bodyFraming_ == FRAMING_CHUNKED || bodyStarted_ || (!continueSent_ && expects_continue());
}

// ---------------------------------------------------------------------------------------------
// Interim answers

int CHTTP::send_interim(int code, std::string_view reason, std::initializer_list<http_header_option> lines) {
    if (code < 100 || code > 199 || code == 101)
        return ERR_SOCKET_WRITE;
    if (request.version != "HTTP/1.1")
        return 0;  // an HTTP/1.0 client knows no interim answer
    release_interims();
    std::string& text = interimTexts_.emplace_back("HTTP/1.1 ");
    char digits[4];
    text.append(digits, static_cast<size_t>(std::to_chars(digits, digits + sizeof digits, code).ptr - digits));
    text += ' ';
    text += reason;
    text += "\r\n";
    for (const http_header_option& line : lines) {
        text += line.name;
        text += ": ";
        text += line.value;
        text += "\r\n";
    }
    text += "\r\n";
    interimsInFlight_.fetch_add(1, std::memory_order_relaxed);
    const int rc = Send(text.data(), static_cast<uint32_t>(text.size()), &CHTTP::interim_sent_event);
    if (rc != 0) {
        interimsInFlight_.fetch_sub(1, std::memory_order_relaxed);
        end_after_failed_start();
    }
    return rc;
}

void CHTTP::interim_sent_event(IoPacket* /*packet*/, uint64_t /*bytes*/, bool failed) {
    interimsInFlight_.fetch_sub(1, std::memory_order_acq_rel);
    if (failed) {
        ReportMessage(HttpCatalog, HttpMsg::ERR_HTTP_SEND_HEADER_FAIL);
        RequestDestroy();
    }
}

void CHTTP::read_full_request(IoHandler handler, CAsyncIO* target) {
    const int64_t n = content_length();
    if (is_chunked_request() ? closeForFraming_ : n == -1) {
        ReportMessage(HttpCatalog, HttpMsg::ERR_HTTP_FULL_REQUEST_NO_CONTENT_LENGTH);
        RequestDestroy();
        return;
    }
    if (!is_chunked_request() && n >= kBodyBlockSize - headerLength) {  // head and body of 32000 bytes or more
        ReportMessage(HttpCatalog, HttpMsg::ERR_HTTP_FULL_REQUEST_SIZE_TOO_BIG);
        RequestDestroy();
        return;
    }
    bodyBlock = std::make_unique<BodyBlock>(*this, handler, target,
                                            std::string_view(headerBuffer, static_cast<size_t>(headerLength)));
    read_body(*bodyBlock, is_chunked_request() ? kBodyBlockSize - 1 - headerLength : n);
}

void CHTTP::full_request_complete() {
    BodyBlock& block = *bodyBlock;
    if (is_chunked_request()) {
        const std::string_view head = request.Head();
        const auto length = static_cast<uint64_t>(block.contents().size()) - static_cast<uint64_t>(headerLength);
        for (const http_header_option& option : request.headers) {
            if (!EqualsIgnoreCase(option.name, "Transfer-Encoding"))
                continue;
            // The line from its name to the end of its value: at least 25 bytes
            // ("Transfer-Encoding:chunked"), room for "Content-Length: " and 9 digits or more.
            const auto from = static_cast<size_t>(option.name.data() - head.data());
            const auto to = static_cast<size_t>(option.value.data() + option.value.size() - head.data());
            static constexpr std::string_view kName = "Content-Length: ";
            char* line = block.data + from;
            std::memcpy(line, kName.data(), kName.size());
            uint64_t rest = length;
            for (size_t at = to - from; at > kName.size(); --at) {
                line[at - 1] = static_cast<char>('0' + rest % 10);
                rest /= 10;
            }
        }
    }
    (block.target->*block.handler)(nullptr, 0, false);
}

void CHTTP::header_sent_event(IoPacket* /*packet*/, uint64_t /*bytes*/, bool failed) {
    if (failed) {
        ReportMessage(HttpCatalog, HttpMsg::ERR_HTTP_SEND_HEADER_FAIL);
        RequestDestroy();
    }
}

void CHTTP::header_sent_next_command(IoPacket* /*packet*/, uint64_t /*bytes*/, bool failed) {
    if (failed) {
        ReportMessage(HttpCatalog, HttpMsg::ERR_HTTP_SEND_HEADER_FAIL);
        RequestDestroy();
        return;
    }
    MX_TRACE("%x call handle_next_command from header_sent_next_command\n", TraceId());
    handle_next_command();
}

void CHTTP::write_file_event(IoPacket* /*packet*/, uint64_t bytes, bool failed) {
    openFile.reset();
    if (failed) {
        ReportMessage(HttpCatalog, HttpMsg::ERR_HTTP_WRITE_ERROR);
        MX_TRACE("file sent error\n");
        RequestDestroy();
        return;
    }
    MX_TRACE("file sent %" PRIu64 "\n", bytes);
    MX_TRACE("%x call handle_next_command from write_file_event\n", TraceId());
    handle_next_command();
}

// ---------------------------------------------------------------------------------------------
// Response composition

void CHTTP::start_response(int code, const char* reason) {
    closeAfterResponse = false;
    responseHeaderLength = 0;
    take_block();  // every exchange holds it already
    responseOverflow_ = !AppendStatusLine(responseHeader, responseHeaderLength, code, reason);
}

void CHTTP::add_header(std::string_view name, std::string_view value) {
    // Once a line did not fit the header is void: later lines are not added either.
    if (responseOverflow_)
        return;
    responseOverflow_ = !AppendHeaderLine(responseHeader, responseHeaderLength, name, value);
}

void CHTTP::add_content_length(int64_t length) {
    if (responseOverflow_)
        return;
    responseOverflow_ = !AppendHeaderLine(responseHeader, responseHeaderLength, "Content-Length", length);
}

void CHTTP::add_connection_close() {
    closeAfterResponse = true;
    add_header("Connection", "close");
}

void CHTTP::add_content_type_html() { add_header("Content-Type", "text/html"); }

void CHTTP::end_header() {
    if (!closeAfterResponse && body_forces_close())
        add_connection_close();
    if (responseOverflow_)
        return;
    responseOverflow_ = !AppendEndOfHeader(responseHeader, responseHeaderLength);
}

// ---------------------------------------------------------------------------------------------
// Sending

void CHTTP::end_after_failed_start() {
    // After RequestDestroy the socket is closed and every start fails: nothing more to end.
    if (!HasSocket())
        return;
    ReportMessage(HttpCatalog, HttpMsg::ERR_HTTP_SEND_HEADER_FAIL);
    RequestDestroy();
}

int CHTTP::send_header(bool thenNext) {
    end_header();
    if (responseOverflow_) {
        ReportMessage(HttpCatalog, HttpMsg::ERR_HTTP_WRITE_ERROR);
        RequestDestroy();
        return ERR_SOCKET_WRITE;
    }
    int rc = Send(responseHeader, static_cast<uint32_t>(responseHeaderLength),
                  thenNext ? &CHTTP::header_sent_next_command : &CHTTP::header_sent_event);
    if (rc != 0)
        end_after_failed_start();
    return rc;
}

void CHTTP::send_header_and_body(const char* body, uint32_t length) {
    if (is_head_request() || length == 0) {
        send_header(true);
        return;
    }
    if (send_header(false) != 0)
        return;
    if (Send(body, length, &CHTTP::header_sent_next_command) != 0)
        end_after_failed_start();
}

void CHTTP::send_text(const char* body, uint32_t length, bool revalidate) {
    start_response(200, "OK");
    add_content_type_html();
    add_content_length(length);
    if (revalidate)
        add_header("Cache-Control", "no-cache");
    send_header_and_body(body, length);
}

CHTTP::SendFileResult CHTTP::send_file(const char* realPath, bool revalidate, const fs::MappedPath* mapped,
                                       const FileEncoding* encoding) {
    const char* typeOf = encoding != nullptr && encoding->typeOf != nullptr ? encoding->typeOf : realPath;
    bool busy = false;
    openFile = open_file_cache::Open(realPath, busy, mapped);
    if (!openFile) {
        if (!busy)
            return SEND_FILE_NOT_FOUND;
        // Every descriptor is taken (by downloads in progress): the file is there, the client
        // is told to come back rather than that it is missing.
        start_response(503, "Service Unavailable");
        add_content_length(0);
        add_header("Retry-After", "10");
        consume_header();
        send_header(true);
        return SEND_FILE_HANDLED;
    }
    // The length announced is the length sent, even when the file grows meanwhile.
    const uint64_t size = openFile->OpenedSize();
    const struct stat& st = openFile->OpenedStat();
    const int64_t modified = static_cast<int64_t>(st.st_mtim.tv_sec);
    char tag[kEntityTagSize];
    const std::string_view etag(tag, FormatEntityTag(size, modified, st.st_mtim.tv_nsec, st.st_ino, tag));
    char date[kHttpDateLength];
    FormatHttpDate(modified, date);
    const std::string_view lastModified(date, kHttpDateLength);

    // If-None-Match decides alone when present; If-Modified-Since only without it.
    bool current = false;
    if (const http_header_option* match = request.FindHeader("If-None-Match")) {
        current = EntityTagListMatches(match->value, etag);
    } else if (const http_header_option* since = request.FindHeader("If-Modified-Since")) {
        int64_t seconds;
        current = ParseHttpDate(since->value, seconds) && modified <= seconds;
    }
    // Ranges are defined for GET only: a HEAD request gets the header of the whole answer.
    ByteRange range;
    RangeAnswer answer = RANGE_WHOLE;
    if (!current && request.method == "GET") {
        if (const http_header_option* ranges = request.FindHeader("Range")) {
            const http_header_option* condition = request.FindHeader("If-Range");
            if (condition == nullptr || IfRangeMatches(condition->value, etag, modified))
                answer = ParseRange(ranges->value, size, range);
        }
    }

    if (current) {
        start_response(304, "Not Modified");
    } else if (answer == RANGE_UNSATISFIABLE) {
        start_response(416, "Range Not Satisfiable");
        add_content_length(0);
        char text[32] = "bytes */";
        char* end = std::to_chars(text + 8, text + sizeof text, size).ptr;
        add_header("Content-Range", std::string_view(text, static_cast<size_t>(end - text)));
    } else if (answer == RANGE_PARTIAL) {
        start_response(206, "Partial Content");
        add_header("Content-Type", mime_type_for(typeOf));
        add_content_length(static_cast<int64_t>(range.Length()));
        char text[80] = "bytes ";
        char* p = std::to_chars(text + 6, text + sizeof text, range.first).ptr;
        *p++ = '-';
        p = std::to_chars(p, text + sizeof text, range.last).ptr;
        *p++ = '/';
        p = std::to_chars(p, text + sizeof text, size).ptr;
        add_header("Content-Range", std::string_view(text, static_cast<size_t>(p - text)));
    } else {
        start_response(200, "OK");
        add_header("Content-Type", mime_type_for(typeOf));
        add_content_length(static_cast<int64_t>(size));
        range = ByteRange{0, size};  // first and a length of size (last is not used below)
    }
    if (answer != RANGE_UNSATISFIABLE)
        add_header("Accept-Ranges", "bytes");
    add_header("ETag", etag);
    add_header("Last-Modified", lastModified);
    if (revalidate)
        add_header("Cache-Control", "no-cache");
    if (encoding != nullptr) {
        if (!encoding->contentEncoding.empty())
            add_header("Content-Encoding", encoding->contentEncoding);
        add_header("Vary", "Accept-Encoding");
    }

    if (current || answer == RANGE_UNSATISFIABLE || is_head_request()) {
        openFile.reset();
        send_header(true);
        return SEND_FILE_HANDLED;
    }
    end_header();
    const uint64_t length = answer == RANGE_PARTIAL ? range.Length() : size;
    int rc = responseOverflow_ ? ERR_SOCKET_WRITE
                               : SendFileRange(*openFile, range.first, length, responseHeader,
                                               static_cast<uint32_t>(responseHeaderLength), &CHTTP::write_file_event);
    if (rc != 0) {
        ReportMessage(HttpCatalog, HttpMsg::ERR_HTTP_WRITE_ERROR);
        openFile.reset();
        RequestDestroy();
    }
    return SEND_FILE_HANDLED;
}

void CHTTP::send_not_found() {
    start_response(404, "Not Found");
    add_content_length(0);
    consume_header();
    send_header(true);
}

void CHTTP::send_redirect(std::string_view location) {
    start_response(301, "Redirection");
    add_header("Location", location);
    add_content_length(0);
    send_header(true);
}

void CHTTP::send_see_other(std::string_view location) {
    start_response(303, "See Other");
    add_header("Location", location);
    add_content_length(0);
    send_header(true);
}

void CHTTP::send_unauthorized(std::string_view body) {
    start_response(401, "Unauthorized");
    add_content_length(static_cast<int64_t>(body.size()));
    add_header("WWW-Authenticate", "Basic realm=\"Marlox Server\"");
    add_content_type_html();
    send_header_and_body(body.data(), static_cast<uint32_t>(body.size()));
}

void CHTTP::send_forbidden(std::string_view reason) {
    start_response(403, "Forbidden");
    add_header("Content-Type", "text/plain; charset=utf-8");
    add_content_length(static_cast<int64_t>(reason.size()));
    send_header_and_body(reason.data(), static_cast<uint32_t>(reason.size()));
}

void CHTTP::send_answer(int code, const char* reason, std::string_view contentType, std::string_view body,
                        std::initializer_list<http_header_option> lines) {
    send_answer(code, reason, contentType, body, lines.begin(), lines.size());
}

void CHTTP::send_answer(int code, const char* reason, std::string_view contentType, std::string_view body,
                        const http_header_option* lines, size_t count) {
    start_response(code, reason);
    for (size_t i = 0; i < count; ++i)
        add_header(lines[i].name, lines[i].value);
    if (code == 204) {
        send_header(true);
        return;
    }
    if (!body.empty())
        add_header("Content-Type", contentType);
    add_content_length(static_cast<int64_t>(body.size()));
    send_header_and_body(body.data(), static_cast<uint32_t>(body.size()));
}

void CHTTP::send_forbidden_and_close() {
    start_response(403, "Forbidden");
    add_content_length(0);
    add_connection_close();
    send_header(true);
}

}  // namespace marlox
