// The share link store: tokens, states, the download limit, the bounded audit, and what the file
// beside config.ini gives back to a new process (after a clean write and after a crash that left
// an audit line cut short). The link principal's rule is tested with the access policy's.
#include "users/shares/ShareLinks.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <string>

#include "tests/support/TestSupport.h"

namespace marlox {
namespace {

// Gives a link with no token yet; the tests read link.token only after Add has filled it in. With
// created at 1000 and expires at 5000, uses stamped 1100 to 1104 fall inside its lifetime, and
// maxDownloads of 2 makes the third counted download the first one refused.
ShareLink Sample(const char* creator = "ann", const char* path = "/Photos/Wedding") {
    ShareLink link;
    link.creator = creator;
    link.path = path;
    link.folder = true;
    link.mode = SHARE_MODE_READ_UPLOAD;
    link.password = "pbkdf2-sha256$1$00$00";
    link.created = 1000;
    link.expires = 5000;
    link.maxDownloads = 2;
    return link;
}

// The caller supplies the time, and the store judges expiry by it, so these tests need no clock.
ShareUse Use(int64_t time, const char* action, const char* path = "") {
    return ShareUse{time, "10.0.0.7", action, path};
}

TEST(ShareLinks, TokensAreLongRandomAndBase64Url) {
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        const std::string token = ShareLinks::NewToken();
        ASSERT_EQ(token.size(), ShareLinks::kTokenLength);
        // 22 characters of 6 bits hold 132 bits, 4 more than needed. A last character whose low
        // four bits are zero can only have the value 0, 16, 32 or 48, which base64url writes as A,
        // Q, g and w.
        EXPECT_TRUE(ShareLinks::IsTokenText(token)) << token;
        // 128 bits: the last character carries 2 of them, the 4 others are zero.
        EXPECT_NE(std::string("AQgw").find(token.back()), std::string::npos) << token;
        seen.insert(token);
    }
    EXPECT_EQ(seen.size(), 200U);
    // Wrong lengths come first, then characters outside the base64url alphabet: + and / belong to
    // plain base64 only.
    for (const char* bad : {"", "short", "AAAAAAAAAAAAAAAAAAAAA", "AAAAAAAAAAAAAAAAAAAAAAA", "AAAAAAAAAAAAAAAAAAAA+A",
                            "AAAAAAAAAAAAAAAAAAAA/A", "AAAAAAAAAAAAAAAAAAAA.A"})
        EXPECT_FALSE(ShareLinks::IsTokenText(bad)) << bad;
}

TEST(ShareLinks, StateOfALink) {
    struct Case {
        bool removed;
        int64_t expires;
        int64_t maxDownloads;
        int64_t downloads;
        int64_t now;
        ShareState state;
    };
    // Zero in expires or maxDownloads means no limit, so 50 downloads against 0 is still live.
    // Both limits are inclusive: 99 is live and 100 expired, 2 of 3 is live and 3 of 3 used up.
    // When several apply, removed wins over expired, and expired over used up.
    const Case cases[] = {
        {false, 0, 0, 50, 9999, SHARE_LIVE},    {false, 100, 0, 0, 99, SHARE_LIVE},
        {false, 100, 0, 0, 100, SHARE_EXPIRED}, {false, 0, 3, 2, 0, SHARE_LIVE},
        {false, 0, 3, 3, 0, SHARE_USED_UP},     {true, 100, 3, 3, 200, SHARE_REMOVED},
        {false, 100, 3, 3, 200, SHARE_EXPIRED},
    };
    for (const Case& c : cases) {
        ShareLink link;
        link.removed = c.removed;
        link.expires = c.expires;
        link.maxDownloads = c.maxDownloads;
        link.downloads = c.downloads;
        EXPECT_EQ(link.StateAt(c.now), c.state) << c.expires << " " << c.downloads << " " << c.now;
    }
}

TEST(ShareLinks, DownloadLimitAndStatesRefuseUses) {
    ShareLinks store("");
    ShareLink link = Sample();
    ASSERT_TRUE(store.Add(link));
    // The last argument says whether the use counts against maxDownloads. An open passes false, so
    // it raises uses but not downloads.
    EXPECT_TRUE(store.RecordUse(link.token, Use(1100, "open"), false));
    EXPECT_TRUE(store.RecordUse(link.token, Use(1101, "download", "/a.jpg"), true));
    EXPECT_TRUE(store.RecordUse(link.token, Use(1102, "zip"), true));
    // Used up: neither a download nor any other use.
    EXPECT_FALSE(store.RecordUse(link.token, Use(1103, "download", "/a.jpg"), true));
    EXPECT_FALSE(store.RecordUse(link.token, Use(1104, "open"), false));
    ShareLink found;
    ASSERT_TRUE(store.Find(link.token, found));
    // Two counted downloads plus one open make 3 uses. The refused calls at 1103 and 1104 left no
    // trace, so lastUse stays at 1102.
    EXPECT_EQ(found.downloads, 2);
    EXPECT_EQ(found.uses, 3);
    EXPECT_EQ(found.lastUse, 1102);
    EXPECT_EQ(found.StateAt(1200), SHARE_USED_UP);

    ShareLink other = Sample();
    // Without a download limit, the refusal at 5000 can only come from the expiry time.
    other.maxDownloads = 0;
    ASSERT_TRUE(store.Add(other));
    EXPECT_NE(other.token, link.token);
    EXPECT_FALSE(store.RecordUse(other.token, Use(5000, "open"), false));  // expired at 5000
    EXPECT_TRUE(store.Remove(other.token));
    EXPECT_FALSE(store.Remove(other.token));
    // 1200 lies before the expiry, so here the removal alone refuses the use.
    EXPECT_FALSE(store.RecordUse(other.token, Use(1200, "open"), false));
    EXPECT_FALSE(store.Modify(other));
    EXPECT_FALSE(store.RecordUse("AAAAAAAAAAAAAAAAAAAAAA", Use(1200, "open"), false));
    // Removed links are not listed but still found (their address answers 410).
    const std::string ann = "ann";
    // The one link listed is the used-up one: reaching the limit does not take a link off the
    // list, removal does.
    EXPECT_EQ(store.List(&ann).size(), 1U);
    ASSERT_TRUE(store.Find(other.token, found));
    EXPECT_TRUE(found.removed);
}

TEST(ShareLinks, TheAuditKeepsTheLastUses) {
    ShareLinks store("");
    ShareLink link = Sample();
    // Both limits are lifted, or the loop would fail early: uses 0 and 2 would spend the two
    // downloads and use 3 would be refused.
    link.maxDownloads = 0;
    link.expires = 0;
    ASSERT_TRUE(store.Add(link));
    const int total = static_cast<int>(ShareLinks::kMaxAuditEntries) + 5;
    for (int i = 0; i < total; ++i)
        ASSERT_TRUE(store.RecordUse(link.token, Use(2000 + i, "download", "/f"), i % 2 == 0));
    ShareLink found;
    ASSERT_TRUE(store.Find(link.token, found));
    EXPECT_EQ(found.uses, total);
    // Even values of i are counted, starting at 0, hence the rounding up: 7 uses would give 4
    // downloads. Both counters cover the whole run, while the audit holds only its newest entries.
    EXPECT_EQ(found.downloads, (total + 1) / 2);
    ASSERT_EQ(found.audit.size(), ShareLinks::kMaxAuditEntries);
    // Five uses more than the audit holds push out those at 2000 to 2004, oldest first.
    EXPECT_EQ(found.audit.front().time, 2005);
    EXPECT_EQ(found.audit.back().time, 2000 + total - 1);
}

TEST(ShareLinks, ANewProcessFindsLinksCountsAndAudit) {
    test::TempDir dir;
    const std::string file = dir.File(kShareLinksFile);
    std::string token;
    std::string removed;
    {
        ShareLinks store(file);
        ASSERT_TRUE(store.Load());  // no file yet: empty
        ShareLink link = Sample("ann", "/Ph\"otos/\xC3\xA9t\xC3\xA9");
        ASSERT_TRUE(store.Add(link));
        token = link.token;
        ShareLink gone = Sample("bob", "/x");
        ASSERT_TRUE(store.Add(gone));
        removed = gone.token;
        ASSERT_TRUE(store.Remove(removed));
        // Audit lines separate their fields with tabs, so a tab, backslash or newline inside a
        // path must be escaped to come back unchanged.
        ASSERT_TRUE(store.RecordUse(token, Use(1100, "download", "/a\tb\\c\nd.jpg"), true));
        ASSERT_TRUE(store.RecordUse(token, Use(1101, "upload", "/new.txt"), false));
        ASSERT_TRUE(store.SetSetting(SHARING_ADMINISTRATORS));
        // The process dies here: nothing more is written.
    }
    {
        // A crash in the middle of an audit line leaves it cut short.
        std::ofstream audit(file + ".audit", std::ios::app);
        // The text stops in the middle of the action and has no line end, so whatever is appended
        // next would run into it.
        audit << token << "\t3\t1102\t10.0.0.7\tdown";
    }
    ShareLinks store(file);
    ASSERT_TRUE(store.Load());
    ShareLink found;
    ASSERT_TRUE(store.Find(token, found));
    EXPECT_EQ(found.creator, "ann");
    EXPECT_EQ(found.path, "/Ph\"otos/\xC3\xA9t\xC3\xA9");
    EXPECT_TRUE(found.folder);
    EXPECT_EQ(found.mode, SHARE_MODE_READ_UPLOAD);
    EXPECT_EQ(found.password, "pbkdf2-sha256$1$00$00");
    EXPECT_EQ(found.expires, 5000);
    EXPECT_EQ(found.maxDownloads, 2);
    EXPECT_EQ(found.downloads, 1);
    EXPECT_EQ(found.uses, 2);  // the upload was not written with the links, only to the audit
    // 1101 and not 1102: the cut line adds neither a use, a time nor an audit entry.
    EXPECT_EQ(found.lastUse, 1101);
    ASSERT_EQ(found.audit.size(), 2U);
    EXPECT_EQ(found.audit[0].path, "/a\tb\\c\nd.jpg");
    EXPECT_EQ(found.audit[0].address, "10.0.0.7");
    EXPECT_EQ(found.audit[1].action, "upload");
    EXPECT_EQ(store.Setting(), SHARING_ADMINISTRATORS);
    // Removal survives the reload, so the token is still found and still refused.
    ASSERT_TRUE(store.Find(removed, found));
    EXPECT_TRUE(found.removed);
    // The next use is written over the cut line and read back whole.
    ASSERT_TRUE(store.RecordUse(token, Use(1103, "open"), false));
    // A third store reads the file afresh, which proves the new line on disk and not just in the
    // memory of the second.
    ShareLinks again(file);
    ASSERT_TRUE(again.Load());
    ASSERT_TRUE(again.Find(token, found));
    ASSERT_EQ(found.audit.size(), 3U);
    EXPECT_EQ(found.audit[2].action, "open");
    EXPECT_EQ(found.uses, 3);
}

TEST(ShareLinks, ModesByName) {
    for (const ShareMode mode : {SHARE_MODE_READ, SHARE_MODE_READ_UPLOAD, SHARE_MODE_UPLOAD_ONLY}) {
        // Parsed starts as SHARE_MODE_READ, so for that mode the comparison alone would prove
        // nothing; the returned true does.
        ShareMode parsed = SHARE_MODE_READ;
        ASSERT_TRUE(ParseShareMode(ShareModeName(mode), parsed));
        EXPECT_EQ(parsed, mode);
    }
    ShareMode parsed = SHARE_MODE_READ;
    EXPECT_FALSE(ParseShareMode("write", parsed));
    EXPECT_FALSE(ParseShareMode("", parsed));
}

}  // namespace
}  // namespace marlox
