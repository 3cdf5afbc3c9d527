#include "web/CHTTPSessionParam.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

namespace marlox {
namespace {

// A new session id as a string; empty when the generator fails.
std::string NewSessionId() {
    SessionKey key{std::string_view()};
    return MakeSessionKey(key) ? std::string(key.view()) : std::string();
}

TEST(SessionCookie, PatternTable) {
    struct Case {
        const char* cookie;
        const char* id;  // null: no match
    };
    const Case cases[] = {
        // What browsers send back today: the cookie alone or among others.
        {"session=0123abcdef", "0123abcdef"},
        {"other=1; session=ff00", "ff00"},
        {"other=1;session=ff00; x=2", "ff00"},
        {"session=ab \t; x=2", "ab"},
        {"\tsession=ab", "ab"},
        {"session=0123abcdef; path=/", "0123abcdef"},
        // The older form, " path=/" part of the value, searched anywhere in the text.
        {"session=0123abcdef path=/", "0123abcdef"},
        {"session=ABCdef09\tpath=/", "ABCdef09"},
        {"session=ab  \t path=/", "ab"},
        {"session=abpath=/", "ab"},  // no blank is needed
        {"other=1; session=ff00 path=/; x=2", "ff00"},
        {"xsession=12 path=/", "12"},
        {"session=12 path=/a", "12"},
        // Not the session's id.
        {"xsession=12", nullptr},  // another cookie's name ends with "session"
        {"a=xsession=12", nullptr},
        {"session=12 x", nullptr},  // more than the digits in the value
        {"session=12g", nullptr},
        {"session=12g path=/", nullptr},
        {"session=", nullptr},
        {"session= path=/", nullptr},
        {"session=12 PATH=/x", nullptr},
        {"Session=12", nullptr},
        {"Session=12 path=/", nullptr},
        {"", nullptr},
        // A first candidate that fails does not hide a later one; the first good one counts.
        {"session=zz path=/ session=42 path=/", "42"},
        {"xsession=1; session=2", "2"},
        {"session=1; session=2 path=/", "1"},
    };
    for (const Case& c : cases) {
        std::string_view id;
        const bool found = FindSessionCookie(c.cookie, id);
        if (c.id == nullptr) {
            EXPECT_FALSE(found) << c.cookie;
        } else {
            EXPECT_TRUE(found) << c.cookie;
            EXPECT_EQ(id, c.id) << c.cookie;
        }
    }
}

TEST(SessionCookie, CookieLineHasItsAttributesAndItsValueIsFound) {
    const std::string id = NewSessionId();
    ASSERT_FALSE(id.empty());
    for (const bool secure : {false, true}) {
        std::string line;
        AppendSessionCookie(line, id, secure);
        EXPECT_EQ(line, "session=" + id + "; Path=/; HttpOnly; SameSite=Lax" + (secure ? "; Secure" : ""));
        // The connections' form, written in place, is the same text.
        char written[kSessionCookieLength];
        EXPECT_EQ(WriteSessionCookie(id, secure, written), line);
        // A browser sends back the name and value only.
        std::string_view found;
        const std::string sent = line.substr(0, line.find(';'));
        ASSERT_TRUE(FindSessionCookie(sent, found)) << sent;
        EXPECT_EQ(found, id);
    }
}

// What a session says about sign-in, as the sign-in and sign-out routes change it.
TEST(SessionSignIn, SignOutForgetsAndTheSignInRouteResumes) {
    const auto made = std::make_unique<CHTTPSessionParam>(0);
    CHTTPSessionParam& session = *made;
    std::string user = "unchanged";
    EXPECT_EQ(session.signIn.load(), SESSION_BASIC);
    EXPECT_FALSE(session.SignedInUser(user));
    session.SignInAs("ann");
    EXPECT_EQ(session.signIn.load(), SESSION_SIGNED_IN);
    ASSERT_TRUE(session.SignedInUser(user));
    EXPECT_EQ(user, "ann");
    session.SignOut();
    EXPECT_EQ(session.signIn.load(), SESSION_SIGNED_OUT);
    user = "unchanged";
    EXPECT_FALSE(session.SignedInUser(user));
    EXPECT_EQ(user, "unchanged");
    session.ResumeBasicSignIn();
    EXPECT_EQ(session.signIn.load(), SESSION_BASIC);
    EXPECT_FALSE(session.SignedInUser(user));
}

TEST(SessionId, FortyLowerCaseHexDigitsAndDistinct) {
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        const std::string id = NewSessionId();
        ASSERT_EQ(id.size(), 40u);
        for (char c : id)
            ASSERT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << id;
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 200u);
}

// The table's key keeps an id's 40 characters in place; it equals only the same 40 characters.
TEST(SessionKey, EqualsOnlyItsExactId) {
    const std::string id = NewSessionId();
    ASSERT_FALSE(id.empty());
    const SessionKey key(id);
    EXPECT_EQ(key.view(), id);
    EXPECT_EQ(static_cast<std::string>(key), id);
    std::string other = id;
    other[39] = other[39] == '0' ? '1' : '0';
    struct Case {
        std::string text;
        bool equal;
    } cases[] = {
        {id, true}, {id.substr(0, 39), false}, {id + "0", false}, {other, false}, {"", false}, {"session", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(key == std::string_view(c.text), c.equal) << c.text;
        if (c.text.size() <= kSessionIdLength) {  // longer text is cut to its first 40 characters
            EXPECT_EQ(key == SessionKey(c.text), c.equal) << c.text;
        }
    }
}

// Sessions share a fixed set of locks: the same session always gets the same one, and sessions
// spread over more than one.
TEST(SessionLock, OneLockPerSessionSpreadOverTheSet) {
    std::vector<std::unique_ptr<CHTTPSessionParam>> sessions;
    std::set<const std::shared_mutex*> locks;
    for (int i = 0; i < 256; ++i) {
        sessions.push_back(std::make_unique<CHTTPSessionParam>(0));
        EXPECT_EQ(&sessions.back()->lock, &CHTTPSessionParam::LockFor(sessions.back().get()));
        locks.insert(&sessions.back()->lock);
    }
    EXPECT_GT(locks.size(), 16u);
}

}  // namespace
}  // namespace marlox
