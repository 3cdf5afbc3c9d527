#pragma once
// The body of a listener's port redirection: discovery when no gateway is known yet, the
// local interface toward the internet as internal client, and a TCP mapping of the
// listener's port to itself on the gateway.

#include <netinet/in.h>

#include <functional>

namespace marlox {

class CNetListener;

// A port text as the gateway receives it: "%5d", right-aligned in five characters and padded
// with spaces ("   80", " 3334"). The buffer holds any 16-bit port with its terminating zero.
struct PortText {
    char text[8];
};
PortText FormatPortText(int port);

// Fills address with the local interface the system would use toward the internet; returns
// 0 on success, 1 on failure.
using InterfaceQuery = std::function<int(sockaddr_in& address)>;

// Redirects TCP port to this machine through the process's gateway client: DiscoverIfNeeded
// (false), the interface query, then AddMapping (interface address, port text, port text,
// "TCP"). An interface query that answers 0.0.0.0 is a failure: no mapping is asked for an
// address that is no address. Returns 0 when the mapping was added and read back; otherwise
// traces "Port redirection failed for TCP port %5d" and returns 1. The caller keeps the
// result as its portRedirected flag. Blocks (see CIgdClient).
int RedirectPortTo(int port, const InterfaceQuery& queryInternetInterface);

// The listeners' redirection: RedirectPortTo for the listener's port with the engine's
// routing query (QueryInternetInterface); sets the listener's portRedirected to 1 on success
// and to 0 on failure. Returns 0 or 1 as RedirectPortTo.
int RedirectListenerPort(CNetListener& listener);
// Makes RedirectListenerPort the engine's port redirector (CNetListener::RedirectPort). Called
// once at start, before the listeners start.
void InstallPortRedirector();

}  // namespace marlox
