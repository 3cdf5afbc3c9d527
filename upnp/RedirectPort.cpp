/*
 * Turns a listener's port into a TCP mapping on the gateway: the installed redirector hands the
 * port and the routing query down, and the 0 or 1 that comes back is inverted into the listener's
 * flag.
 */
#include "upnp/RedirectPort.h"

#include "messages/Report.h"
#include "net/CListen.h"
#include "net/NetAddress.h"
#include "upnp/CIgdClient.h"

#include <arpa/inet.h>

#include <cstdio>

namespace marlox {

PortText FormatPortText(int port) {
    PortText result{};
    // Five is a minimum width: 123456 would still print whole, and the size argument cuts anything
    // beyond seven characters.
    std::snprintf(result.text, sizeof(result.text), "%5d", port);
    return result;
}

int RedirectPortTo(int port, const InterfaceQuery& queryInternetInterface) {
    // No result to check here: if no gateway is found, AddMapping fails below and gives 1.
    igdClient.DiscoverIfNeeded(false);

    sockaddr_in local{};
    char internalClient[INET_ADDRSTRLEN] = {};
    // The order matters: calling an empty std::function throws, and the address means something
    // only after the query returned 0.
    bool ok = queryInternetInterface && queryInternetInterface(local) == 0 &&
              local.sin_addr.s_addr != htonl(INADDR_ANY) &&
              inet_ntop(AF_INET, &local.sin_addr, internalClient, sizeof(internalClient)) != nullptr;
    if (ok) {
        PortText externalPort = FormatPortText(port);
        PortText internalPort = FormatPortText(port);
        ok = igdClient.AddMapping(internalClient, externalPort.text, internalPort.text, "TCP") == 0;
    }
    if (ok)
        return 0;
    MX_TRACE("Port redirection failed for TCP port %5d", port);
    return 1;
}

int RedirectListenerPort(CNetListener& listener) {
    int result = RedirectPortTo(listener.port, QueryInternetInterface);
    listener.portRedirected = result == 0 ? 1 : 0;
    return result;
}

void InstallPortRedirector() { SetPortRedirector(&RedirectListenerPort); }

}  // namespace marlox
