/*
 * Files handlers as action rows, method rows with a path prefix or the single SOAP slot, with Put
 * keeping each key and prefix pair unique so that Find can scan the rows in any order.
 */
#include "web/routing/RouteTable.h"

namespace marlox {

void RouteTable::Put(std::vector<Row>& rows, std::string_view key, std::string_view prefix, RouteHandler handler) {
    for (Row& row : rows) {
        if (row.key == key && row.prefix == prefix) {
            row.handler = handler;
            return;
        }
    }
    rows.push_back(Row{std::string(key), std::string(prefix), handler});
}

void RouteTable::AddAction(std::string_view name, RouteHandler handler) { Put(actions_, name, {}, handler); }

void RouteTable::AddSoapAction(RouteHandler handler) { soap_ = handler; }

void RouteTable::AddMethod(std::string_view method, RouteHandler handler, std::string_view pathPrefix) {
    Put(methods_, method, pathPrefix, handler);
}

RouteMatch RouteTable::Find(const RouteRequest& request) const {
    if (request.hasAction) {
        for (const Row& row : actions_) {
            if (row.key == request.action)
                return {row.handler, ROUTE_FOUND};
        }
        return {nullptr, ROUTE_UNKNOWN_ACTION};
    }
    if (request.soapAction)
        return soap_ != nullptr ? RouteMatch{soap_, ROUTE_FOUND} : RouteMatch{nullptr, ROUTE_NO_SOAP_SERVICE};
    const Row* best = nullptr;
    for (const Row& row : methods_) {
        // A later row has to be strictly longer to win, so the order of registration doesn't
        // matter: for GET /s/abc, the row with prefix "/s/" (3 characters) beats the one without a
        // prefix (0), whichever came first.
        if (row.key == request.method && request.path.starts_with(row.prefix) &&
            (best == nullptr || row.prefix.size() > best->prefix.size()))
            best = &row;
    }
    if (best == nullptr)
        return {nullptr, ROUTE_NO_METHOD};
    return {best->handler, ROUTE_FOUND};
}

}  // namespace marlox
