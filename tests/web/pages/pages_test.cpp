// The pure parts of the pages: template fields and the links into the browsing page. The pages
// as served are in DravoHTTP_test.cpp and the whole-program tests.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "web/pages/PageLinks.h"
#include "web/pages/ServerPages.h"
#include "web/pages/SignPages.h"

namespace marlox {
namespace {

TEST(FillTemplate, EveryFieldInPlaceOfItsKey) {
    struct Case {
        const char* text;
        PageFields fields;
        bool tls;
        const char* filled;
    };
    const Case cases[] = {
        {"at [a] and [a].", {{"a", "x:1"}}, false, "at x:1 and x:1."},
        {"[a][b]", {{"a", "1"}, {"b", "2"}}, false, "12"},
        {"[a] [c]", {{"a", "1"}}, false, "1 [c]"},  // a key without a field stays
        {"no keys", {{"a", "1"}}, false, "no keys"},
        {"[a]", {{"a", "[a]"}}, false, "[a]"},                  // a value is not filled again
        {"[a] [b]", {{"a", "[b]"}, {"b", "2"}}, false, "2 2"},  // fields in key order
        {"[", {{"a", "1"}}, false, "["},
        {"", {{"a", "1"}}, false, ""},
        // The WSDL's service location names the scheme it was fetched with.
        {"location=\"http://[location]/\"", {{"location", "h:1"}}, false, "location=\"http://h:1/\""},
        {"location=\"http://[location]/\" [location]",
         {{"location", "h:1"}},
         true,
         "location=\"https://h:1/\" [location]"},
        {"http://[a]", {{"a", "h"}}, true, "http://h"},  // other fields keep their text under TLS
    };
    for (const Case& c : cases) {
        std::string text = c.text;
        FillTemplate(text, c.fields, c.tls);
        EXPECT_EQ(text, c.filled) << c.text;
    }
}

TEST(PageLinks, SignInAndFolderLocations) {
    std::string encoded;
    AppendEncodedPath(encoded, "/a b/\xC3\xA9%#?+&=~-._/");
    EXPECT_EQ(encoded, "/a%20b/%C3%A9%25%23%3F%2B%26%3D~-._/");
    std::string control;
    AppendEncodedPath(control, std::string("\0\x7f\r", 3));
    EXPECT_EQ(control, "%00%7F%0D");

    const std::pair<const char*, const char*> signIn[] = {
        {"", "/?action=browse"},
        {"relative/x", "/?action=browse"},  // only an absolute path opens a folder
        {"/", "/?action=browse#/"},
        {"/Photos/2008 summer", "/?action=browse#/Photos/2008%20summer"},
    };
    for (const auto& [path, location] : signIn)
        EXPECT_EQ(SignInLocation(path), location) << path;

    const std::pair<const char*, const char*> folders[] = {
        {"/Photos", "/?action=browse#/Photos/"},
        {"/Photos/.", "/?action=browse#/Photos/"},  // the normalised form of "/Photos/"
        {"/a b/c", "/?action=browse#/a%20b/c/"},
        {"/x.", "/?action=browse#/x./"},
    };
    for (const auto& [folder, location] : folders)
        EXPECT_EQ(FolderLocation(folder), location) << folder;
}

// Where a sign-in may go on to: only a path of this server. "//host" and "/\\host" are other
// hosts to a browser; a control character or a blank could split a header line.
TEST(SignInNext, OnlyAPathOfThisServer) {
    const struct {
        const char* next;
        bool kept;
    } cases[] = {
        {"/", true},
        {"/Family%20Photos/beach.png", true},
        {"/?action=browse#/Family/", true},
        {"", false},
        {"Family/beach.png", false},
        {"//evil.example/", false},
        {"/\\evil.example/", false},
        {"https://evil.example/", false},
        {"/a b", false},
        {"/a\r\nSet-Cookie: x", false},
        {"/a\x7f", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(SafeNext(c.next), c.kept ? std::string_view(c.next) : std::string_view()) << c.next;
}

// The picker's places: the home and those of its folders that exist, in that order, and the
// start at the home; a home of "/" (a service account's) is no place and no start.
TEST(PickerPlaces, TheHomeItsFoldersThatExistAndNoRootHome) {
    char pattern[] = "/tmp/marlox-places-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::string home = std::string(pattern) + "/an \"odd\" home";
    ASSERT_EQ(::mkdir(home.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((home + "/Pictures").c_str(), 0700), 0);
    const std::string json = PickerPlacesJson(home, "nobody-here");
    const std::string quoted = std::string(pattern) + "/an \\\"odd\\\" home";
    EXPECT_EQ(json.rfind("{\"start\":\"" + quoted + "\",\"places\":[{\"kind\":\"home\",\"path\":\"" + quoted +
                             "\"},{\"kind\":\"pictures\",\"path\":\"" + quoted + "/Pictures\"}",
                         0),
              0u)
        << json;
    EXPECT_EQ(json.find("documents"), std::string::npos) << json;
    const std::string rootHome = PickerPlacesJson("/", "nobody-here");
    EXPECT_EQ(rootHome.find("\"home\""), std::string::npos) << rootHome;
    // Without any place it opens at "/"; with one (a /srv or /media here), at the first.
    if (rootHome.find("\"places\":[]") != std::string::npos)
        EXPECT_EQ(rootHome.rfind("{\"start\":\"/\",", 0), 0u) << rootHome;
    else
        EXPECT_EQ(rootHome.find("{\"start\":\"/\","), std::string::npos) << rootHome;
    ::rmdir((home + "/Pictures").c_str());
    ::rmdir(home.c_str());
    ::rmdir(pattern);
}

}  // namespace
}  // namespace marlox
