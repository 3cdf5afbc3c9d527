/*
 * Keeps write locks in memory, in three containers that must change together: roots_ maps a real
 * path to its locks, rootOf_ a token to that path, and expiry_ orders tokens by the time they run
 * out. Operations that touch them take mutex_ and call expire(now) first, so an expired lock is
 * never found; the lower-case helpers expect the mutex to be held. reaching looks for locks from a
 * path upwards, below for those beneath it. Clock values are in milliseconds, lock lengths in
 * seconds.
 */
#include "web/dav/LockStore.h"

#include <openssl/rand.h>

#include <algorithm>
#include <array>

namespace marlox {

namespace {

constexpr int64_t kMillisecondsPerSecond = 1000;

// At least 1, so asking for 0 seconds does not give a lock that has expired at birth.
int64_t ClampSeconds(int64_t seconds) { return std::clamp<int64_t>(seconds, 1, kMaxLockSeconds); }

// The folder of path ("/a/b" -> "/a", "/a" -> "/"); false for "/".
bool ParentOf(std::string_view path, std::string_view& parent) {
    if (path.size() <= 1)
        return false;
    const size_t slash = path.rfind('/');
    if (slash == std::string_view::npos)
        return false;
    parent = slash == 0 ? std::string_view("/") : path.substr(0, slash);
    return true;
}

// Only shared locks can stand together. The principal plays no part, so a user's own exclusive
// lock also blocks a second one.
bool Conflicts(const ActiveLock& held, bool exclusive) { return held.exclusive || exclusive; }

std::string_view Key(std::string_view path) { return WithoutFolderMark(path); }

}  // namespace

int64_t ActiveLock::SecondsLeft(int64_t now) const {
    // Rounds up, so a running lock never shows 0: 1 ms left gives (1 + 999) / 1000 = 1, and 1500
    // ms gives 2.
    const int64_t left = expires - now;
    return left <= 0 ? 0 : (left + kMillisecondsPerSecond - 1) / kMillisecondsPerSecond;
}

// Repeats until no mark is left: "/a/./" becomes "/a/.", then "/a"; the top stays "/". The result
// is a prefix of path, which lets Lock shorten its string in place.
std::string_view WithoutFolderMark(std::string_view path) {
    for (;;) {
        if (path.size() > 1 && path.back() == '/')
            path.remove_suffix(1);
        else if (path == "/.")
            return path.substr(0, 1);
        else if (path.size() > 2 && path.substr(path.size() - 2) == "/.")
            path.remove_suffix(2);
        else
            return path;
    }
}

bool PathWithin(std::string_view path, std::string_view ancestor) {
    if (ancestor == "/")
        return !path.empty() && path.front() == '/';
    if (path.size() < ancestor.size() || path.compare(0, ancestor.size(), ancestor) != 0)
        return false;
    // Without the test for a slash "/ab" would count as within "/a".
    return path.size() == ancestor.size() || path[ancestor.size()] == '/';
}

std::string NewLockToken() {
    std::array<unsigned char, 16> bytes{};
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1)
        return std::string();
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);  // version 4
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);  // the RFC 4122 variant
    static constexpr char kHex[] = "0123456789abcdef";
    std::string token = "opaquelocktoken:";
    for (size_t i = 0; i < bytes.size(); ++i) {
        // Dashes before these bytes give the UUID's groups of 8, 4, 4, 4 and 12 digits.
        if (i == 4 || i == 6 || i == 8 || i == 10)
            token += '-';
        token += kHex[bytes[i] >> 4];
        token += kHex[bytes[i] & 0x0F];
    }
    return token;
}

void LockStore::expire(int64_t now) {
    // Sorted by time, so the loop ends at the first lock still running; one whose expires equals
    // now is already over.
    while (!expiry_.empty() && expiry_.begin()->first <= now) {
        const std::string token = expiry_.begin()->second;
        const auto known = rootOf_.find(token);
        if (known == rootOf_.end()) {
            expiry_.erase(expiry_.begin());
            continue;
        }
        auto root = roots_.find(known->second);
        std::vector<ActiveLock>& locks = root->second;
        const auto at =
            std::find_if(locks.begin(), locks.end(), [&](const ActiveLock& lock) { return lock.token == token; });
        remove(root, static_cast<size_t>(at - locks.begin()));
    }
}

// A path's entry goes with its last lock, so no key of roots_ has an empty list. root may be
// invalid afterwards, and callers must look it up again.
void LockStore::remove(Roots::iterator root, size_t index) {
    std::vector<ActiveLock>& locks = root->second;
    const ActiveLock& lock = locks[index];
    // lock refers into the vector, so its expires and token are used before locks.erase.
    expiry_.erase({lock.expires, lock.token});
    rootOf_.erase(lock.token);
    locks.erase(locks.begin() + static_cast<std::ptrdiff_t>(index));
    if (locks.empty())
        roots_.erase(root);
    count_.fetch_sub(1, std::memory_order_release);
}

// Lists the nearest locks first. Above path itself only infinite locks count: for "/a/b" a depth 0
// lock on "/a" is passed over. The pointers are good only until the store changes or the mutex is
// released.
void LockStore::reaching(std::string_view path, std::vector<const ActiveLock*>& out) const {
    std::string_view at = path;
    bool self = true;
    for (;;) {
        if (const auto root = roots_.find(at); root != roots_.end()) {
            for (const ActiveLock& lock : root->second) {
                if (self || lock.infinite)
                    out.push_back(&lock);
            }
        }
        std::string_view parent;
        if (!ParentOf(at, parent))
            return;
        at = parent;
        self = false;
    }
}

std::pair<LockStore::Roots::iterator, LockStore::Roots::iterator> LockStore::below(std::string_view path) {
    // The entries below "/a" sort from "/a/" up to (not including) "/a0": '0' follows '/'.
    std::string first(path);
    if (first != "/")
        first += '/';
    // "/a-b" sorts before "/a/", so such a sibling stays outside the range although it begins with
    // "/a".
    auto begin = roots_.lower_bound(first);
    if (path == "/" && begin != roots_.end() && begin->first == "/")
        ++begin;
    if (path == "/")
        return {begin, roots_.end()};
    first.back() = '0';
    return {begin, roots_.lower_bound(first)};
}

// A token whose lock does not reach path gives null, just like an unknown one. On success root and
// index tell remove where the lock is.
ActiveLock* LockStore::find(std::string_view token, std::string_view path, Roots::iterator& root, size_t& index) {
    const auto known = rootOf_.find(std::string(token));
    if (known == rootOf_.end())
        return nullptr;
    root = roots_.find(known->second);
    std::vector<ActiveLock>& locks = root->second;
    for (index = 0; index < locks.size(); ++index) {
        ActiveLock& lock = locks[index];
        if (lock.token != token)
            continue;
        if (lock.root == path || (lock.infinite && PathWithin(path, lock.root)))
            return &lock;
        return nullptr;
    }
    return nullptr;
}

// Conflicts are judged before the limit, so a full store still names what is in the way. The
// checks and the token draw precede the first insertion, so a refusal adds nothing.
LockOutcome LockStore::Lock(ActiveLock& lock, int64_t now, std::string* conflictRoot) {
    lock.root.resize(Key(lock.root).size());
    std::lock_guard<std::mutex> guard(mutex_);
    expire(now);
    std::vector<const ActiveLock*> inTheWay;
    reaching(lock.root, inTheWay);
    // A depth 0 lock reaches nothing beneath it, so locks further down cannot conflict with it.
    if (lock.infinite) {
        const auto [begin, end] = below(lock.root);
        for (auto root = begin; root != end; ++root) {
            for (const ActiveLock& held : root->second)
                inTheWay.push_back(&held);
        }
    }
    for (const ActiveLock* held : inTheWay) {
        if (Conflicts(*held, lock.exclusive)) {
            if (conflictRoot != nullptr)
                *conflictRoot = held->root;
            return LOCK_CONFLICT;
        }
    }
    if (count_.load(std::memory_order_relaxed) >= maxLocks_)
        return LOCK_FULL;
    std::string token = NewLockToken();
    if (token.empty())
        return LOCK_NO_RANDOM;
    lock.token = std::move(token);
    lock.seconds = ClampSeconds(lock.seconds);
    lock.expires = now + lock.seconds * kMillisecondsPerSecond;
    rootOf_.emplace(lock.token, lock.root);
    expiry_.emplace(lock.expires, lock.token);
    auto root = roots_.find(lock.root);
    if (root == roots_.end())
        root = roots_.emplace(lock.root, std::vector<ActiveLock>()).first;
    root->second.push_back(lock);
    count_.fetch_add(1, std::memory_order_release);
    return LOCK_GRANTED;
}

LockOutcome LockStore::Refresh(std::string_view token, std::string_view path, std::string_view principal,
                               int64_t seconds, int64_t now, ActiveLock& lock) {
    path = Key(path);
    std::lock_guard<std::mutex> guard(mutex_);
    expire(now);
    Roots::iterator root;
    size_t index = 0;
    ActiveLock* held = find(token, path, root, index);
    if (held == nullptr)
        return LOCK_NOT_FOUND;
    if (held->principal != principal)
        return LOCK_NOT_OWNER;
    // The entry is keyed by the old expires, so it must be erased before that changes.
    expiry_.erase({held->expires, held->token});
    held->seconds = ClampSeconds(seconds);
    held->expires = now + held->seconds * kMillisecondsPerSecond;
    expiry_.emplace(held->expires, held->token);
    lock = *held;
    return LOCK_GRANTED;
}

LockOutcome LockStore::Unlock(std::string_view token, std::string_view path, std::string_view principal, int64_t now) {
    path = Key(path);
    std::lock_guard<std::mutex> guard(mutex_);
    expire(now);
    Roots::iterator root;
    size_t index = 0;
    const ActiveLock* held = find(token, path, root, index);
    if (held == nullptr)
        return LOCK_NOT_FOUND;
    if (held->principal != principal)
        return LOCK_NOT_OWNER;
    remove(root, index);
    return LOCK_GRANTED;
}

void LockStore::Covering(std::string_view path, int64_t now, std::vector<ActiveLock>& locks) {
    locks.clear();
    // Tested before the mutex is taken, so describing many items costs no locking while no lock is
    // held.
    if (Empty())
        return;
    path = Key(path);
    std::lock_guard<std::mutex> guard(mutex_);
    expire(now);
    std::vector<const ActiveLock*> found;
    reaching(path, found);
    for (const ActiveLock* lock : found)
        locks.push_back(*lock);
}

// Returns the roots of the locks that stand against the write, once each; empty means none does.
// Scopes other than WRITE_CONTENT also check the parent folder, and WRITE_TREE each locked path
// beneath.
std::vector<std::string> LockStore::MissingTokens(std::string_view path, WriteScope scope, std::string_view principal,
                                                  const std::vector<std::string>& submitted, int64_t now) {
    std::vector<std::string> missing;
    if (Empty())
        return missing;
    path = Key(path);
    std::lock_guard<std::mutex> guard(mutex_);
    expire(now);
    auto held = [&](const ActiveLock& lock) {
        // A submitted token is not enough: the lock must also be the principal's own.
        return lock.principal == principal &&
               std::find(submitted.begin(), submitted.end(), lock.token) != submitted.end();
    };
    std::vector<const ActiveLock*> found;
    // One locked resource: fine when it is not locked or one of its locks' tokens is held.
    auto check = [&](std::string_view resource) {
        found.clear();
        reaching(resource, found);
        if (found.empty() ||
            std::any_of(found.begin(), found.end(), [&](const ActiveLock* lock) { return held(*lock); }))
            return;
        // The first one found is the nearest, so the root named is the closest to the resource.
        const std::string& root = found.front()->root;
        if (std::find(missing.begin(), missing.end(), root) == missing.end())
            missing.push_back(root);
    };
    check(path);
    std::string_view parent;
    if (scope != WRITE_CONTENT && ParentOf(path, parent))
        check(parent);
    if (scope == WRITE_TREE) {
        const auto [begin, end] = below(path);
        for (auto root = begin; root != end; ++root)
            check(root->first);
    }
    return missing;
}

void LockStore::ReleaseTree(std::string_view path, int64_t now) {
    if (Empty())
        return;
    path = Key(path);
    std::lock_guard<std::mutex> guard(mutex_);
    expire(now);
    // Looked up anew each round, as remove may erase the entry: two locks on path take two rounds,
    // then find gives the end. The range below is taken again for the same reason.
    for (auto root = roots_.find(path); root != roots_.end(); root = roots_.find(path))
        remove(root, 0);
    for (;;) {
        const auto [begin, end] = below(path);
        if (begin == end)
            break;
        remove(begin, 0);
    }
}

size_t LockStore::Count(int64_t now) {
    std::lock_guard<std::mutex> guard(mutex_);
    expire(now);
    return count_.load(std::memory_order_relaxed);
}

}  // namespace marlox
