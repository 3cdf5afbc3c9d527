// The request side of the ZIP download: the names found in a request body and the entry names
// of walked items. The whole exchange runs in test_zip_server.py against the real server.

#include "web/CWebZip.h"

#include <gtest/gtest.h>

namespace marlox {
namespace {

TEST(CWebZipTest, NamesAreTheNameElementsLeftToRight) {
    struct Case {
        std::string body;
        std::vector<std::string> names;
    };
    const Case cases[] = {
        {"", {}},
        {"<name>/a</name>", {"/a"}},
        {"<names><name>/Photos/2008</name><name>/Docs/x.txt</name></names>", {"/Photos/2008", "/Docs/x.txt"}},
        {"<name></name>", {}},                                   // at least one character
        {"<name>a<b</name><name>c</name>", {"c"}},               // no "<" inside a name
        {"<name><name>x</name>", {"x"}},                         // the second start matches
        {"<name>x</name >", {}},                                 // the end must be exact
        {"<NAME>x</NAME>", {}},                                  // case-sensitive
        {"<name>a &amp; b</name>", {"a &amp; b"}},               // entities stay as sent
        {"<name>/x\xC3\xA9</name>tail<name>y", {"/x\xC3\xA9"}},  // an unterminated element is ignored
        {"<name>a\nb</name>", {"a\nb"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        EXPECT_EQ(CWebZip::FindNames(c.body), c.names);
    }
}

TEST(CWebZipTest, EntryNamesPrefixTheLastComponentOfTheNamedPath) {
    struct Case {
        const char* namedPath;
        const char* relativeName;
        const char* name;
    };
    const Case cases[] = {
        {"/Photos/2008", "", "2008"},
        {"/Photos/2008", "a.jpg", "2008/a.jpg"},
        {"/Photos/2008", "sub", "2008/sub"},
        {"/Photos/2008", "sub/b.jpg", "2008/sub/b.jpg"},
        {"/Photos/2008/", "a.jpg", "2008/a.jpg"},  // a trailing "/" is ignored
        {"x.txt", "", "x.txt"},
        {"/", "", ""},  // the root itself has no name: it is not stored
        {"/", "a.jpg", "a.jpg"},
        {"//", "sub/b.jpg", "sub/b.jpg"},
        // Normalised first: no ".." or "." reaches a name.
        {"/sub/..", "a.txt", "a.txt"},
        {"/sub/..", "", ""},
        {"/a/b/../c", "x", "c/x"},
        {"/a/./b/.", "x", "b/x"},
        {"/a/b/", "", "b"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.namedPath);
        EXPECT_EQ(CWebZip::EntryName(c.namedPath, c.relativeName), c.name);
    }
}

TEST(CWebZipTest, OnlyNamesThatExtractInsideTheTargetFolderAreSafe) {
    struct Case {
        const char* name;
        bool safe;
    };
    const Case cases[] = {
        {"a.txt", true},
        {"2008/sub/b.jpg", true},
        {".hidden", true},
        {"..x/y..", true},
        {"", false},
        {"/etc/passwd", false},
        {"../a.txt", false},
        {"a/../../b", false},
        {"a/..", false},
        {"..", false},
        {"a//b", false},
        {"a/", false},
        {"./a", false},
        {"a\\..\\b", false},  // a separator for some readers
        {"..\\a", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(CWebZip::IsSafeEntryName(c.name), c.safe);
    }
}

}  // namespace
}  // namespace marlox
