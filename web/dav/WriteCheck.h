#pragma once
// WriteCheck: may this request change that item, as far as WebDAV locks and its If header go?
// Every path of the server that creates, changes, moves or removes a file or folder asks here
// before it touches the disk: WebDAV's methods, the browsing page's uploads and file operations,
// the resumable uploads. The access policy (users/policy/) decides the rights first; this only
// adds what locks forbid.
//
// How to call it (an upload of a new file, say):
//
//     WriteCheck check(connection);  // on the worker, while the request is current
//     ...                            // resolve the target
//     const LockVerdict verdict = check.MayWrite(path, effective.realPath, WRITE_MEMBER);
//     if (!verdict)
//         return SendLockRefusal(connection, verdict);  // 400, 412 or 423, nothing written
//
// or, in one call on the worker, MayWrite(connection, path, realPath, scope). The scopes are
// LockStore.h's: WRITE_CONTENT to replace a file's bytes or properties, WRITE_MEMBER to add a
// new entry, WRITE_TREE to remove or replace an entry with everything below it. path is the
// item's URL path in the user's tree (decoded), realPath its resolved real path (an item
// without one is never locked).
//
// The verdict: 400 when the If header is not of its grammar; 412 when it names conditions and
// none of its lists holds (RFC 4918: for any method that writes); 423 when a lock reaches what
// the write changes and the request submitted none of its tokens (a token counts only for the
// principal that took the lock), with the URL of each such lock's root in the answer's
// lock-token-submitted element. A request without If header while no lock is held anywhere
// costs one atomic load.
//
// Threads: the constructor runs on the worker that serves the request (it copies what it needs:
// the If header, the principal's name, the Host, the request path and the user's tree); the
// object then belongs to one thread at a time, any thread: a job on the blocking pool may call
// MayWrite, which stats an item only when the If header names entity tags.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "users/VfsNode.h"
#include "web/dav/IfHeader.h"
#include "web/dav/LockStore.h"

namespace marlox {

class DravoHTTP;

// The locks of this server: one store for every listener (HTTP and HTTPS reach the same files).
LockStore& ServerLocks();
// The clock of the locks: the engine's coarse monotonic milliseconds.
int64_t LockClock();

struct LockVerdict {
    int status = 0;  // 0: the write may go ahead; else 400, 412 or 423
    // 423: the URL paths (decoded) of the locked resources whose token is missing.
    std::vector<std::string> hrefs;

    explicit operator bool() const { return status == 0; }
};

class WriteCheck {
public:
    explicit WriteCheck(DravoHTTP& connection);
    // Without a connection (tests): the If header's value (hasIf false: none), the principal's
    // name (empty for the guest), the request's Host, its decoded path, the user's tree.
    WriteCheck(std::string ifHeader, bool hasIf, std::string principal, std::string host, std::string requestPath,
               std::shared_ptr<const VfsNode> root, LockStore& store, int64_t (*clock)());

    LockVerdict MayWrite(std::string_view path, std::string_view realPath, WriteScope scope);

    // The If header alone: 0 when it holds or is absent, 400 malformed, 412 failed.
    int Preconditions();
    // The state tokens the request submitted (its If header's), for LOCK refresh and UNLOCK.
    const std::vector<std::string>& Submitted();
    const std::string& principal() const { return principal_; }
    LockStore& store() const { return *store_; }
    int64_t now() const { return clock_(); }

private:
    IfResourceState state_of(std::string_view tag);
    void parse();

    std::string ifText_;
    bool hasIf_ = false;
    std::string principal_;
    std::string host_;
    std::string requestPath_;
    std::shared_ptr<const VfsNode> root_;
    LockStore* store_;
    int64_t (*clock_)();

    bool parsed_ = false;
    IfParseError parseError_ = IF_OK;
    IfHeader header_;
    bool needsEntityTags_ = false;
    int preconditions_ = -1;  // not evaluated yet
    std::vector<std::string> submitted_;
};

// The same check in one call, on the worker serving the request.
LockVerdict MayWrite(DravoHTTP& connection, std::string_view path, std::string_view realPath, WriteScope scope);

// The body of a refusal: for 423 the RFC 4918 error element with lock-token-submitted and the
// hrefs (percent-encoded), as application/xml; for 400 and 412 one plain sentence.
std::string LockRefusalBody(const LockVerdict& verdict);
// Sends the refusal on the connection (its body in textBody); the connection goes on after it
// as after any answer that leaves the request's body unread.
void SendLockRefusal(DravoHTTP& connection, const LockVerdict& verdict);

// The URL path of a lock's root (a real path) as seen from an item: the item's real path and URL
// path tell how the root maps into the same tree (a root above the item: elements taken off the
// item's path; below it: added). The item's path when neither holds the other.
std::string HrefOfRoot(std::string_view root, std::string_view itemPath, std::string_view itemRealPath);

}  // namespace marlox
