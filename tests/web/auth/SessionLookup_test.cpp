#include "web/auth/SessionLookup.h"

#include <gtest/gtest.h>

#include <string>

#include "web/CHTTPListener.h"

namespace marlox {
namespace {

int64_t g_now = 0;
int64_t TestClock() { return g_now; }

// The session a connection holds across its requests, each with the Cookie lines given.
class SessionLookupTest : public ::testing::Test {
protected:
    void SetUp() override { listener_.SetClock(&TestClock); }
    void Enter(const std::string& lines) {
        const std::string head = "GET / HTTP/1.1\r\n" + lines + "\r\n";
        http_request request;
        ASSERT_TRUE(ParseRequest(request, head.data(), head.data() + head.size())) << lines;
        EnterSession(listener_, request, session_, id_);
    }
    std::string Id() const { return std::string(id_.view()); }

    CHTTPListener listener_{0, 0, ""};
    std::shared_ptr<CHTTPSessionParam> session_;
    SessionKey id_{std::string_view()};
};

TEST_F(SessionLookupTest, CookieElseTheConnectionsSessionElseANewOne) {
    g_now = 10;
    Enter("");
    ASSERT_NE(session_, nullptr);
    const std::string first = Id();
    EXPECT_EQ(listener_.sessions.size(), 1u);
    EXPECT_EQ(listener_.sessions.find(first)->second, session_);
    // No cookie: the connection keeps its session.
    Enter("");
    EXPECT_EQ(Id(), first);
    EXPECT_EQ(listener_.sessions.size(), 1u);

    // Another connection's cookie names the first session: found, and its use noted.
    std::shared_ptr<CHTTPSessionParam> mine = session_;
    session_.reset();
    id_ = std::string_view();
    g_now = 20;
    Enter("Cookie: a=b; session=" + first + "\r\n");
    EXPECT_EQ(session_, mine);
    EXPECT_EQ(Id(), first);
    EXPECT_EQ(session_->lastAccess.load(), 20);
    // The form that older versions of the server set is still found.
    session_.reset();
    id_ = std::string_view();
    Enter("Cookie: a=b; session=" + first + " path=/\r\n");
    EXPECT_EQ(session_, mine);

    // A Cookie header without a known session leaves the connection's session for a new one.
    for (const std::string& cookie : {"session=" + std::string(40, '0') + " path=/", std::string("x=y"),
                                      "xsession=" + first}) {  // another cookie's name
        const std::string before = Id();
        Enter("Cookie: " + cookie + "\r\n");
        ASSERT_NE(session_, nullptr) << cookie;
        EXPECT_NE(Id(), before) << cookie;
        EXPECT_NE(Id(), first) << cookie;
    }
    EXPECT_EQ(listener_.sessions.size(), 4u);
}

}  // namespace
}  // namespace marlox
