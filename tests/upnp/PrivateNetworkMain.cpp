// Entry point of the port-redirection tests: before GoogleTest starts and before any thread
// exists, the process moves into a network namespace of its own, empty but for a loopback
// interface that is down. Discovery there reaches nobody. Tests that may discover skip when
// the move failed (without root): they never run on the host's network.

#include "tests/upnp/PrivateNetworkMain.h"

#include "tests/upnp/PrivateNetwork.h"

#include <gtest/gtest.h>

namespace marlox {
namespace {
bool g_private = false;
std::string g_why;
}  // namespace

bool InTestNamespace() { return g_private; }

const std::string& TestNamespaceProblem() { return g_why; }

}  // namespace marlox

int main(int argc, char** argv) {
    marlox::g_private = marlox::EnterPrivateNetworkNamespace(&marlox::g_why);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
