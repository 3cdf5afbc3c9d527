#pragma once
// CHTTP: one accepted TCP connection as a series of HTTP request exchanges.
//
// Request heads are received into the connection's request buffer (headerBuffer), whose bytes
// a head may fill up to 4096. When the first CR LF CR LF is in it, the head is parsed into
// `request` and the virtual handle_command runs.
// Whoever answers (the connection itself, an upload reader, the SOAP bridge, the ZIP download)
// ends the exchange with handle_next_command, which drops what is left of the request from the
// buffer and either reads the next request (at once when it is already buffered) or ends the
// connection. Response headers are composed in responseHeader, up to 4608 bytes; a header that
// would not fit is never sent: the connection ends instead (ERR_HTTP_WRITE_ERROR).
//
// Bodies: the framing of a request's body (none, Content-Length, chunked) is decided when its
// head is parsed. A handler that wants the body calls read_body with a sink (http/body/): the
// body source hands the sink the body's bytes (decoded when chunked), sends "100 Continue"
// first when the client waits for it, answers broken framing (400) and a body over the
// handler's limit (413) itself, and leaves what follows the body in the buffer for the next
// request. An answer that leaves a body unread which cannot be skipped safely says
// "Connection: close", and the connection ends after it. Interim answers (1xx) go out from
// texts of their own (send_interim) before the final one.
//
// Memory: most of a connection's life is spent waiting for its next request, and a server holds
// ten thousand connections. Both buffers (the request buffer, kHeaderBufferSize bytes, and
// responseHeader, kResponseHeaderSize) are one block that a connection holds only while it reads
// or answers a request: between requests it waits for readability with no buffer (WaitReadable),
// takes a block when bytes are there, reads them (ReceiveNow) and gives the block back when the
// exchange is over and nothing of a further request is buffered. Blocks come from a cache kept
// by each thread, so an exchange allocates nothing once the cache is warm. A TLS connection
// holds its block all along: the socket's readiness says nothing of its plaintext.
//
// Threads: every handler runs on an engine worker. A connection has at most one receive in
// flight (into headerBuffer, into the body buffer, or one of handlerObject's), and every stage
// starts from the completion of the previous one, so the fields need no lock. Sends may overlap: a
// header send may be followed at once by a body send; each buffer stays untouched until its
// send completed.
//
// Lifetime: created by a listener (or a test) and ended only through RequestDestroy; the engine
// deletes it once no operation is pending. The connection owns bodyBlock and handlerObject, and
// shares openFile with the open-file cache (OpenFileCache.h); handlerObject is an asynchronous
// object, so "deleting" it means asking for its destruction (RequestDestroy), which happens
// only when none of its operations is in flight.

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <list>
#include <memory>
#include <string>
#include <string_view>

#include "http/OpenFileCache.h"
#include "http/body/BodySink.h"
#include "http/body/ChunkedDecoder.h"
#include "http/body/MemorySink.h"
#include "http/http_request.h"
#include "http/http_response.h"
#include "net/CSocket.h"

namespace marlox {

class CHTTP : public CSocket {
public:
    static constexpr int kHeaderBufferSize = 4096;  // the longest request head
    static constexpr int kBodyBlockSize = 32000;
    // The receives of a large body's data go straight into a buffer of this size, taken for
    // the body and given back with the exchange.
    static constexpr int kBodyReceiveSize = 65536;

    // Asks for the destruction of an owned asynchronous object.
    struct RequestDestroyDeleter {
        void operator()(CAsyncIO* object) const { object->RequestDestroy(); }
    };

    enum SendFileResult : uint8_t { SEND_FILE_NOT_FOUND, SEND_FILE_HANDLED };

    CHTTP();
    ~CHTTP() override;

    // --- Request reading ---

    // Starts the receive of (more of) a request head into headerBuffer after bytesInBuffer; with
    // nothing buffered (a plain connection), gives the block back and waits for the next bytes
    // without one. The listener calls it once when the connection is made.
    void read_next_request();
    void read_header_event(IoPacket* packet, uint64_t bytes, bool failed);
    void readable_event(IoPacket* packet, uint64_t bytes, bool failed);
    void wait_again_event(IoPacket* packet, uint64_t bytes, bool failed);
    void handshake_event(IoPacket* packet, uint64_t bytes, bool failed);  // a TLS connection's first receive
    // The end of every exchange: closes the connection (Connection: close asked or answered,
    // or an HTTP/1.0 request) or goes on with the next request.
    void handle_next_command();
    // Removes the current head from headerBuffer (once).
    void consume_header();

    // Content-Length as a decimal (optional sign, leading digits) when present and > 0, else -1.
    int64_t content_length() const;
    bool connection_close_requested() const;  // "Connection" is exactly "close"
    bool has_soap_action() const;             // a "SOAPAction" header exists
    bool is_chunked_request() const { return bodyFraming_ == FRAMING_CHUNKED; }
    // "Expect: 100-continue" (ignoring case) on an HTTP/1.1 request.
    bool expects_continue() const { return expectsContinue_; }

    // --- The request body (the body source) ---
    //
    // How the body of the current request is framed, decided once its head is parsed: a
    // "Transfer-Encoding" other than "chunked" is answered 501 and an "Expect" other than
    // "100-continue" 417 by the connection itself, before handle_command (and the connection
    // ends after the answer). A request with both "Transfer-Encoding" and "Content-Length" is
    // read as chunked and the connection ends after its answer.
    enum BodyFraming : uint8_t { FRAMING_NONE, FRAMING_LENGTH, FRAMING_CHUNKED };
    BodyFraming body_framing() const { return bodyFraming_; }
    // Reads the request's body, of at most limit bytes, into sink: the buffered part first,
    // then one receive at a time into headerBuffer, decoding a chunked body. When the client
    // asked for "100-continue" and nothing of the body has arrived, "100 Continue" goes out
    // first (once). The connection answers a broken framing (400) and a body over the limit
    // (413, before any of it is read when its length is announced) and ends after the answer;
    // a receive that fails ends it; otherwise sink.body_end(BODY_COMPLETE) comes once the body's
    // last byte is in, with the bytes after it (a further request) left in the buffer. A
    // bodyless request completes inside this call. The receives are the connection's own: the
    // sink needs no pending count. Progress: the transfer phase's limit (a receive that moves
    // nothing for the progress time ends the connection).
    void read_body(BodySink& sink, int64_t limit);
    void body_event(IoPacket* packet, uint64_t bytes, bool failed);
    void body_direct_event(IoPacket* packet, uint64_t bytes, bool failed);
    // The body was read to its end (true for a request without one).
    bool body_finished() const { return bodyFinished_; }

    // --- Interim answers ---
    //
    // Sends "HTTP/1.1 <code> <reason>", the lines and the empty line now, before the final
    // answer, from a text of its own (responseHeader stays free for the final answer, which may
    // be composed and sent at once; sends leave in the order they were started). code is 100 to
    // 199 except 101 (else ERR_SOCKET_WRITE, nothing sent). An HTTP/1.0 client gets none:
    // nothing is sent and the call answers 0. Returns the send's result; a send that fails
    // ends the connection.
    int send_interim(int code, std::string_view reason, std::initializer_list<http_header_option> lines = {});
    void interim_sent_event(IoPacket* packet, uint64_t bytes, bool failed);

    // --- The request buffer, for a handler that takes the body itself ---
    //
    // The current head and whatever was received after it sit at the front of headerBuffer. A
    // handler that reads the body there (the upload receiver) receives more into the free room
    // after the buffered bytes, consumes bytes from the front as it uses them, and calls
    // end_of_body once the request's last byte is gone, so that the next request is read from
    // the byte after it. receive is the only one with a system call.

    // Length of the current head with its empty line; 0 when none.
    int head_length() const { return headerLength; }
    // The buffered bytes: the current head (until it is consumed), the part of the body that
    // arrived, and possibly bytes of a further request.
    std::string_view buffered() const { return {headerBuffer, static_cast<size_t>(bytesInBuffer)}; }
    // Starts one receive of at most maxBytes into the free room after the buffered bytes. Its
    // completion calls handler on target, which adds what arrived with received. Returns the
    // receive's result, or ERR_SOCKET_READ (nothing started) when maxBytes or the room is 0.
    int receive(int64_t maxBytes, IoHandler handler, CAsyncIO* target);
    void received(uint64_t bytes) { bytesInBuffer += static_cast<int>(bytes); }
    // Removes the first n buffered bytes, as part of the current request, when they are all
    // there; otherwise nothing. The head goes with consume_header.
    void consume(int64_t n);
    // The whole request (head and body) has left the buffer: nothing of it is dropped before
    // the next request.
    void end_of_body() {
        headerConsumed = true;
        leftToDiscard = 0;
    }

    // Collects the head and its body in a block of its own (at most 31999 bytes in all;
    // full_request gives it) through the body source, then calls handler on target with
    // (null, 0, false). A chunked body is decoded, and the block's head then carries
    // "Content-Length: " and the decoded length in zero-padded digits in place of its
    // Transfer-Encoding line, of the same length, so that the block reads as one plain request
    // and the head keeps its length. A request without a body, with both framings, or whose
    // announced body is too large ends the connection (reported); a chunked body too large
    // gets 413. The request has then left headerBuffer: the handler calls end_of_body.
    void read_full_request(IoHandler handler, CAsyncIO* target);
    template <class T>
    void read_full_request(void (T::*handler)(IoPacket*, uint64_t, bool), T* target) {
        read_full_request(IoHandlerOf(handler), target);
    }
    // The request collected by read_full_request, head first; empty before it.
    std::string_view full_request() const { return bodyBlock ? bodyBlock->contents() : std::string_view(); }

    // Send completions: of a header followed by a body; of the last send of a response; of
    // send_file.
    void header_sent_event(IoPacket* packet, uint64_t bytes, bool failed);
    void header_sent_next_command(IoPacket* packet, uint64_t bytes, bool failed);
    void write_file_event(IoPacket* packet, uint64_t bytes, bool failed);

    // --- Response composition (in responseHeader) ---

    void start_response(int code, const char* reason);
    void add_header(std::string_view name, std::string_view value);
    void add_content_length(int64_t length);
    void add_connection_close();
    void add_content_type_html();
    // Appends the empty line that ends the header; derived connections add their own lines
    // first. Adds "Connection: close" before it when the answer leaves a body unread that the
    // connection cannot skip: a chunked one, one whose reading began, or one the client holds
    // back until it hears "100 Continue".
    virtual void end_header();

    // --- Sending ---

    // end_header, then sends responseHeader. Completion: header_sent_next_command when the
    // response ends with the header (thenNext), header_sent_event when a body follows. Returns
    // the send's result; when it could not start, or the header did not fit, the connection
    // ends.
    int send_header(bool thenNext);
    // 200 text/html with body (length bytes, unchanged until the send completed: use textBody).
    // revalidate adds "Cache-Control: no-cache" (pages that must be asked for again each
    // time). A HEAD request gets the same header and no body.
    void send_text(const char* body, uint32_t length, bool revalidate = false);
    // The file at realPath with its content type, "Accept-Ranges: bytes", its ETag and
    // Last-Modified (and "Cache-Control: no-cache" when revalidate): 304 when "If-None-Match"
    // (or, without it, "If-Modified-Since") finds the copy the client holds current; for a
    // GET with one satisfiable "Range" (and an "If-Range", if any, that matches) 206 with
    // exactly those bytes; 416 when no range starts inside the file; otherwise 200 with the
    // whole file. Several ranges get the whole file: the client receives every byte it asked
    // for in one plain answer sent by sendfile, and a list of many small or overlapping ranges
    // costs no more than one download. A HEAD request gets the header of the same answer and
    // no body. SEND_FILE_NOT_FOUND (nothing composed or sent) when the file cannot be opened
    // for reading; 503 with "Retry-After" when it could not be opened for want of a descriptor.
    // With mapped (a path below a mapping's folder), the file is opened beneath that folder and
    // never through a link leading out of it (open_file_cache::Open).
    // How a file is sent when it is one representation of several (a page and its compressed
    // copy): contentEncoding (empty: none) goes out as Content-Encoding, the Content-Type is the
    // one of typeOf's name (null: the file's own), and "Vary: Accept-Encoding" tells caches that
    // the answer depends on that header.
    struct FileEncoding {
        std::string_view contentEncoding;
        const char* typeOf = nullptr;
    };
    SendFileResult send_file(const char* realPath, bool revalidate = false, const fs::MappedPath* mapped = nullptr,
                             const FileEncoding* encoding = nullptr);
    void send_not_found();
    void send_redirect(std::string_view location);
    // 303 See Other to location: a redirection the browser does not remember.
    void send_see_other(std::string_view location);
    // 401 with the Basic challenge and an HTML body (static text, or textBody) saying how to
    // sign in; a browser shows the body when the user cancels its sign-in prompt.
    void send_unauthorized(std::string_view body = kSignInBody);
    // 403 with "Connection: close": the request is refused and the connection ends after the
    // answer (its body, if any, is not read).
    void send_forbidden_and_close();
    // 403 with a plain-text body saying why (for a request without a body to read: the
    // connection goes on).
    void send_forbidden(std::string_view reason);
    // code with reason, the lines and body (textBody or static text, unchanged until sent) of
    // contentType; no body, and no Content-Length, for 204. The connection goes on after it.
    void send_answer(int code, const char* reason, std::string_view contentType, std::string_view body,
                     std::initializer_list<http_header_option> lines = {});
    // The same with lines gathered at run time (count of them at lines).
    void send_answer(int code, const char* reason, std::string_view contentType, std::string_view body,
                     const http_header_option* lines, size_t count);
    bool is_head_request() const { return request.method == "HEAD"; }

    static constexpr std::string_view kSignInBody =
        "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>Sign-in required</title></head>"
        "<body><h1>Sign-in required</h1><p>This page needs the user name and password of an account "
        "on this server. <a href=\"/?action=signin\">Sign in</a> and enter them when the browser asks, "
        "or ask the owner of the server for an account.</p></body></html>\n";

    // --- Fields ---

    // In the connection's block while it holds one (every exchange does), else null.
    char* responseHeader = nullptr;
    int responseHeaderLength = 0;  // length of the text in responseHeader
    std::unique_ptr<CAsyncIO, RequestDestroyDeleter> handlerObject;
    bool closeAfterResponse = false;
    http_request request;
    http_header_parser headerParser{request};
    std::string textBody;
    open_file_cache::OpenFile openFile;  // the file a download sends, shared with the cache
    int commandDepth = 0;                // diagnostics: +1 per handle_next_command, -1 per head receive

    // Blocks held by connections of this process now (a diagnostic for tests).
    static int64_t blocks_held();

protected:
    // Called once for each complete, parsed request head. This version answers nothing and
    // goes on with the next request.
    virtual void handle_command();
    // A new reference to the TLS context for a connection whose first byte opens a TLS
    // handshake (0x16; no HTTP request starts with it), null when TLS is not offered. The
    // caller frees the reference.
    virtual SSL_CTX* acquire_tls_context() { return nullptr; }

private:
    // The whole-request block of read_full_request: the head followed by its body.
    struct BodyBlock final : MemorySink {
        BodyBlock(CHTTP& connection_, IoHandler handler_, CAsyncIO* target_, std::string_view head)
            : MemorySink(data, kBodyBlockSize), connection(connection_), handler(handler_), target(target_) {
            body_data(head);
        }
        void body_end(BodyOutcome outcome) override {
            if (outcome == BODY_COMPLETE)
                connection.full_request_complete();
        }
        char data[kBodyBlockSize];
        CHTTP& connection;
        IoHandler handler;  // called on target once the body is in
        CAsyncIO* target;
    };
    // The block is complete: a chunked request's head gets its Content-Length line, then the
    // handler runs.
    void full_request_complete();

    // Decides the framing of the body of the head just parsed; false when the connection
    // answered the request itself (501, 417).
    bool frame_body();
    // The connection's own refusal of a head: code, no body, the connection ends after it.
    void refuse_request(int code, const char* reason);
    // The body source's loop over the buffered bytes, and its ends.
    void body_step();
    void body_complete();
    void body_failed(BodyOutcome outcome);
    // Removes n buffered bytes without counting them against leftToDiscard.
    void drop_front(size_t n);
    // An answer must say "Connection: close": a body it leaves unread cannot be skipped safely.
    bool body_forces_close() const;
    // Frees the texts of interim answers once none is being sent.
    void release_interims();

    // The first bytes of a connection choose its protocol, then bytes of a head arrived: shared
    // by both ways of receiving them.
    void head_bytes_arrived(uint64_t bytes);
    // Steps shared by a receive completion and a request already in the buffer: drop the
    // rest of the previous request, find the end of the head, parse it, handle it.
    void process_buffer();
    // A send could not start: no completion will come, so nothing else would end the
    // connection.
    void end_after_failed_start();
    // Forgets the last exchange's head and answer state (not the request record).
    void clear_exchange();
    // Sends a composed answer whose body is text, or only its header for a HEAD request.
    void send_header_and_body(const char* body, uint32_t length);
    // The block, taken when the connection has none; given back when nothing is buffered
    // (called only when no receive or send uses it).
    void take_block();
    void give_block_back();

    // The connection's block: the request buffer (headerBuffer, kHeaderBufferSize bytes), then
    // responseHeader (kResponseHeaderSize bytes); null between exchanges.
    char* block_ = nullptr;
    char* headerBuffer = nullptr;
    // Bytes of the current request (head and announced body) not yet removed from the front
    // of headerBuffer. 64-bit: bodies may announce more than 2 GiB.
    int64_t leftToDiscard = 0;
    int bytesInBuffer = 0;  // valid bytes at the front of headerBuffer
    int headerLength = 0;   // length of the current head with its empty line; 0 when none
    bool headerConsumed = false;
    std::unique_ptr<BodyBlock> bodyBlock;

    // The body source's state for the current request.
    ChunkedDecoder decoder_;
    // Body data known to follow (the rest of a Content-Length body, of a chunk) is received
    // here rather than through headerBuffer when there is more of it than headerBuffer holds:
    // nothing after the body ever lands in it.
    std::unique_ptr<char[]> bodyBuffer_;
    BodySink* bodySink_ = nullptr;  // while read_body runs
    int64_t bodyLeft_ = 0;          // of a Content-Length body, once read_body began
    BodyFraming bodyFraming_ = FRAMING_NONE;
    bool bodyStarted_ = false;
    bool bodyFinished_ = true;
    bool continueSent_ = false;
    bool expectsContinue_ = false;
    bool closeForFraming_ = false;  // Transfer-Encoding came with Content-Length
    // Interim answers being sent: their texts stay here until no send of one is in flight.
    // Counted down by the send completions, which may run beside the connection's receive
    // completion on another worker; the list is touched only by the connection's stages.
    std::list<std::string> interimTexts_;
    std::atomic<int> interimsInFlight_{0};

    bool responseOverflow_ = false;  // a line did not fit in responseHeader since start_response
    bool protocolChosen_ = false;    // the first bytes of the connection were looked at
};

}  // namespace marlox
