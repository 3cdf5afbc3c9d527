#pragma once
// State of the test process's private network namespace (see PrivateNetworkMain.cpp).

#include <string>

namespace marlox {

// True when the process runs in the empty network namespace made at start.
bool InTestNamespace();
// Why it does not, when it does not.
const std::string& TestNamespaceProblem();

}  // namespace marlox

// Skips a test that may send discovery traffic unless the process is in its own namespace.
#define MX_REQUIRE_PRIVATE_NETWORK()                                                           \
    do {                                                                                       \
        if (!::marlox::InTestNamespace())                                                      \
            GTEST_SKIP() << "no private network namespace, the host's network is never used: " \
                         << ::marlox::TestNamespaceProblem();                                  \
    } while (0)
