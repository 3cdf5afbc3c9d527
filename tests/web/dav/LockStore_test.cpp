/*
 * Checks a store of WebDAV locks, from granting and expiry to the question of which tokens a write
 * still needs. Lock fills in the token and the expiry of the lock it is given; Refresh, Unlock and
 * MissingTokens then work with that token, a path and a principal. The caller passes the time in
 * milliseconds while lock times are in seconds, so the tests move the clock without waiting. A
 * lock of depth infinity reaches everything below its root, one of depth 0 does not.
 */
#include "web/dav/LockStore.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

namespace marlox {
namespace {

// A lock as it is asked for: token and expiry are left for Lock to fill in. The default of 100
// seconds is 100000 on the store's clock.
ActiveLock Asked(const std::string& root, bool exclusive, bool infinite, const std::string& principal = "ann",
                 int64_t seconds = 100) {
    ActiveLock lock;
    lock.root = root;
    lock.rootHref = root;
    lock.principal = principal;
    lock.exclusive = exclusive;
    lock.infinite = infinite;
    lock.seconds = seconds;
    return lock;
}

// Works on its own copy of the lock, so the token that Lock writes is returned. EXPECT is used
// because ASSERT needs a function without a result.
std::string Take(LockStore& store, ActiveLock lock, int64_t now = 0) {
    EXPECT_EQ(store.Lock(lock, now), LOCK_GRANTED) << lock.root;
    return lock.token;
}

// "opaquelocktoken:" and a version 4 UUID in lower-case hexadecimal: 8-4-4-4-12 digits, "4" first
// in the third group, 8, 9, a or b first in the fourth.
bool IsVersion4Token(const std::string& token) {
    const std::string prefix = "opaquelocktoken:";
    // The length check makes sure that the fixed positions used below exist.
    if (token.compare(0, prefix.size(), prefix) != 0 || token.size() != prefix.size() + 36)
        return false;
    const std::string uuid = token.substr(prefix.size());
    for (size_t i = 0; i < uuid.size(); ++i) {
        // Groups of 8, 4, 4, 4 and 12 digits put the dashes at 8, 13, 18 and 23. The third group
        // then starts at 14 and the fourth at 19, the two places checked last.
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        const char c = uuid[i];
        if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    }
    return uuid[14] == '4' && std::string("89ab").find(uuid[19]) != std::string::npos;
}

TEST(LockStore, TokensAreRandomVersion4Uuids) {
    // The helper is tried first: if it accepted a first digit of 1 in the third group or c in the
    // fourth, the loop below would prove little.
    EXPECT_FALSE(IsVersion4Token("opaquelocktoken:00000000-0000-1000-8000-000000000000"));
    EXPECT_FALSE(IsVersion4Token("opaquelocktoken:00000000-0000-4000-c000-000000000000"));
    EXPECT_TRUE(IsVersion4Token("opaquelocktoken:00000000-0000-4000-b000-000000000000"));
    std::set<std::string> seen;
    for (int i = 0; i < 1000; ++i) {
        const std::string token = NewLockToken();
        ASSERT_TRUE(IsVersion4Token(token)) << token;
        seen.insert(token);
    }
    // A repeated token would make the set smaller than the number of rounds.
    EXPECT_EQ(seen.size(), 1000U);
}

// The dot is a mark only as a whole element, so "/a/.b" stays as it is. The top folder keeps its
// slash and does not become an empty path.
TEST(LockStore, FolderMarksAreDropped) {
    EXPECT_EQ(WithoutFolderMark("/a/b/."), "/a/b");
    EXPECT_EQ(WithoutFolderMark("/a/b/"), "/a/b");
    EXPECT_EQ(WithoutFolderMark("/a/b/./"), "/a/b");
    EXPECT_EQ(WithoutFolderMark("/a/b.txt"), "/a/b.txt");
    EXPECT_EQ(WithoutFolderMark("/a/.b"), "/a/.b");
    EXPECT_EQ(WithoutFolderMark("/."), "/");
    EXPECT_EQ(WithoutFolderMark("/"), "/");
}

// The first path is the one asked about, the second the root. "/ab" begins with "/a" as text but
// is not below it, and the top is the one root that itself ends in a slash.
TEST(LockStore, PathWithinTakesWholeElements) {
    EXPECT_TRUE(PathWithin("/a", "/a"));
    EXPECT_TRUE(PathWithin("/a/b", "/a"));
    EXPECT_FALSE(PathWithin("/ab", "/a"));
    EXPECT_FALSE(PathWithin("/a", "/a/b"));
    EXPECT_TRUE(PathWithin("/a", "/"));
    EXPECT_TRUE(PathWithin("/", "/"));
}

// A lock already held, a second one asked for, and whether they conflict. Both carry their own
// depth, because the reach of either can cause the conflict.
struct ConflictCase {
    const char* heldRoot;
    bool heldExclusive;
    bool heldInfinite;
    const char* newRoot;
    bool newExclusive;
    bool newInfinite;
    bool conflict;
};

TEST(LockStore, LocksConflictWhereTheirReachMeetsAndOneIsExclusive) {
    // Two questions decide a case: does one lock reach the root of the other, and is at least one
    // of them exclusive? An exclusive "/s" of depth 0 does not meet "/s/d/f"; with depth infinity
    // it does, and the two conflict.
    const ConflictCase cases[] = {
        // The same resource.
        {"/s/f", true, false, "/s/f", true, false, true},
        {"/s/f", true, false, "/s/f", false, false, true},
        {"/s/f", false, false, "/s/f", true, false, true},
        {"/s/f", false, false, "/s/f", false, false, false},
        // A folder above, by its depth.
        {"/s", true, true, "/s/d/f", true, false, true},
        {"/s", true, false, "/s/d/f", true, false, false},
        {"/s", false, true, "/s/d/f", false, true, false},
        {"/s", false, true, "/s/d/f", true, false, true},
        // Something below the new lock, by the new lock's depth.
        {"/s/d/f", true, false, "/s", true, true, true},
        {"/s/d/f", true, false, "/s", true, false, false},
        {"/s/d/f", false, false, "/s", false, true, false},
        // Neighbours whose names share a beginning.
        {"/s/ab", true, true, "/s/a", true, true, false},
        {"/s/a", true, true, "/s/ab", true, true, false},
        // The top.
        {"/", true, true, "/x", false, false, true},
        {"/x", false, false, "/", true, true, true},
    };
    for (const ConflictCase& c : cases) {
        LockStore store;
        Take(store, Asked(c.heldRoot, c.heldExclusive, c.heldInfinite));
        ActiveLock asked = Asked(c.newRoot, c.newExclusive, c.newInfinite, "bob");
        std::string inTheWay;
        // On a conflict the last argument receives the root of the held lock, not the path asked
        // for: "/s" when "/s/d/f" is refused.
        const LockOutcome outcome = store.Lock(asked, 0, &inTheWay);
        EXPECT_EQ(outcome, c.conflict ? LOCK_CONFLICT : LOCK_GRANTED)
            << c.heldRoot << " then " << c.newRoot << (c.newExclusive ? " exclusive" : " shared");
        if (c.conflict)
            EXPECT_EQ(inTheWay, c.heldRoot);
        else
            EXPECT_FALSE(asked.token.empty());
    }
}

TEST(LockStore, ExpiresByTheGivenClockAndRefreshExtends) {
    LockStore store;
    ActiveLock lock = Asked("/s/f", true, false, "ann", 10);
    ASSERT_EQ(store.Lock(lock, 5000), LOCK_GRANTED);
    // 10 seconds are 10000 ms, counted from the time of the call: 5000 + 10000 = 15000.
    EXPECT_EQ(lock.expires, 15000);
    EXPECT_EQ(lock.SecondsLeft(5000), 10);
    // 999 ms are left and are rounded up, so a lock that is still held does not show 0 seconds.
    EXPECT_EQ(lock.SecondsLeft(14001), 1);
    std::vector<ActiveLock> covering;
    store.Covering("/s/f", 14999, covering);
    ASSERT_EQ(covering.size(), 1U);
    ActiveLock other = Asked("/s/f", true, false, "bob");
    EXPECT_EQ(store.Lock(other, 14999), LOCK_CONFLICT);

    // A refresh at 14 s runs for its own seconds from then.
    ActiveLock refreshed;
    ASSERT_EQ(store.Refresh(lock.token, "/s/f", "ann", 20, 14000, refreshed), LOCK_GRANTED);
    // 14000 + 20000: the new time replaces the second that was left and is not added to it.
    EXPECT_EQ(refreshed.expires, 34000);
    EXPECT_EQ(refreshed.seconds, 20);
    store.Covering("/s/f", 33999, covering);
    EXPECT_EQ(covering.size(), 1U);
    // The expiry time itself no longer belongs to the lock; one millisecond earlier it still
    // covered the file.
    store.Covering("/s/f", 34000, covering);
    EXPECT_TRUE(covering.empty());
    // Empty is given no time, so the expired lock must really have been removed by now, not just
    // passed over.
    EXPECT_TRUE(store.Empty());
    // An expired token gets the same answer as an unknown one, so the client has to lock again.
    EXPECT_EQ(store.Refresh(lock.token, "/s/f", "ann", 20, 34000, refreshed), LOCK_NOT_FOUND);
    EXPECT_EQ(store.Lock(other, 34000), LOCK_GRANTED);
}

TEST(LockStore, TimeIsClampedToTheServersRange) {
    LockStore store;
    const int64_t asked[] = {0, -5, 1, kMaxLockSeconds, kMaxLockSeconds + 1, INT32_MAX};
    // Pairs with asked by index: values below 1 become 1, values above kMaxLockSeconds become
    // kMaxLockSeconds.
    const int64_t granted[] = {1, 1, 1, kMaxLockSeconds, kMaxLockSeconds, kMaxLockSeconds};
    for (size_t i = 0; i < std::size(asked); ++i) {
        // Each round needs a path of its own, since the exclusive locks of earlier rounds are
        // still held at time 0.
        ActiveLock lock = Asked("/s/" + std::to_string(i), true, false, "ann", asked[i]);
        ASSERT_EQ(store.Lock(lock, 0), LOCK_GRANTED);
        EXPECT_EQ(lock.seconds, granted[i]) << asked[i];
        ActiveLock refreshed;
        ASSERT_EQ(store.Refresh(lock.token, lock.root, "ann", asked[i], 0, refreshed), LOCK_GRANTED);
        EXPECT_EQ(refreshed.seconds, granted[i]) << asked[i];
    }
}

TEST(LockStore, RefreshAndUnlockNeedTheOwnerAndAResourceTheLockReaches) {
    LockStore store;
    const std::string deep = Take(store, Asked("/s/d", true, true));
    const std::string flat = Take(store, Asked("/s/f", true, false));
    ActiveLock out;
    EXPECT_EQ(store.Refresh(deep, "/s/d/x/y", "ann", 50, 0, out), LOCK_GRANTED);
    // Refreshed through a path below it, the lock comes back with its own root.
    EXPECT_EQ(out.root, "/s/d");
    EXPECT_EQ(store.Refresh(flat, "/s/f/x", "ann", 50, 0, out), LOCK_NOT_FOUND);
    EXPECT_EQ(store.Refresh(deep, "/s/dx", "ann", 50, 0, out), LOCK_NOT_FOUND);
    EXPECT_EQ(store.Refresh("opaquelocktoken:none", "/s/d", "ann", 50, 0, out), LOCK_NOT_FOUND);
    // The path is within reach here, so the principal alone is wrong, and the answer differs from
    // the one for an unknown token.
    EXPECT_EQ(store.Refresh(deep, "/s/d", "bob", 50, 0, out), LOCK_NOT_OWNER);
    EXPECT_EQ(store.Unlock(deep, "/s/d", "bob", 0), LOCK_NOT_OWNER);
    EXPECT_EQ(store.Unlock(flat, "/s/d", "ann", 0), LOCK_NOT_FOUND);
    // Unlocking through a member releases the whole lock, as the next call on its root shows.
    EXPECT_EQ(store.Unlock(deep, "/s/d/x", "ann", 0), LOCK_GRANTED);
    EXPECT_EQ(store.Unlock(deep, "/s/d", "ann", 0), LOCK_NOT_FOUND);
    EXPECT_EQ(store.Count(0), 1U);
}

// A write, the tokens sent with it, and the roots of the locks that still need one. Names are used
// for the tokens because these are random and known only once the locks are taken.
struct MissingCase {
    const char* path;
    WriteScope scope;
    const char* principal;
    std::vector<std::string> submitted;  // names of tokens: "file", "deep", "folder", "ann", "bob"
    std::vector<std::string> missing;
};

TEST(LockStore, AWriteNeedsATokenForEveryLockedResourceItChanges) {
    LockStore store;
    std::map<std::string, std::string> token;
    token["file"] = Take(store, Asked("/s/file", true, false));      // ann, the file alone
    token["deep"] = Take(store, Asked("/s/deep", true, true));       // ann, a folder and below
    token["folder"] = Take(store, Asked("/s/folder", true, false));  // ann, a folder's membership
    token["ann"] = Take(store, Asked("/s/shared", false, false, "ann"));
    token["bob"] = Take(store, Asked("/s/shared", false, false, "bob"));
    token["inner"] = Take(store, Asked("/s/tree/a/b", true, false));  // ann, deep in a free folder
    // WRITE_CONTENT asks about locks that reach the path itself, WRITE_MEMBER also about the
    // folder directly above it, WRITE_TREE also about locks below it. With "/s/folder" locked at
    // depth 0, the content of x needs no token but its membership does, and y one level deeper is
    // free again. A token helps only the principal who owns the lock. One token is enough for a
    // root with several shared locks, and without one that root is listed once.
    const MissingCase cases[] = {
        // No lock on the way.
        {"/s/other", WRITE_CONTENT, "ann", {}, {}},
        {"/s/other", WRITE_TREE, "ann", {}, {}},
        {"/s/filex", WRITE_CONTENT, "ann", {}, {}},
        // The file's own lock.
        {"/s/file", WRITE_CONTENT, "ann", {}, {"/s/file"}},
        {"/s/file", WRITE_CONTENT, "ann", {"file"}, {}},
        {"/s/file", WRITE_CONTENT, "ann", {"deep"}, {"/s/file"}},
        {"/s/file", WRITE_CONTENT, "bob", {"file"}, {"/s/file"}},  // not bob's token
        // Depth infinity reaches below; its token serves for everything below.
        {"/s/deep/a/b", WRITE_CONTENT, "ann", {}, {"/s/deep"}},
        {"/s/deep/a/b", WRITE_MEMBER, "ann", {"deep"}, {}},
        {"/s/deep", WRITE_TREE, "ann", {"deep"}, {}},
        {"/s/deep/", WRITE_TREE, "ann", {}, {"/s/deep"}},
        // Depth 0 on a folder: its membership, not its members' content.
        {"/s/folder/x", WRITE_CONTENT, "ann", {}, {}},
        {"/s/folder/x", WRITE_MEMBER, "ann", {}, {"/s/folder"}},
        {"/s/folder/x", WRITE_TREE, "ann", {"folder"}, {}},
        {"/s/folder/x/y", WRITE_MEMBER, "ann", {}, {}},
        // Shared locks: any one of them, by its own principal.
        {"/s/shared", WRITE_CONTENT, "ann", {"ann"}, {}},
        {"/s/shared", WRITE_CONTENT, "bob", {"bob"}, {}},
        {"/s/shared", WRITE_CONTENT, "bob", {"ann"}, {"/s/shared"}},
        {"/s/shared", WRITE_CONTENT, "carol", {}, {"/s/shared"}},
        // Removing a tree: every lock below, each once.
        {"/s/tree", WRITE_TREE, "ann", {}, {"/s/tree/a/b"}},
        {"/s/tree", WRITE_TREE, "ann", {"inner"}, {}},
        {"/s", WRITE_TREE, "ann", {"file", "deep"}, {"/s/folder", "/s/shared", "/s/tree/a/b"}},
        {"/s", WRITE_CONTENT, "ann", {}, {}},
        // A new member of the top folder.
        {"/s", WRITE_MEMBER, "ann", {}, {}},
    };
    for (const MissingCase& c : cases) {
        std::vector<std::string> submitted;
        for (const std::string& name : c.submitted)
            submitted.push_back(token[name]);
        // The vectors are compared as they are, so the order of the roots counts as well as their
        // number.
        EXPECT_EQ(store.MissingTokens(c.path, c.scope, c.principal, submitted, 0), c.missing)
            << c.path << " scope " << int(c.scope) << " by " << c.principal;
    }
}

TEST(LockStore, ReleaseTreeTakesTheRootAndBelowOnly) {
    LockStore store;
    Take(store, Asked("/s/d", false, false, "ann"));
    Take(store, Asked("/s/d/", false, false, "bob"));  // a folder's path may end with "/"
    Take(store, Asked("/s/d/x", true, false));
    Take(store, Asked("/s/d/x/y", true, false));
    const std::string sibling = Take(store, Asked("/s/dx", true, false));
    const std::string parent = Take(store, Asked("/s", false, false));
    store.ReleaseTree("/s/d", 0);
    // Six locks were taken and four of them are at or below "/s/d", among them the one written
    // with a final slash. The neighbour "/s/dx" and the parent "/s" remain.
    EXPECT_EQ(store.Count(0), 2U);
    std::vector<ActiveLock> covering;
    store.Covering("/s/dx", 0, covering);
    // The lock on "/s" has depth 0, so it does not cover "/s/dx" and the neighbour's lock is alone
    // in the answer.
    ASSERT_EQ(covering.size(), 1U);
    EXPECT_EQ(covering[0].token, sibling);
    store.Covering("/s", 0, covering);
    ASSERT_EQ(covering.size(), 1U);
    EXPECT_EQ(covering[0].token, parent);
    store.ReleaseTree("/", 0);
    EXPECT_TRUE(store.Empty());
}

TEST(LockStore, CoveringListsTheNearestRootFirst) {
    LockStore store;
    // The locks are shared so that they may overlap. The outermost is taken first, so the order
    // expected below is not the order of locking.
    Take(store, Asked("/s", false, true));
    Take(store, Asked("/s/a", false, true, "bob"));
    Take(store, Asked("/s/a/b", false, false));
    Take(store, Asked("/s/a/b/c", false, false));  // below: not covering
    Take(store, Asked("/s/x", false, true));       // a neighbour
    std::vector<ActiveLock> covering;
    store.Covering("/s/a/b", 0, covering);
    ASSERT_EQ(covering.size(), 3U);
    EXPECT_EQ(covering[0].root, "/s/a/b");
    EXPECT_EQ(covering[1].root, "/s/a");
    EXPECT_EQ(covering[2].root, "/s");
}

TEST(LockStore, RefusesBeyondItsSize) {
    // Two locks are the limit here. The third is on a path of its own, so its refusal comes from
    // the size and not from a conflict.
    LockStore store(2);
    Take(store, Asked("/a", true, false));
    // One second, so this lock ends at 1000, the time of the last call, while the one on "/a" runs
    // to 100000.
    Take(store, Asked("/b", true, false, "ann", 1));
    ActiveLock third = Asked("/c", true, false);
    EXPECT_EQ(store.Lock(third, 0), LOCK_FULL);
    // An expired lock makes room.
    EXPECT_EQ(store.Lock(third, 1000), LOCK_GRANTED);
}

TEST(LockStore, WorkersLockAndUnlockAtOnce) {
    LockStore store;
    // Four threads, as the engine's workers: each takes and releases locks on its own files and
    // on one file they all want, and checks writes meanwhile.
    std::atomic<int> contested{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // The thread number is copied because the loop goes on changing it. What is captured by
        // reference outlives the threads, as they are joined before the test ends.
        threads.emplace_back([&, t] {
            const std::string principal = "user" + std::to_string(t);
            for (int i = 0; i < 500; ++i) {
                // Seven paths are used in turn. The lock is released at the end of its round and
                // no other thread uses this folder, so it is granted each time.
                ActiveLock own = Asked("/s/" + principal + "/" + std::to_string(i % 7), true, false, principal);
                // The round number serves as the time. It stays below 500 ms against locks of 100
                // seconds, so none expires although the threads are at different rounds.
                ASSERT_EQ(store.Lock(own, i), LOCK_GRANTED);
                ActiveLock shared = Asked("/s/common", true, false, principal);
                // A refusal is normal here, as another thread may hold the file. The checks inside
                // run only for the thread that holds it.
                if (store.Lock(shared, i) == LOCK_GRANTED) {
                    contested.fetch_add(1);
                    EXPECT_TRUE(store.MissingTokens("/s/common", WRITE_CONTENT, principal, {shared.token}, i).empty());
                    EXPECT_EQ(store.Unlock(shared.token, "/s/common", principal, i), LOCK_GRANTED);
                }
                // The thread's own lock lies below this folder and no token is sent, so at least
                // that root must be missing.
                EXPECT_FALSE(store.MissingTokens("/s/" + principal, WRITE_TREE, principal, {}, i).empty());
                EXPECT_EQ(store.Unlock(own.token, own.root, principal, i), LOCK_GRANTED);
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    // Without a single grant the checks on the common file would have been skipped unnoticed.
    EXPECT_GT(contested.load(), 0);
    EXPECT_TRUE(store.Empty());
    EXPECT_EQ(store.Count(1000), 0U);
}

}  // namespace
}  // namespace marlox
