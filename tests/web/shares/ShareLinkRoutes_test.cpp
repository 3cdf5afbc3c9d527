// The pure parts of the share link addresses: the token and the path below it, query flags,
// the unlock cookie, the language of the pages. Whole visits are in
// tests/integration/test_share_links.py.
#include "web/shares/ShareLinkRoutes.h"

#include <gtest/gtest.h>

#include <string>

namespace marlox {
namespace {

TEST(ShareLinkRoutes, SplitSharePath) {
    struct Case {
        const char* path;
        bool ok;
        const char* token;
        const char* rest;
    };
    // One trailing slash is dropped from the rest. Refusals differ in what they leave: without a
    // token both outputs are empty, while a bad path below a token still gives the token, with an
    // empty rest.
    const Case cases[] = {
        {"/s/abc", true, "abc", ""},
        {"/s/abc/", true, "abc", ""},
        {"/s/abc/photo.jpg", true, "abc", "/photo.jpg"},
        {"/s/abc/sub/g.txt/", true, "abc", "/sub/g.txt"},
        {"/s/abc/a b/\xC3\xA9", true, "abc", "/a b/\xC3\xA9"},
        {"/s/", false, "", ""},
        {"/s//x", false, "", ""},
        {"/x/abc", false, "", ""},
        {"/s/abc/../x", false, "abc", ""},
        {"/s/abc/sub/..", false, "abc", ""},
        {"/s/abc/./x", false, "abc", ""},
        {"/s/abc//x", false, "abc", ""},
        {"/s/abc/x//", false, "abc", ""},
    };
    for (const Case& c : cases) {
        // The old contents show that both outputs are overwritten, on a refusal too.
        std::string token = "stale";
        std::string rest = "stale";
        EXPECT_EQ(SplitSharePath(c.path, token, rest), c.ok) << c.path;
        EXPECT_EQ(token, c.token) << c.path;
        EXPECT_EQ(rest, c.rest) << c.path;
    }
    std::string token;
    std::string rest;
    // The length of 10 keeps the NUL and the "b" after it; a plain literal would end at
    // "/s/abc/a", which holds nothing to refuse.
    EXPECT_FALSE(SplitSharePath(std::string("/s/abc/a\0b", 10), token, rest));
}

TEST(ShareLinkRoutes, QueryFlagsAndCookies) {
    // A flag is a whole parameter name, with or without a value; the same word as a value or as
    // the start of a longer name doesn't count.
    EXPECT_TRUE(QueryHasFlag("zip", "zip"));
    EXPECT_TRUE(QueryHasFlag("password=x&download", "download"));
    EXPECT_TRUE(QueryHasFlag("download=1", "download"));
    EXPECT_FALSE(QueryHasFlag("downloads", "download"));
    EXPECT_FALSE(QueryHasFlag("x=download", "download"));
    EXPECT_FALSE(QueryHasFlag("", "zip"));

    EXPECT_EQ(CookieValue("mxlink=abc", "mxlink"), "abc");
    EXPECT_EQ(CookieValue("session=0123 path=/; mxlink=abc; other=1", "mxlink"), "abc");
    // Both names merely contain "mxlink", at the end or at the start.
    EXPECT_EQ(CookieValue("xmxlink=abc; mxlinks=d", "mxlink"), "");
    EXPECT_EQ(CookieValue("", "mxlink"), "");

    const std::string unlock = UnlockValue("tokenA", "digest1");
    EXPECT_EQ(unlock.size(), 64U);
    EXPECT_EQ(unlock, UnlockValue("tokenA", "digest1"));  // the same for the process's life
    EXPECT_NE(unlock, UnlockValue("tokenB", "digest1"));
    EXPECT_NE(unlock, UnlockValue("tokenA", "digest2"));  // a new password ends old unlocks
}

TEST(ShareLinkRoutes, LanguageAndEscapes) {
    // The first listed language that is "en" or "fr" wins, whatever its region or case, and "en"
    // is the fallback. "frisian" shows that beginning with "fr" is not enough.
    const std::pair<const char*, const char*> languages[] = {
        {"", "en"},
        {"fr", "fr"},
        {"fr-CA,fr;q=0.9,en;q=0.8", "fr"},
        {"en-GB,fr;q=0.5", "en"},
        {"de-DE,de;q=0.9,fr;q=0.8", "fr"},
        {"de, es", "en"},
        {"frisian", "en"},
        {"FR-be", "fr"},
    };
    for (const auto& [accept, language] : languages)
        EXPECT_STREQ(ShareLanguage(accept), language) << accept;
    // The "&" of an inserted entity must not be escaped again: "<" gives "&lt;", not "&amp;lt;".
    EXPECT_EQ(HtmlEscaped("<a href=\"x\">Tom & Ann's</a>"),
              "&lt;a href=&quot;x&quot;&gt;Tom &amp; Ann&#39;s&lt;/a&gt;");
}

}  // namespace
}  // namespace marlox
