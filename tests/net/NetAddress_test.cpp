/*
 * Checks the list of local IPv4 addresses and the address used toward the internet on the machine
 * that runs the tests.
 */
#include "net/NetAddress.h"

#include <arpa/inet.h>

#include <gtest/gtest.h>

namespace marlox {
namespace {

TEST(NetAddress, LocalListHoldsIPv4AddressesWithoutLoopback) {
    QueryAddressList();
    for (const sockaddr_in& address : localAddresses) {
        EXPECT_EQ(address.sin_family, AF_INET);
        EXPECT_NE(ntohl(address.sin_addr.s_addr) >> 24, 127u);
    }
}

TEST(NetAddress, RouteTowardTheInternetLeavesFromALocalAddress) {
    QueryAddressList();
    sockaddr_in address{};
    if (QueryInternetInterface(address) != 0) {
        // No route (for instance in an empty network namespace): nothing unset is returned.
        EXPECT_EQ(address.sin_addr.s_addr, 0u);
        return;
    }
    EXPECT_EQ(address.sin_family, AF_INET);
    // Stays false for an empty list, so a route without a listed address fails.
    bool known = false;
    for (const sockaddr_in& local : localAddresses)
        known = known || local.sin_addr.s_addr == address.sin_addr.s_addr;
    EXPECT_TRUE(known) << inet_ntoa(address.sin_addr);
}

}  // namespace
}  // namespace marlox
