#pragma once
// LOCK and UNLOCK: WebDAV write locks on the items of a user's tree, kept by the server's lock
// store (web/dav/LockStore.h, in memory: a restart releases every lock).
//
// LOCK with a lockinfo body takes a new lock on the request's URL: exclusive or shared, Depth 0
// or infinity (the default; a file's depth makes no difference), for the Timeout the client asks
// ("Second-n" or "Infinite", the first the server understands, at most kMaxLockSeconds). It
// needs file_write on an existing item (file_create in the folder for a name that does not
// exist yet: that name then becomes an empty file, which stays after UNLOCK). Answers: 200 (201
// when the empty file was made) with the Lock-Token header and the lock's lockdiscovery; 423
// with no-conflicting-lock when another lock is in the way, or lock-token-submitted when the
// folder that gets the new file is locked; 409 when the folder of a new name does not exist;
// 400 for a body or header that is not of its grammar; 403 without the right, and for a Mac's
// metadata name while those are refused (a 403 or 404 is 401 for a request without credentials:
// WebDAV clients send theirs only when asked); 503 when the store is full.
//
// LOCK without a body refreshes: the lock whose token the If header names and that reaches the
// URL runs for the asked Timeout again (Office refreshes this way); 200 with its lockdiscovery,
// 412 when no such lock of the principal's is there.
//
// UNLOCK with "Lock-Token: <token>" releases that lock when it reaches the URL: 204; 409 with
// lock-token-matches-request-uri when it does not; 403 when the lock is another principal's;
// 400 without the header.
//
// Threads: the routes run on a worker and read the request (the body through the connection's
// body source); a LOCK's resolution, its decisions, the empty file and the store run on the
// blocking pool, and the answer is sent from the job's completion. UNLOCK touches no disk and
// answers on the worker.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "http/body/BodySink.h"
#include "net/CBlockingPool.h"
#include "users/VfsNode.h"
#include "web/CHTTPService.h"
#include "web/dav/LockStore.h"
#include "web/dav/WriteCheck.h"

namespace marlox {

class DravoHTTP;

void ServeLock(DravoHTTP& connection);
void ServeUnlock(DravoHTTP& connection);

// The longest owner element a lock keeps: what clients send is a name or an address (Office: the
// user's name; Finder, Windows: a URL), and every lock of the store may hold one.
constexpr size_t kMaxLockOwnerBytes = 4096;

// A LOCK body's content.
struct LockInfo {
    bool exclusive = true;
    std::string owner;  // the owner element as sent (serialised with its namespaces), or empty
};
// Reads a lockinfo body: lockscope exclusive or shared, locktype write, an optional owner of at
// most kMaxLockOwnerBytes once serialised. False, with a sentence in problem, for anything else.
bool ParseLockInfo(std::string_view body, LockInfo& info, std::string& problem);

// The seconds a Timeout header asks for: its first "Second-n" (n capped) or "Infinite" (the
// server's longest); the longest as well without a header or with no value understood.
int64_t LockSecondsAsked(std::string_view value, bool present);

// Appends <D:activelock> of lock (prefix "D" bound to DAV:), its root named by href (decoded), at
// now on the store's clock.
void AppendActiveLock(std::string& out, const ActiveLock& lock, std::string_view href, int64_t now);

// The lockdiscovery property's content for the item at path (decoded virtual path) with real path
// realPath (empty: not lockable, nothing): the activelock of every lock that reaches it.
// Nothing at all is looked up while no lock is held. PROPFIND calls it for every item it
// describes, from the blocking pool's threads.
void LocksFor(std::string_view path, std::string_view realPath, std::string& out);

class CDavLock final : public CHTTPService, private BodySink {
public:
    // LOCK bodies are a lockinfo with an owner of a few hundred bytes.
    static constexpr int64_t kBodyLimit = 64 * 1024;

    explicit CDavLock(DravoHTTP& connection);
    ~CDavLock() override;

    // Reads the body; its end starts the job.
    void Start() override;
    void lock_done(IoPacket* packet, uint64_t bytes, bool failed);

    // The request, gathered on the worker.
    std::string path;
    bool infinite = true;
    int64_t seconds = kMaxLockSeconds;
    bool hasCredentials = false;
    std::shared_ptr<const VfsNode> root;
    std::optional<WriteCheck> check;

private:
    bool body_data(std::string_view bytes) override;
    void body_end(BodyOutcome outcome) override;
    static uint64_t run_job(BlockingJob& job);
    void run();
    void refresh();
    void answer(int code, std::string body, bool xml);

    DravoHTTP& connection_;
    BlockingJob job_;
    std::string body_;
    LockInfo info_;
    bool refresh_ = false;
    int status_ = 500;
    bool xml_ = false;
    std::string token_;  // a new lock's, for the Lock-Token header
    std::string answer_;
};

}  // namespace marlox
