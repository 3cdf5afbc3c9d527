#include "net/NetAddress.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/FileDescriptor.h"
#include "messages/Report.h"

namespace marlox {

std::vector<sockaddr_in> localAddresses;

namespace {
// The destination of the routing query: an address of the documentation range, routed like
// any public address. Connecting a UDP socket sends nothing.
constexpr const char* kPublicProbeAddress = "198.51.100.1";
}  // namespace

std::vector<sockaddr_in> ReadAddressList() {
    std::vector<sockaddr_in> addresses;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0)
        return addresses;
    for (ifaddrs* entry = list; entry; entry = entry->ifa_next) {
        if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET)
            continue;
        if (!(entry->ifa_flags & IFF_UP) || (entry->ifa_flags & IFF_LOOPBACK))
            continue;
        addresses.push_back(*reinterpret_cast<const sockaddr_in*>(entry->ifa_addr));
    }
    ::freeifaddrs(list);
    return addresses;
}

void QueryAddressList() { localAddresses = ReadAddressList(); }

int QueryInternetInterface(sockaddr_in& address) {
    address = sockaddr_in{};
    sockaddr_in destination{};
    destination.sin_family = AF_INET;
    destination.sin_port = htons(80);
    ::inet_pton(AF_INET, kPublicProbeAddress, &destination.sin_addr);
    bool ok = false;
    if (FileDescriptor probe(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP)); probe.IsOpen()) {
        socklen_t length = sizeof(address);
        // Connecting makes the kernel pick a route and bind the matching source address, which
        // getsockname then reads, along with an ephemeral port.
        ok = ::connect(probe.Get(), reinterpret_cast<const sockaddr*>(&destination), sizeof(destination)) == 0 &&
             ::getsockname(probe.Get(), reinterpret_cast<sockaddr*>(&address), &length) == 0;
    }
    if (!ok) {
        address = sockaddr_in{};
        MX_TRACE("WSAIoctl SIO_ROUTING_INTERFACE_QUERY failed");
        return 1;
    }
    return 0;
}

}  // namespace marlox
