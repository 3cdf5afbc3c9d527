// Which Host and Origin values name this server: the rule that keeps the administration and
// uploads to this server's own pages.

#include "web/auth/ServerOrigin.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace marlox {
namespace {

TEST(ServerOriginTest, HostNamesThisServer) {
    // Names are compared whole and without regard to case: "BOX.example.lan" matches the first
    // entry, but "box.evil.example" does not match "box" just because it starts with it.
    const std::vector<std::string> own = {"box.example.lan", "box", "box.local"};
    struct Case {
        const char* host;
        bool named;
    };
    // A numeric address passes whatever it is, since no web site can make its name look like one;
    // "127.0.0.1.evil.example" is a name and is refused. A port is optional but must be a
    // plausible number, so "port" and "33345678" both fail. An IPv6 address needs its brackets
    // closed, with nothing but a port after them.
    const Case cases[] = {
        {"127.0.0.1:3334", true},
        {"127.0.0.1", true},
        {"192.168.1.20:3334", true},
        {"[::1]:3334", true},
        {"[::1]", true},
        {"localhost:3334", true},
        {"LocalHost", true},
        {"localhost.:3334", true},
        {"box:3334", true},
        {"BOX.example.lan:3334", true},
        {"box.local", true},
        // A name that a web site controls (DNS rebinding points it at this machine).
        {"evil.example:3334", false},
        {"localhost.evil.example:3334", false},
        {"127.0.0.1.evil.example", false},
        {"box.evil.example", false},
        {"127.1:3334", false},  // not the dotted form browsers send
        {"", false},
        {":3334", false},
        {"localhost:port", false},
        {"localhost:33345678", false},
        {"[::1", false},
        {"[::1]x", false},
        {"[evil]:3334", false},
        {"user@localhost", false},
        {"local host", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        EXPECT_EQ(HostNamesThisServer(c.host, own), c.named);
    }
    // Without names of its own, only addresses and localhost count.
    EXPECT_FALSE(HostNamesThisServer("box:3334", {}));
    // An empty entry in the list must not act as a wildcard.
    EXPECT_FALSE(HostNamesThisServer("box", {""}));
}

TEST(ServerOriginTest, OriginMatchesHost) {
    struct Case {
        const char* origin;
        const char* host;
        bool same;
    };
    const Case cases[] = {
        {"http://127.0.0.1:3334", "127.0.0.1:3334", true},
        {"http://LOCALHOST:3334", "localhost:3334", true},
        {"https://localhost:3334", "localhost:3334", true},
        {"http://[::1]:3334", "[::1]:3334", true},
        {"http://localhost", "localhost:80", true},  // the scheme's default port
        {"http://localhost:80", "localhost", true},
        {"https://localhost", "localhost:443", true},
        {"http://localhost:3334", "localhost:3335", false},
        {"http://localhost", "localhost:3334", false},
        {"http://evil.example:3334", "127.0.0.1:3334", false},
        {"http://127.0.0.1:3334", "localhost:3334", false},  // another origin for the browser
        {"null", "localhost:3334", false},                   // a sandboxed page
        {"ftp://localhost:3334", "localhost:3334", false},
        {"http://localhost:3334/", "localhost:3334", false},
        {"http://localhost:3334", "", false},
        {"", "localhost:3334", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.origin) + " / " + c.host);
        EXPECT_EQ(OriginMatchesHost(c.origin, c.host), c.same);
    }
}

TEST(ServerOriginTest, ServerNamesSettingIsABlankSeparatedList) {
    // Spaces, tabs and commas all separate, and a run of them gives no empty names: ", " between
    // the last two names counts as one break.
    EXPECT_EQ(SplitServerNames(""), std::vector<std::string>{});
    EXPECT_EQ(SplitServerNames("  home.example.net\tnas.lan, x  "),
              (std::vector<std::string>{"home.example.net", "nas.lan", "x"}));
    // The split list goes straight into the host check, which is how a configured name comes to be
    // accepted.
    EXPECT_TRUE(HostNamesThisServer("home.example.net:3334", SplitServerNames("nas.lan home.example.net")));
    EXPECT_FALSE(HostNamesThisServer("evil.example:3334", SplitServerNames("nas.lan home.example.net")));
}

TEST(ServerOriginTest, MachineNamesHoldTheHostName) {
    const std::vector<std::string>& names = MachineNames();
    // front() and back() on an empty vector are undefined, so the test has to stop here if there
    // are no names.
    ASSERT_FALSE(names.empty());
    EXPECT_TRUE(HostNamesThisServer(names.front() + ":3334", names));
    // The last entry is expected to be a ".local" name, so the order of the list matters to this
    // test.
    EXPECT_NE(names.back().find(".local"), std::string::npos);
}

}  // namespace
}  // namespace marlox
