// The request side of the ZIP download: the names found in a request body and the entry names
// of walked items. The whole exchange runs in test_zip_server.py against the real server.

#include "web/CWebZip.h"

#include <gtest/gtest.h>

namespace marlox {
namespace {

// Feeds literal strings to CWebZip's string functions and compares the results with tables of
// expected values. The tables follow a request: a body yields names, either from name elements or
// from form fields; a form's folder and items become full paths; paths become archive entry names
// and a download header. No test depends on another or on shared state, so each can run alone.
TEST(CWebZipTest, NamesAreTheNameElementsLeftToRight) {
    struct Case {
        std::string body;
        std::vector<std::string> names;
    };
    // The body is matched as plain text, not parsed as XML: a bare element without a root counts,
    // and a failed match doesn't end the search. In "<name>a<b</name><name>c</name>" the first
    // start fails at "<b", yet "c" is still found.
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

// An empty relative name stands for the named item itself; otherwise it is joined to the prefix
// with "/". "/a/b/../c" normalises to "/a/c", so "x" becomes "c/x", while "/sub/.." becomes the
// root and adds no prefix.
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

TEST(CWebZipTest, FormTypeAndFields) {
    for (const char* type : {"application/x-www-form-urlencoded", "Application/X-WWW-Form-Urlencoded",
                             "application/x-www-form-urlencoded; charset=UTF-8"})
        EXPECT_TRUE(CWebZip::IsFormType(type)) << type;
    // Near misses on both sides: one letter too many and a cut-off type must both fail, so a bare
    // prefix comparison wouldn't pass.
    for (const char* type :
         {"", "text/xml", "application/x-www-form-urlencodedx", "multipart/form-data", "application/x-www-form"})
        EXPECT_FALSE(CWebZip::IsFormType(type)) << type;

    struct Case {
        std::string body;
        std::string folder;
        std::vector<std::string> items;
    };
    // Fields must be split before they are percent-decoded: "a%26b%3D1.txt" is one item, but
    // decoding first would cut it at the "&". The last row holds both "item" and "item=", yet
    // expects just one empty item.
    const Case cases[] = {
        {"", "", {}},
        {"folder=%2FPhotos", "/Photos", {}},
        {"folder=/A+B&item=x.jpg&item=a%26b%3D1.txt", "/A B", {"x.jpg", "a&b=1.txt"}},
        {"item=1&folder=/a&folder=/b&item=2", "/a", {"1", "2"}},  // the first folder counts
        {"&&item&item=&other=x&folder=/%C3%A9t%C3%A9", "/\xC3\xA9t\xC3\xA9", {""}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        // Declared inside the loop so that no row sees the values parsed for the row before.
        std::string folder;
        std::vector<std::string> items;
        CWebZip::ParseForm(c.body, folder, items);
        EXPECT_EQ(folder, c.folder);
        EXPECT_EQ(items, c.items);
    }
}

TEST(CWebZipTest, SelectionNamesStayInTheFolder) {
    using Names = std::vector<std::string>;
    // Without items, the folder itself is the selection.
    EXPECT_EQ(CWebZip::SelectionNames("/Photos", {}), Names{"/Photos"});
    EXPECT_EQ(CWebZip::SelectionNames("/Photos/", {"a.jpg", "sub"}), (Names{"/Photos/a.jpg", "/Photos/sub"}));
    EXPECT_EQ(CWebZip::SelectionNames("/", {"a.jpg"}), Names{"/a.jpg"});
    // An item must be a single path component; a bad one is dropped without losing the rest. The
    // explicit length keeps the null byte, since the literal alone would end at "a", an acceptable
    // name.
    EXPECT_EQ(CWebZip::SelectionNames("/Photos", {"", ".", "..", "../x", "a/b", std::string("a\0b", 3), "ok"}),
              Names{"/Photos/ok"});
    // A folder that doesn't start with "/" selects nothing, even when an item is valid.
    EXPECT_EQ(CWebZip::SelectionNames("Photos", {}), Names{});
    EXPECT_EQ(CWebZip::SelectionNames("", {"a"}), Names{});
}

TEST(CWebZipTest, ContentDispositionNamesTheFolder) {
    // The quoted name is an ASCII fallback with one "_" per replaced byte, so the two-byte
    // "\xC3\xA9" gives "__"; the second form percent-encodes the same bytes. Line breaks are
    // replaced too, as raw ones would split the header.
    const std::pair<const char*, const char*> cases[] = {
        {"/Family/Photos", "attachment; filename=\"Photos.zip\"; filename*=UTF-8''Photos.zip"},
        {"/Family/Photos/", "attachment; filename=\"Photos.zip\"; filename*=UTF-8''Photos.zip"},
        {"/", "attachment; filename=\"files.zip\"; filename*=UTF-8''files.zip"},
        {"/\xC3\xA9t\xC3\xA9 2008",
         "attachment; filename=\"__t__ 2008.zip\"; filename*=UTF-8''%C3%A9t%C3%A9%202008.zip"},
        {"/a\"b\\c%d;e", "attachment; filename=\"a_b_c_d;e.zip\"; filename*=UTF-8''a%22b%5Cc%25d%3Be.zip"},
        {"/x\r\ny", "attachment; filename=\"x__y.zip\"; filename*=UTF-8''x%0D%0Ay.zip"},
    };
    for (const auto& [folder, disposition] : cases)
        EXPECT_EQ(CWebZip::ContentDisposition(folder), disposition) << folder;
}

TEST(CWebZipTest, OnlyNamesThatExtractInsideTheTargetFolderAreSafe) {
    struct Case {
        const char* name;
        bool safe;
    };
    // Components are judged whole, so "..x/y.." passes although it contains "..". Nothing is
    // normalised first: "a/.." is refused even though it resolves to the target folder itself.
    const Case cases[] = {
        {"a.txt", true},     {"2008/sub/b.jpg", true},
        {".hidden", true},   {"..x/y..", true},
        {"", false},         {"/etc/passwd", false},
        {"../a.txt", false}, {"a/../../b", false},
        {"a/..", false},     {"..", false},
        {"a//b", false},     {"a/", false},
        {"./a", false},      {"a\\..\\b", false},  // a separator for some readers
        {"..\\a", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(CWebZip::IsSafeEntryName(c.name), c.safe);
    }
}

}  // namespace
}  // namespace marlox
