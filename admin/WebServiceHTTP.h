#pragma once
// WebServiceHTTP: the SOAP bridge of a web connection. For each request that carries a
// SOAPAction header (and no "action" parameter) the connection's dispatcher starts it: it has
// the connection read the whole request (read_full_request), runs one SOAP exchange over it
// (the engine reads it through a BlockSource and writes its answer into the bridge's answer
// buffer, which then goes out with one asynchronous send; the entries of a large folder listing
// go out a piece at a time as the client reads them, so that a client that does not read holds
// a piece of the answer, not all of it), and hands the connection back to its
// request loop, or ends it after a fault, an unreadable request or a refused administrator
// check.
//
// Ownership: made by its route (AddRoute) at the connection's first SOAP request,
// kept as its soapBridge and reused by every later SOAP request of the connection; destroyed
// through RequestDestroy from the connection's destructor. It owns its SOAP engine and the
// administration context over the connection; the connection is borrowed and outlives it.
// Threads: every step runs on the worker that completed the request's last receive, one
// exchange at a time (a connection serves one request at a time).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "admin/DravoAdminContext.h"
#include "admin/SoapEngine.h"
#include "web/CHTTPService.h"
#include "web/routing/RouteTable.h"

namespace marlox {

class DravoHTTP;
struct IoPacket;

class WebServiceHTTP final : public CHTTPService {
public:
    explicit WebServiceHTTP(DravoHTTP& connection);
    ~WebServiceHTTP() override;

    // CHTTPService's start: StartService.
    void Start() override { StartService(); }
    // Asks the connection to read the whole request, then rcv_cmd. Returns 0.
    int StartService();
    // The largest answer (an exchange whose answer would be longer fails and ends the
    // connection), and the buffer capacity kept for the connection's next answer.
    static constexpr std::size_t kMaxAnswerBytes = std::size_t{1} << 30;
    static constexpr std::size_t kKeptAnswerBytes = 65536;

    // The whole request is in the connection's body block (failed: it could not be read).
    void rcv_cmd(IoPacket* packet, uint64_t bytes, bool failed);
    // The answer was sent (failed: it could not be): the next request, or the end of the
    // connection after a failed exchange.
    void answer_sent(IoPacket* packet, uint64_t bytes, bool failed);
    // A piece of a streamed answer was sent: the next piece, or the last one.
    void stream_sent(IoPacket* packet, uint64_t bytes, bool failed);

    // The bytes of entries a piece of a streamed answer holds (about: an entry is never cut).
    static constexpr std::size_t kStreamPieceBytes = 65536;

    // Adds the bridge's route (requests with a SOAPAction header) to a listener's table. Called
    // once at start, before the listener serves.
    static void AddRoute(RouteTable& table);

private:
    DravoHTTP& connection_;
    SoapEngine engine_;
    DravoAdminContext admin_;
    // Sends the answer the exchange wrote without the entries of a large folder listing, with
    // them: its header with "Transfer-Encoding: chunked" (HTTP/1.0: "Connection: close" and no
    // length) in place of its Content-Length, its body up to the end of the folder element, then
    // the entries a piece at a time as the client reads them, then the rest of the body.
    void start_stream(std::unique_ptr<AdminFolderEntries> entries);
    // The piece in data goes out (framed as a chunk when chunked), then handler.
    void send_piece(std::string_view data, bool last, void (WebServiceHTTP::*handler)(IoPacket*, uint64_t, bool));

    std::string answer_;  // the answer of the current exchange, untouched while it is sent
    int result_ = 0;      // the current exchange's result
    // A streamed answer: its entries, the body after them, the piece being made.
    std::unique_ptr<AdminFolderEntries> streamed_;
    std::string streamTail_;
    std::string piece_;
    bool streamChunked_ = false;
};

}  // namespace marlox
