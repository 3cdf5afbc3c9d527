// The check every write path makes: the If header and the locks, over a real folder mapped into
// a user's tree.
#include "web/dav/WriteCheck.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <string>
#include <vector>

#include "http/http_range.h"
#include "tests/support/TestSupport.h"
#include "users/VfsCursor.h"

namespace marlox {
namespace {

// Milliseconds. The clock is handed over as a plain function pointer, which can carry no state, so
// the time has to be a global; SetUp resets it for each fixture test.
int64_t g_now = 0;
int64_t TestClock() { return g_now; }

// Maps a temporary folder at /share and takes four locks in it: an exclusive one on f.txt, an
// exclusive one of infinite depth on d, and two shared ones on "my file.txt" for different
// principals. Locks are rooted at real paths, while the If header and the verdicts speak in URL
// paths, so the tests exercise the mapping between the two.
class WriteCheckTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_now = 1000;
        dir_.Write("f.txt", "hello");
        dir_.Write("d/x.txt", "x");
        dir_.Write("my file.txt", "spaced");
        ApplyRootRights(*root_);
        VfsNode* node = VfsCursor::AddPathMapping(*root_, "/share", nullptr, VFS_EXPLICIT);
        // The real path has to be set before /share is resolved below, since real_ is read from
        // that resolution.
        node->realPath = dir_.Path();
        VfsCursor cursor;
        std::string path = "/share";
        ASSERT_TRUE(cursor.Resolve(path, *root_, VfsCursor::OPEN_DECIDES));
        // Taken from the resolution and not from dir_, so that lock roots are spelled like the
        // real paths the checks get later. A difference in spelling would leave the locks
        // unmatched.
        real_ = cursor.effective.realPath;
        token_["f"] = Take(real_ + "/f.txt", true, false, "ann");
        token_["d"] = Take(real_ + "/d", true, true, "ann");
        // Two shared locks on one root are both granted. An exclusive one here would make the
        // second Take fail.
        token_["s1"] = Take(real_ + "/my file.txt", false, false, "ann");
        token_["s2"] = Take(real_ + "/my file.txt", false, false, "bob");
    }

    // Takes a lock for 60 seconds from g_now and returns the token, which is read from lock after
    // the store has granted it. EXPECT is used because ASSERT cannot stand in a function that
    // returns a value.
    std::string Take(const std::string& root, bool exclusive, bool infinite, const std::string& principal) {
        ActiveLock lock;
        lock.root = root;
        lock.principal = principal;
        lock.exclusive = exclusive;
        lock.infinite = infinite;
        lock.seconds = 60;
        EXPECT_EQ(store_.Lock(lock, g_now), LOCK_GRANTED);
        return lock.token;
    }

    // The tag comes from size, modification time and inode, so it differs between runs and cannot
    // be a literal in the table. FormatEntityTag fills the buffer and returns the length used.
    std::string EntityTag(const std::string& name) {
        struct stat st {};
        EXPECT_EQ(::stat(dir_.File(name).c_str(), &st), 0);
        char tag[kEntityTagSize];
        return std::string(tag, FormatEntityTag(static_cast<uint64_t>(st.st_size), st.st_mtim.tv_sec,
                                                st.st_mtim.tv_nsec, st.st_ino, tag));
    }

    // {f}, {d}, {s1}, {s2} in text become the tokens, {etag} the entity tag of f.txt.
    std::string Expand(std::string text) {
        for (const auto& [name, token] : token_) {
            const std::string key = "{" + name + "}";
            // The search starts over after each replacement, so it ends only because a token does
            // not contain its own placeholder.
            for (size_t at = text.find(key); at != std::string::npos; at = text.find(key))
                text.replace(at, key.size(), token);
        }
        // This is the tag of f.txt whichever item is checked, which is why the same condition
        // fails on other.txt. The file is looked at only when the placeholder occurs.
        const std::string key = "{etag}";
        for (size_t at = text.find(key); at != std::string::npos; at = text.find(key))
            text.replace(at, key.size(), EntityTag("f.txt"));
        return text;
    }

    test::TempDir dir_;
    std::shared_ptr<VfsNode> root_ = std::make_shared<VfsNode>();
    std::string real_;
    LockStore store_;
    std::map<std::string, std::string> token_;
};

struct CheckCase {
    const char* ifHeader;  // null: no If header
    const char* principal;
    const char* requestPath;  // the request's URL path, and the item checked unless item is set
    const char* item;         // below /share; null: the request path
    // WRITE_TREE also takes in locks rooted below the item, as when the whole share is removed.
    WriteScope scope;
    // 0 lets the write go ahead; other values are the HTTP status to answer with.
    int status;
    // URL paths of the locks in the way, in the order reported. Filled for 423 and empty for the
    // other statuses.
    std::vector<std::string> hrefs;
};

// A header that does not parse gives 400, one whose conditions do not hold gives 412, and a lock
// whose token its own principal did not submit gives 423. "([{etag}])" on f.txt holds but submits
// no token, hence 423; the token of d on f.txt already fails the condition, hence 412.
TEST_F(WriteCheckTest, TheIfHeaderAndTheLocksDecide) {
    // When the share is removed with the token of d, the lock on d is satisfied and those on the
    // two files remain. The two shared locks on "my file.txt" yield one href.
    const CheckCase cases[] = {
        // Nothing locked where the write goes.
        {nullptr, "ann", "/share/other.txt", nullptr, WRITE_CONTENT, 0, {}},
        {nullptr, "ann", "/share/other.txt", nullptr, WRITE_MEMBER, 0, {}},
        // A locked file: its token, from its owner.
        {nullptr, "ann", "/share/f.txt", nullptr, WRITE_CONTENT, 423, {"/share/f.txt"}},
        {"(<{f}>)", "ann", "/share/f.txt", nullptr, WRITE_CONTENT, 0, {}},
        {"(<{f}>)", "bob", "/share/f.txt", nullptr, WRITE_CONTENT, 423, {"/share/f.txt"}},
        {"(<{d}>)", "ann", "/share/f.txt", nullptr, WRITE_CONTENT, 412, {}},
        // Conditions on the entity tag.
        {"(<{f}> [{etag}])", "ann", "/share/f.txt", nullptr, WRITE_CONTENT, 0, {}},
        {"(<{f}> [\"other\"])", "ann", "/share/f.txt", nullptr, WRITE_CONTENT, 412, {}},
        {"([{etag}])", "ann", "/share/f.txt", nullptr, WRITE_CONTENT, 423, {"/share/f.txt"}},
        {"([{etag}])", "ann", "/share/other.txt", nullptr, WRITE_CONTENT, 412, {}},
        {"(Not [{etag}])", "ann", "/share/other.txt", nullptr, WRITE_MEMBER, 0, {}},
        // The If header holds by another list, but no token of the lock was submitted.
        {"(<opaquelocktoken:none>) (Not <DAV:no-lock>)",
         "ann",
         "/share/f.txt",
         nullptr,
         WRITE_CONTENT,
         423,
         {"/share/f.txt"}},
        {"(<{f}>) (Not <DAV:no-lock>)", "ann", "/share/f.txt", nullptr, WRITE_CONTENT, 0, {}},
        // A token of an unlocked resource: the condition fails.
        {"(<{f}>)", "ann", "/share/other.txt", nullptr, WRITE_CONTENT, 412, {}},
        // Tagged lists: a URL of this server, of another, a path.
        {"<http://host:3334/share/f.txt> (<{f}>)", "ann", "/share/f.txt", nullptr, WRITE_CONTENT, 0, {}},
        {"<http://elsewhere/share/f.txt> (<{f}>)", "ann", "/share/f.txt", nullptr, WRITE_CONTENT, 412, {}},
        {"</share/d> (<{d}>)", "ann", "/share/d/x.txt", nullptr, WRITE_CONTENT, 0, {}},
        {"</share/d/x.txt> (<{d}>)", "ann", "/share/d/x.txt", nullptr, WRITE_CONTENT, 0, {}},
        {"</share/f.txt> (<{f}>)", "ann", "/share/d/x.txt", nullptr, WRITE_CONTENT, 423, {"/share/d"}},
        // A lock with depth infinity reaches below; its root is named.
        {nullptr, "ann", "/share/d/new.txt", nullptr, WRITE_MEMBER, 423, {"/share/d"}},
        {nullptr, "ann", "/share/d", nullptr, WRITE_TREE, 423, {"/share/d"}},
        // Removing the whole share: every locked root below, once, with its URL.
        {"(<{d}>)", "ann", "/share/f.txt", "", WRITE_TREE, 412, {}},
        {"(<{d}>)", "ann", "/share/d", "", WRITE_TREE, 423, {"/share/f.txt", "/share/my file.txt"}},
        // Shared locks: either owner's own token.
        {"(<{s2}>)", "bob", "/share/my file.txt", nullptr, WRITE_CONTENT, 0, {}},
        {"(<{s2}>)", "ann", "/share/my file.txt", nullptr, WRITE_CONTENT, 423, {"/share/my file.txt"}},
        // Not of the grammar.
        {"(<{f}>", "ann", "/share/f.txt", nullptr, WRITE_CONTENT, 400, {}},
        {"", "ann", "/share/other.txt", nullptr, WRITE_CONTENT, 400, {}},
    };
    for (const CheckCase& c : cases) {
        const std::string ifHeader = c.ifHeader != nullptr ? Expand(c.ifHeader) : std::string();
        // An absent and an empty header both arrive as an empty string, so the flag tells them
        // apart: absent means no conditions, while empty is refused with 400. The host given here
        // is the one that tagged URLs are compared with.
        WriteCheck check(ifHeader, c.ifHeader != nullptr, c.principal, "host:3334", c.requestPath, root_, store_,
                         &TestClock);
        // The item can differ from the request path: an empty item is /share itself, while
        // untagged conditions still apply to the request path.
        const std::string item = c.item != nullptr ? std::string("/share") + c.item : std::string(c.requestPath);
        std::string resolved = item;
        VfsCursor cursor;
        // Paths without a file behind them, such as /share/d/new.txt, must resolve as well,
        // because a write that creates something needs its real path for the lock lookup.
        ASSERT_TRUE(cursor.Resolve(resolved, *root_, VfsCursor::OPEN_DECIDES)) << item;
        const LockVerdict verdict = check.MayWrite(item, cursor.effective.realPath, c.scope);
        EXPECT_EQ(verdict.status, c.status) << ifHeader << " on " << item << " by " << c.principal;
        EXPECT_EQ(verdict.hrefs, c.hrefs) << ifHeader << " on " << item << " by " << c.principal;
    }
}

TEST_F(WriteCheckTest, LocksEndWithTheirTime) {
    // One check is used before and after the time moves, so it has to read the clock in MayWrite
    // and not keep the time of its construction.
    WriteCheck check("", false, "bob", "host", "/share/f.txt", root_, store_, &TestClock);
    EXPECT_EQ(check.MayWrite("/share/f.txt", real_ + "/f.txt", WRITE_CONTENT).status, 423);
    // The lock was taken at 1000 for 60 seconds and ends at 61000, exactly the time set here: the
    // last instant no longer belongs to the lock.
    g_now += 60 * 1000;
    EXPECT_EQ(check.MayWrite("/share/f.txt", real_ + "/f.txt", WRITE_CONTENT).status, 0);
}

TEST(WriteCheckAnswer, NamesTheLockedRootsEncoded) {
    LockVerdict verdict;
    verdict.status = 423;
    // Percent-encoding also takes care of the XML: & becomes %26 and < becomes %3C, so no markup
    // characters remain in the hrefs. The slashes stay.
    verdict.hrefs = {"/share/my file.txt", "/a&b/<c>"};
    EXPECT_EQ(LockRefusalBody(verdict),
              "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<D:error xmlns:D=\"DAV:\"><D:lock-token-submitted>"
              "<D:href>/share/my%20file.txt</D:href><D:href>/a%26b/%3Cc%3E</D:href>"
              "</D:lock-token-submitted></D:error>\n");
}

// Finds the URL of a locked root from one item whose URL and real path are both known. A root
// above the item drops trailing elements from the URL: /srv/a/b/c/d lies two below /srv/a/b, so
// /docs/b/c/d becomes /docs/b. A root below the item appends the remainder, and an unrelated root
// gives the item's own URL.
TEST(WriteCheckAnswer, RootsMapIntoTheItemsTree) {
    struct Case {
        const char* root;
        const char* itemPath;
        const char* itemReal;
        const char* href;
    };
    // The rows with "/docs/" and "/" guard against a doubled slash when the remainder is appended.
    // The root "/" must count as lying above every real path: /a/b is two below it, so /m/a/b
    // becomes /m.
    const Case cases[] = {
        {"/srv/a/b", "/docs/b/c/d", "/srv/a/b/c/d", "/docs/b"},
        {"/srv/a", "/docs", "/srv/a", "/docs"},
        {"/srv/a/b/c", "/docs/", "/srv/a", "/docs/b/c"},
        {"/srv/a/b", "/", "/srv/a", "/b"},
        {"/srv", "/x/y", "/srv/y", "/x"},
        {"/", "/m/a/b", "/a/b", "/m"},
        {"/other", "/docs/f", "/srv/f", "/docs/f"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(HrefOfRoot(c.root, c.itemPath, c.itemReal), c.href) << c.root << " from " << c.itemPath;
}

}  // namespace
}  // namespace marlox
