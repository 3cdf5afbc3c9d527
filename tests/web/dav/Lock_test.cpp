// The pure parts of LOCK: its body, the Timeout header, the activelock element.
#include "web/dav/Lock.h"

#include <gtest/gtest.h>

#include <string>

#include "http/xml/XmlReader.h"

namespace marlox {
namespace {

// In rows with ok false, exclusive is not looked at and owner may be null. In rows with ok true,
// owner must not be null, because its first character is read to choose the check.
struct BodyCase {
    const char* body;
    bool ok;
    bool exclusive;
    const char* owner;    // ok: the text of the owner kept, which reads back as a DAV: owner element
    const char* problem;  // not ok: a part of the sentence
};

// Elements count by namespace and local name: the prefixes D and x and a default namespace read
// alike, while the prefix D bound to urn:not-dav is refused. The third row puts locktype before
// lockscope, so their order must not matter.
TEST(LockInfo, ReadsScopeTypeAndOwnerByNamespace) {
    const BodyCase cases[] = {
        {"<D:lockinfo xmlns:D='DAV:'><D:lockscope><D:exclusive/></D:lockscope><D:locktype><D:write/></D:locktype>"
         "</D:lockinfo>",
         true, true, "", nullptr},
        {"<?xml version='1.0'?><lockinfo xmlns='DAV:'><lockscope><shared/></lockscope><locktype><write/></locktype>"
         "<owner>Ann &amp; <b xmlns='urn:x'>Bob</b></owner></lockinfo>",
         true, false, "Ann & Bob", nullptr},
        {"<x:lockinfo xmlns:x='DAV:'><x:locktype><x:write/></x:locktype><x:lockscope><x:exclusive/></x:lockscope>"
         "<x:owner><x:href>http://a/~ann</x:href></x:owner></x:lockinfo>",
         true, true, "http://a/~ann", nullptr},
        {"<D:lockinfo xmlns:D='urn:not-dav'><D:lockscope><D:exclusive/></D:lockscope><D:locktype><D:write/>"
         "</D:locktype></D:lockinfo>",
         false, false, nullptr, "lockinfo"},
        {"<D:lockinfo xmlns:D='DAV:'><D:locktype><D:write/></D:locktype></D:lockinfo>", false, false, nullptr,
         "lockscope"},
        {"<D:lockinfo xmlns:D='DAV:'><D:lockscope><D:other/></D:lockscope><D:locktype><D:write/></D:locktype>"
         "</D:lockinfo>",
         false, false, nullptr, "lockscope"},
        {"<D:lockinfo xmlns:D='DAV:'><D:lockscope><D:shared/></D:lockscope><D:locktype><D:read/></D:locktype>"
         "</D:lockinfo>",
         false, false, nullptr, "write"},
        {"<D:lockinfo xmlns:D='DAV:'><D:lockscope><D:shared/></D:lockscope>", false, false, nullptr, "well-formed"},
        {"<!DOCTYPE x [<!ENTITY e 'x'>]><D:lockinfo xmlns:D='DAV:'/>", false, false, nullptr, "document type"},
    };
    for (const BodyCase& c : cases) {
        LockInfo info;
        std::string problem;
        ASSERT_EQ(ParseLockInfo(c.body, info, problem), c.ok) << c.body << ": " << problem;
        if (c.ok) {
            EXPECT_EQ(info.exclusive, c.exclusive) << c.body;
            // A body without an owner element leaves info.owner empty. The row ends here, since an
            // empty string is not a document that could be parsed below.
            if (c.owner[0] == '\0') {
                EXPECT_EQ(info.owner, "") << c.body;
                continue;
            }
            // The owner must stand as a document of its own, so a namespace declared on lockinfo
            // has to be carried into the kept text. In the second row the entity is decoded and
            // the text of the nested element joined on, which gives "Ann & Bob".
            XmlDocument owner;
            ASSERT_EQ(owner.Parse(info.owner), XmlDocument::XML_OK) << info.owner;
            EXPECT_TRUE(owner.Root().Is(kDavNamespace, "owner")) << info.owner;
            EXPECT_EQ(owner.Root().Text(), c.owner) << info.owner;
        } else {
            EXPECT_NE(problem.find(c.problem), std::string::npos) << c.body << ": " << problem;
        }
    }
    LockInfo info;
    std::string problem;
    // Spaces alone are not well-formed XML either, so the sentence is checked too: it shows that
    // the size caused the refusal.
    EXPECT_FALSE(ParseLockInfo(std::string(CDavLock::kBodyLimit + 1, ' '), info, problem));
    EXPECT_NE(problem.find("too large"), std::string::npos);
    // The owner is kept with every lock: its length is bounded.
    const std::string start =
        "<D:lockinfo xmlns:D='DAV:'><D:lockscope><D:shared/></D:lockscope><D:locktype><D:write/></D:locktype>"
        "<D:owner>";
    const std::string end = "</D:owner></D:lockinfo>";
    // The bound counts the owner as it is kept, with the namespace declaration added. The empty
    // element takes 34 bytes in that form against 19 in the body, so kMaxLockOwnerBytes - 34
    // letters still fit.
    const size_t wrapper = std::string("<D:owner xmlns:D=\"DAV:\"></D:owner>").size();
    EXPECT_TRUE(ParseLockInfo(start + std::string(kMaxLockOwnerBytes - wrapper, 'a') + end, info, problem)) << problem;
    // The exact size also pins how the element is written out: one more byte of markup would make
    // the call above fail.
    EXPECT_EQ(info.owner.size(), kMaxLockOwnerBytes);
    // One letter more is refused, not cut short.
    EXPECT_FALSE(ParseLockInfo(start + std::string(kMaxLockOwnerBytes - wrapper + 1, 'a') + end, info, problem));
    EXPECT_NE(problem.find("owner"), std::string::npos);
}

// Values are tried from left to right and those not understood are skipped, so "Extra-1,
// Second-60" gives 60. A number above the cap, even one too long for int64_t, becomes
// kMaxLockSeconds, as does a header with nothing understood. Zero is kept as 0, and the lower-case
// "second-60" is not understood.
TEST(LockInfo, TimeoutTakesTheFirstValueUnderstood) {
    const struct {
        const char* value;
        int64_t seconds;
    } cases[] = {
        {"Second-60", 60},
        {"Second-0", 0},
        {"Infinite", kMaxLockSeconds},
        {"Infinite, Second-60", kMaxLockSeconds},
        {"Extra-1, Second-60", 60},
        {"  Second-60 ,Infinite", 60},
        {"Second-99999999999999999999999", kMaxLockSeconds},
        {"Second-3601", kMaxLockSeconds},
        {"Second--5, Second-x, Second-", kMaxLockSeconds},
        {"second-60", kMaxLockSeconds},
        {"", kMaxLockSeconds},
    };
    for (const auto& c : cases)
        EXPECT_EQ(LockSecondsAsked(c.value, true), c.seconds) << c.value;
    // The second argument tells whether the header was sent; without it the answer is the cap as
    // well.
    EXPECT_EQ(LockSecondsAsked("", false), kMaxLockSeconds);
}

TEST(LockInfo, ActiveLockDescribesTheLock) {
    ActiveLock lock;
    lock.token = "opaquelocktoken:t";
    lock.exclusive = false;
    lock.infinite = true;
    lock.owner = "<D:owner xmlns:D=\"DAV:\">ann</D:owner>";
    // Times are in milliseconds: 10'500 - 1'000 leaves 9.5 seconds, which is written as Second-10
    // and not cut down to 9.
    lock.expires = 10'500;
    std::string out;
    AppendActiveLock(out, lock, "/A/my file", 1'000);
    // The owner goes in unchanged, as markup, while the path is percent-encoded. The prefix D is
    // not declared on activelock, so the caller has to append this inside an element that binds
    // it.
    EXPECT_EQ(out,
              "<D:activelock><D:locktype><D:write/></D:locktype><D:lockscope><D:shared/></D:lockscope>"
              "<D:depth>infinity</D:depth><D:owner xmlns:D=\"DAV:\">ann</D:owner><D:timeout>Second-10</D:timeout>"
              "<D:locktoken><D:href>opaquelocktoken:t</D:href></D:locktoken>"
              "<D:lockroot><D:href>/A/my%20file</D:href></D:lockroot></D:activelock>");
}

}  // namespace
}  // namespace marlox
