#pragma once
// RouteTable: which handler answers a request of a web connection. A request is routed by its
// "action" query parameter when it has one (an action no row names is unknown: 404), else by a
// SOAPAction header (the SOAP service, when one is registered), else by its method and path: among
// the rows of its method, the one with the longest path prefix that begins the decoded path (a row
// without prefix takes every path). A method no row serves is answered 501.
//
// Every row is one registration: the web layer's own rows (WebRoutes.h) are added by the listener
// that owns the table; a higher layer adds its rows from above at start (the administration's SOAP
// bridge). A second registration of the same key replaces the first.
//
// Threads: filled before the listener serves, read by every worker afterwards without a lock;
// never changed while connections are served. Find allocates nothing.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace marlox {

class DravoHTTP;

// Serves the connection's current request and ends its exchange (an answer, or a service that
// takes the request over).
using RouteHandler = void (*)(DravoHTTP& connection);

// What a request is routed by: its method, its "action" parameter (hasAction tells an empty one
// from none), whether it carries a SOAPAction header, and its decoded path.
struct RouteRequest {
    std::string_view method;
    bool hasAction = false;
    std::string_view action;
    bool soapAction = false;
    std::string_view path;
};

// Why Find found no handler.
enum RouteMiss : uint8_t {
    ROUTE_FOUND = 0,
    ROUTE_UNKNOWN_ACTION,   // an "action" that no row names: 404
    ROUTE_NO_SOAP_SERVICE,  // a SOAPAction and no SOAP service in this server
    ROUTE_NO_METHOD,        // a method (or a path of it) that no row serves: 501
};

struct RouteMatch {
    RouteHandler handler = nullptr;  // null when missed
    RouteMiss miss = ROUTE_FOUND;
};

class RouteTable {
public:
    // Requests whose "action" parameter is exactly name, whatever their method.
    void AddAction(std::string_view name, RouteHandler handler);
    // Requests with a SOAPAction header and no "action" parameter.
    void AddSoapAction(RouteHandler handler);
    // Requests of method (compared exactly: methods are case-sensitive) whose decoded path
    // begins with pathPrefix (empty: every path), without "action" and SOAPAction.
    void AddMethod(std::string_view method, RouteHandler handler, std::string_view pathPrefix = {});

    RouteMatch Find(const RouteRequest& request) const;

private:
    struct Row {
        std::string key;     // the action's name or the method
        std::string prefix;  // method rows: the path prefix
        RouteHandler handler;
    };
    static void Put(std::vector<Row>& rows, std::string_view key, std::string_view prefix, RouteHandler handler);

    std::vector<Row> actions_;
    std::vector<Row> methods_;
    RouteHandler soap_ = nullptr;
};

}  // namespace marlox
