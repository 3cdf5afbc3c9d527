#include "web/auth/AccessChecks.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>

#include "web/CHTTPListener.h"

namespace marlox {
namespace {

// Which requests count as coming from this server's own pages (the name rules themselves are
// in ServerOrigin_test.cpp).
TEST(FromOwnPages, HostAndOrigin) {
    CHTTPListener listener(0, 0, "");
    {
        std::unique_lock<std::shared_mutex> guard(listener.listenerLock);
        listener.ServerNames = "files.example.org  other.example";
    }
    struct Case {
        const char* lines;
        bool own;
    };
    const Case cases[] = {
        {"", true},  // no Host: a program, not a page
        {"Host: 127.0.0.1:3334\r\n", true},
        {"Host: localhost:3334\r\nOrigin: http://localhost:3334\r\n", true},
        {"Host: files.example.org\r\n", true},  // a further name of the listener
        {"Host: OTHER.example:8080\r\nOrigin: https://other.example:8080\r\n", true},
        {"Host: evil.example\r\n", false},  // DNS rebinding
        {"Host: 127.0.0.1:3334\r\nOrigin: http://evil.example\r\n", false},
        {"Host: 127.0.0.1:3334\r\nOrigin: http://127.0.0.1:3335\r\n", false},
        {"Host: 127.0.0.1:3334\r\nOrigin: null\r\n", false},
        {"Origin: http://127.0.0.1:3334\r\n", false},  // an Origin says a page: it needs a Host
    };
    for (const Case& c : cases) {
        const std::string head = std::string("POST / HTTP/1.1\r\n") + c.lines + "\r\n";
        http_request request;
        ASSERT_TRUE(ParseRequest(request, head.data(), head.data() + head.size())) << c.lines;
        EXPECT_EQ(FromOwnPages(request, listener), c.own) << c.lines;
    }
}

TEST(AdminAccess, Rule) {
    struct Case {
        const char* name;
        AdminAccessFacts facts;  // requireLocal, requireAuth, localPeer, adminSignedIn, anyUser
        bool allowed;
    };
    const Case cases[] = {
        {"local only, from here", {true, false, true, false, true}, true},
        {"local only, from elsewhere", {true, false, false, false, true}, false},
        {"local only, an administrator from elsewhere", {true, true, false, true, true}, false},
        {"open to anyone", {false, false, false, false, true}, true},
        {"authentication: an administrator", {false, true, false, true, true}, true},
        {"authentication: another user", {false, true, true, false, true}, false},
        {"authentication: no user at all, from here", {false, true, true, false, false}, true},
        {"authentication: no user at all, from elsewhere", {false, true, false, false, false}, false},
        {"local and authentication: no user yet", {true, true, true, false, false}, true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(AdminAccessAllowed(c.facts), c.allowed) << c.name;
}

}  // namespace
}  // namespace marlox
