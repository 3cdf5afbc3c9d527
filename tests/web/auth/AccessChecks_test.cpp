/*
 * Checks two decisions with tables of cases: whether a request comes from this server's own pages,
 * and what a caller gets when it asks for the administration. The first table builds raw request
 * heads, parses each into an http_request and passes it with a listener to FromOwnPages. The
 * second needs neither: AdminAccessRule works from a set of plain flags, so each row states the
 * whole situation. Every row runs on its own, and its header lines or name are printed when it
 * fails.
 */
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
        // ServerNames is written under the listener's lock, and the inner scope gives the lock up
        // before the checks begin. A std::shared_mutex can't be taken twice by one thread, so a
        // check that locks it too must not run inside this scope.
        std::unique_lock<std::shared_mutex> guard(listener.listenerLock);
        listener.ServerNames = "files.example.org  other.example";
    }
    struct Case {
        const char* lines;
        bool own;
    };
    // Host and Origin are judged together. A request with neither passes, while an Origin alone is
    // refused. The port of the Origin counts too: 3335 against a Host with 3334 is another origin,
    // though the address is the same.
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
        // Each entry of lines brings its own line end, so the last "\r\n" is the blank line that
        // closes the head. head stands before request and so outlives it, together with the bytes
        // the parser was given.
        const std::string head = std::string("POST / HTTP/1.1\r\n") + c.lines + "\r\n";
        http_request request;
        ASSERT_TRUE(ParseRequest(request, head.data(), head.data() + head.size())) << c.lines;
        EXPECT_EQ(FromOwnPages(request, listener), c.own) << c.lines;
    }
}

TEST(AdminAccess, Rule) {
    struct Case {
        const char* name;
        // requireLocal, requireAuth, localPeer, adminSignedIn, anyUser, tls, adminPassword, namedUser
        AdminAccessFacts facts;
        AdminAccess access;
    };
    // The flags are given by position and are all bool, so a changed field order in
    // AdminAccessFacts would still compile and quietly change what the rows mean. Rows come in
    // pairs that differ in little: for an administrator elsewhere over HTTPS, namedUser true gives
    // ADMIN_ALLOWED, while the guest with the right has it false and gets ADMIN_SIGN_IN.
    const Case cases[] = {
        {"local only, from here", {true, false, true, false, true, false, false, false}, ADMIN_ALLOWED},
        {"local only, from elsewhere", {true, false, false, false, true, true, false, false}, ADMIN_SIGN_IN},
        {"local only, an administrator from elsewhere",
         {true, true, false, true, true, true, false, true},
         ADMIN_SIGN_IN},
        {"local only, the password from elsewhere", {true, true, false, false, true, true, true, false}, ADMIN_SIGN_IN},
        // Not only from here, without authentication: elsewhere still needs an administrator.
        {"no sign-in asked, from here", {false, false, true, false, true, false, false, false}, ADMIN_ALLOWED},
        {"no sign-in asked, elsewhere over HTTPS",
         {false, false, false, false, true, true, false, false},
         ADMIN_SIGN_IN},
        {"no sign-in asked, elsewhere in clear",
         {false, false, false, false, true, false, false, false},
         ADMIN_HTTPS_ONLY},
        {"no sign-in asked, no user, elsewhere",
         {false, false, false, false, false, true, false, false},
         ADMIN_SIGN_IN},
        {"an administrator elsewhere over HTTPS", {false, false, false, true, true, true, false, true}, ADMIN_ALLOWED},
        {"the password elsewhere over HTTPS", {false, true, false, false, true, true, true, false}, ADMIN_ALLOWED},
        {"an administrator elsewhere in clear", {false, true, false, true, true, false, false, true}, ADMIN_HTTPS_ONLY},
        {"the password elsewhere in clear", {false, true, false, false, true, false, true, false}, ADMIN_HTTPS_ONLY},
        {"authentication: an administrator here", {false, true, true, true, true, false, false, true}, ADMIN_ALLOWED},
        {"authentication: the password here", {true, true, true, false, true, false, true, false}, ADMIN_ALLOWED},
        {"authentication: another user", {false, true, true, false, true, false, false, false}, ADMIN_SIGN_IN},
        {"authentication: no user at all, from here",
         {false, true, true, false, false, false, false, false},
         ADMIN_ALLOWED},
        {"authentication: no user, elsewhere", {false, true, false, false, false, true, false, false}, ADMIN_SIGN_IN},
        // A default user with the Admin right: enough here, never for another machine.
        {"guest with the right, here", {false, true, true, true, true, false, false, false}, ADMIN_ALLOWED},
        {"guest with the right, elsewhere", {false, true, false, true, true, true, false, false}, ADMIN_SIGN_IN},
        {"local and authentication: no user yet", {true, true, true, false, false, false, false, false}, ADMIN_ALLOWED},
    };
    for (const Case& c : cases)
        EXPECT_EQ(AdminAccessRule(c.facts), c.access) << c.name;
}

}  // namespace
}  // namespace marlox
