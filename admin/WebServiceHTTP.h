#pragma once
// WebServiceHTTP: the SOAP bridge of a web connection. For each request that carries a
// SOAPAction header (and no "action" parameter) the connection's dispatcher starts it: it has
// the connection read the whole request (read_full_request), runs one SOAP exchange over it
// (the engine reads it through a BlockSource and writes its answer into the bridge's answer
// buffer, which then goes out with one asynchronous send), and hands the connection back to its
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
#include <string>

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

    // Adds the bridge's route (requests with a SOAPAction header) to a listener's table. Called
    // once at start, before the listener serves.
    static void AddRoute(RouteTable& table);

private:
    DravoHTTP& connection_;
    SoapEngine engine_;
    DravoAdminContext admin_;
    std::string answer_;  // the answer of the current exchange, untouched while it is sent
    int result_ = 0;      // the current exchange's result
};

}  // namespace marlox
