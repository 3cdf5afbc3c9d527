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
        {"session=0123abcdef path=/", "0123abcdef"},
        {"session=ABCdef09\tpath=/", "ABCdef09"},
        {"session=ab  \t path=/", "ab"},
        {"session=abpath=/", "ab"},  // no blank is needed
        {"other=1; session=ff00 path=/; x=2", "ff00"},
        {"xsession=12 path=/", "12"},  // searched anywhere in the value
        {"session=12 path=/a", "12"},
        {"session=0123abcdef", nullptr},  // the id alone, without " path=/"
        {"session=0123abcdef; path=/", nullptr},
        {"session= path=/", nullptr},
        {"session=12g path=/", nullptr},
        {"session=12 PATH=/", nullptr},
        {"Session=12 path=/", nullptr},
        {"", nullptr},
        // A first candidate that fails does not hide a later one.
        {"session=zz path=/ session=42 path=/", "42"},
        {"session=1; session=2 path=/", "2"},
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

TEST(SessionCookie, CookieLineIsFoundByThePattern) {
    const std::string id = NewSessionId();
    ASSERT_FALSE(id.empty());
    std::string line;
    AppendSessionCookie(line, id);
    EXPECT_EQ(line, "session=" + id + " path=/");
    std::string_view found;
    ASSERT_TRUE(FindSessionCookie(line, found));
    EXPECT_EQ(found, id);
    // The connections' form, written in place, is the same text.
    char written[kSessionCookieLength];
    EXPECT_EQ(WriteSessionCookie(id, written), line);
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
