#pragma once
// LockStore: the WebDAV write locks the server holds, in memory (a restart releases them).
//
// A lock is taken on a resource named by its real path (the same file is reached by every user
// whose tree maps it, under whatever URL; WithoutFolderMark's form), with a scope (exclusive or shared) and a
// depth (0: the resource itself; infinity: a folder and everything below it), for a number of seconds; it is known by
// its token ("opaquelocktoken:" and a random UUID). Two locks conflict when some resource is in the reach of both (the
// same root, or one root below the other whose lock has depth infinity) and either is exclusive. A lock belongs to the
// principal that took it: only that principal refreshes, releases or writes with it (a token submitted by anyone else
// counts for nothing).
//
// A write needs a submitted token for each locked resource it changes (MissingTokens): the
// resource itself (its content or properties), its folder too when a member is added or removed
// (a lock of any depth on a folder guards its membership), and for the removal of a folder
// everything locked below it. For a resource with several shared locks one of them is enough.
//
// Time: every call takes now, in milliseconds of one monotonic clock that the caller chooses
// (the server gives the engine's clock, tests their own); a lock whose time is over is removed
// by the first call that sees it. The store has no thread of its own.
//
// Threads: every member may be called from any thread; one mutex guards the store. Empty()
// is one atomic load, so a write with no lock anywhere costs no lock of the mutex.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace marlox {

// The longest and the default time a lock is granted for: a client asking for more (or for
// "Infinite") gets this, and refreshes (Office and Windows refresh well before the end). A lock
// left by a client that went away then frees itself within the hour.
constexpr int64_t kMaxLockSeconds = 3600;
// Locks held at once, all principals together: a client taking lock after lock gets 503
// beyond this instead of growing the server's memory.
constexpr size_t kMaxLocks = 10000;

struct ActiveLock {
    std::string token;      // "opaquelocktoken:" + UUID
    std::string root;       // the locked resource's real path
    std::string rootHref;   // its URL path, as the principal that took the lock named it
    std::string owner;      // the owner element of the request, as sent (XML); may be empty
    std::string principal;  // who took it: the user's name, empty for the guest
    bool exclusive = true;
    bool infinite = false;  // depth infinity
    int64_t seconds = 0;    // the time granted at the last lock or refresh
    int64_t expires = 0;    // when it ends, on the store's clock (ms)

    // Whole seconds left at now (at least 1 while the lock lives).
    int64_t SecondsLeft(int64_t now) const;
};

enum LockOutcome : uint8_t {
    LOCK_GRANTED = 0,
    LOCK_CONFLICT,   // another lock reaches the same resource
    LOCK_FULL,       // kMaxLocks held
    LOCK_NO_RANDOM,  // no token could be drawn
    LOCK_NOT_FOUND,  // refresh, unlock: no lock of that token reaches the resource
    LOCK_NOT_OWNER,  // refresh, unlock: the lock is another principal's
};

// What a write changes, for MissingTokens.
enum WriteScope : uint8_t {
    // The resource's content or properties (PUT over a file, PROPPATCH).
    WRITE_CONTENT = 0,
    // A new member of a folder (a new file or folder, a copy or move onto a free name): the
    // resource and its folder.
    WRITE_MEMBER,
    // The resource and everything below it go away or are replaced (DELETE, MOVE's source, a
    // MOVE or COPY onto an existing item): the resource, its folder and every lock below it.
    WRITE_TREE,
};

class LockStore {
public:
    explicit LockStore(size_t maxLocks = kMaxLocks) : maxLocks_(maxLocks) {}
    LockStore(const LockStore&) = delete;
    LockStore& operator=(const LockStore&) = delete;

    // Takes a new lock: lock's root, rootHref, owner, principal, exclusive, infinite and
    // seconds (clamped to 1..kMaxLockSeconds) as asked; its token and expires are set when
    // granted. On conflict, conflictRoot (when given) names the root of a lock in the way.
    LockOutcome Lock(ActiveLock& lock, int64_t now, std::string* conflictRoot = nullptr);

    // Refreshes the lock of token that reaches path (its root or, with depth infinity, below):
    // it runs for seconds (clamped) from now. lock receives a copy.
    LockOutcome Refresh(std::string_view token, std::string_view path, std::string_view principal, int64_t seconds,
                        int64_t now, ActiveLock& lock);

    // Releases the lock of token that reaches path.
    LockOutcome Unlock(std::string_view token, std::string_view path, std::string_view principal, int64_t now);

    // Copies of the locks that reach path: on it, or with depth infinity on a folder above it;
    // the nearest root first.
    void Covering(std::string_view path, int64_t now, std::vector<ActiveLock>& locks);

    // The roots (real paths) of the resources that the write at path in scope changes and that
    // are locked with no token among submitted that principal holds; empty when the write may go
    // ahead as far as locks go.
    std::vector<std::string> MissingTokens(std::string_view path, WriteScope scope, std::string_view principal,
                                           const std::vector<std::string>& submitted, int64_t now);

    // Removes every lock whose root is path or below it (the resource was deleted or moved away).
    void ReleaseTree(std::string_view path, int64_t now);

    // True when no lock is held (expired ones may still count until a call sees them).
    bool Empty() const { return count_.load(std::memory_order_acquire) == 0; }
    size_t Count(int64_t now);

private:
    using Roots = std::map<std::string, std::vector<ActiveLock>, std::less<>>;

    void expire(int64_t now);
    void remove(Roots::iterator root, size_t index);
    // Appends the locks reaching path (nearest first) as pointers into roots_.
    void reaching(std::string_view path, std::vector<const ActiveLock*>& out) const;
    // The root entries strictly below path.
    std::pair<Roots::iterator, Roots::iterator> below(std::string_view path);
    ActiveLock* find(std::string_view token, std::string_view path, Roots::iterator& root, size_t& index);

    std::mutex mutex_;
    Roots roots_;                                          // root path -> its locks
    std::unordered_map<std::string, std::string> rootOf_;  // token -> root path
    std::set<std::pair<int64_t, std::string>> expiry_;     // (expires, token)
    std::atomic<size_t> count_{0};
    size_t maxLocks_;
};

// A new lock token: "opaquelocktoken:" and a version 4 UUID from the system's random source;
// empty when none could be drawn.
std::string NewLockToken();

// path without what marks it as a folder: trailing "/" and "/." ("/a/b/." and "/a/b/" -> "/a/b";
// "/" stays). Paths are compared, and the store keys them, in this form.
std::string_view WithoutFolderMark(std::string_view path);

// Whether path is ancestor itself or below it ("/a" holds "/a/b", not "/ab"); "/" holds
// everything.
bool PathWithin(std::string_view path, std::string_view ancestor);

}  // namespace marlox
