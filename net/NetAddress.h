#pragma once
// The machine's addresses: the local IPv4 address list (filled once by CNetwork::Start) and
// the local interface the system would use toward the internet.

#include <netinet/in.h>

#include <vector>

namespace marlox {

// The IPv4 addresses of the interfaces that are up, loopback excluded, in the order the
// system lists them. Filled by QueryAddressList; read-only afterwards.
extern std::vector<sockaddr_in> localAddresses;

// Fills localAddresses (getifaddrs).
void QueryAddressList();

// The same list as read now (getifaddrs), without touching localAddresses: what the machine's
// addresses are at this moment, for a check that runs while the server does.
std::vector<sockaddr_in> ReadAddressList();

// Fills address with the local interface address of the route toward a fixed public IPv4
// address, port 80 (a UDP socket is connected, which sends nothing). 0 on success, 1 on
// failure (traced "WSAIoctl SIO_ROUTING_INTERFACE_QUERY failed").
int QueryInternetInterface(sockaddr_in& address);

}  // namespace marlox
