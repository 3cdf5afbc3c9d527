/*
 * Answers LOCK and UNLOCK from the lock store. ServeLock fills a CDavLock with what the job needs
 * and starts the body read; body_end tells a new lock from a refresh and queues run_job on the
 * blocking pool. There run or refresh records status, text and token in members, which lock_done
 * reads to send the answer. ServeUnlock needs no body and calls the store directly. Locks are kept
 * under real paths, so their roots are turned back into hrefs for the client.
 */
#include "web/dav/Lock.h"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <utility>

#include "base/FileDescriptor.h"
#include "base/fs/FolderTrees.h"
#include "base/fs/MappingFolders.h"
#include "base/fs/Trash.h"
#include "http/http_response.h"
#include "http/xml/XmlReader.h"
#include "messages/Report.h"
#include "users/CUser.h"
#include "users/VfsCursor.h"
#include "users/policy/AccessPolicy.h"
#include "web/DravoHTTP.h"
#include "web/dav/DavCommon.h"
#include "web/files/FileOperations.h"
#include "web/pages/PageLinks.h"

namespace marlox {

namespace {

constexpr std::string_view kXmlType = "application/xml; charset=utf-8";
constexpr std::string_view kTextType = "text/plain; charset=utf-8";

std::string WithoutTrailingSlash(std::string_view path) { return std::string(WithoutFolderMark(path)); }

// <D:error> with one precondition element (holding the hrefs, when any).
std::string ErrorBody(std::string_view condition, const std::vector<std::string>& hrefs) {
    std::string body = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<D:error xmlns:D=\"DAV:\"><D:";
    body.append(condition);
    // Without hrefs the condition is one empty element, as in UNLOCK's 409; otherwise the hrefs go
    // inside it, as in the 423 of run().
    if (hrefs.empty()) {
        body += "/></D:error>\n";
        return body;
    }
    body += ">";
    for (const std::string& href : hrefs) {
        body += "<D:href>";
        AppendEncodedPath(body, href);
        body += "</D:href>";
    }
    body += "</D:";
    body.append(condition);
    body += "></D:error>\n";
    return body;
}

std::string DiscoveryBody(const ActiveLock& lock, std::string_view href, int64_t now) {
    std::string body = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<D:prop xmlns:D=\"DAV:\"><D:lockdiscovery>";
    AppendActiveLock(body, lock, href, now);
    body += "</D:lockdiscovery></D:prop>\n";
    return body;
}

bool IsSpace(char c) { return c == ' ' || c == '\t'; }

// Returns a view into text, so it lives no longer than that buffer. Blanks alone give an empty
// view, which body_end takes for a missing body.
std::string_view Trimmed(std::string_view text) {
    while (!text.empty() && IsSpace(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && IsSpace(text.back()))
        text.remove_suffix(1);
    return text;
}

}  // namespace

// Stops at the first problem. info is reset, then filled along the way, so after false it may be
// half filled and must not be used.
bool ParseLockInfo(std::string_view body, LockInfo& info, std::string& problem) {
    info = LockInfo();
    XmlDocument document;
    const XmlDocument::XmlError error = document.Parse(body, static_cast<size_t>(CDavLock::kBodyLimit));
    if (error != XmlDocument::XML_OK) {
        problem = error == XmlDocument::XML_ERR_TOO_LARGE ? "The LOCK body is too large."
                  : error == XmlDocument::XML_ERR_DTD     ? "The LOCK body may not hold a document type declaration."
                                                          : "The LOCK body is not well-formed XML.";
        return false;
    }
    const XmlElement root = document.Root();
    if (!root.Is(kDavNamespace, "lockinfo")) {
        problem = "The LOCK body is not a DAV: lockinfo element.";
        return false;
    }
    const XmlElement scope = root.Child(kDavNamespace, "lockscope");
    // exclusive is looked for first, so a lockscope holding both counts as the stricter one.
    if (scope && scope.Child(kDavNamespace, "exclusive")) {
        info.exclusive = true;
    } else if (scope && scope.Child(kDavNamespace, "shared")) {
        info.exclusive = false;
    } else {
        problem = "The lockinfo needs a lockscope of exclusive or shared.";
        return false;
    }
    const XmlElement type = root.Child(kDavNamespace, "locktype");
    if (!type || !type.Child(kDavNamespace, "write")) {
        problem = "Only write locks are offered (locktype write).";
        return false;
    }
    if (const XmlElement owner = root.Child(kDavNamespace, "owner"))
        info.owner = owner.Serialize();
    // Measured after Serialize, since that text is what the lock keeps and what each lockdiscovery
    // repeats.
    if (info.owner.size() > kMaxLockOwnerBytes) {
        problem = "The lock's owner is longer than " + std::to_string(kMaxLockOwnerBytes) + " bytes.";
        return false;
    }
    return true;
}

// Returns at the first item it understands and skips the others: "Extend, Second-60" gives 60, and
// "Second-60, Infinite" never reaches its second item. "Second-0" gives 0, which the store raises
// to 1.
int64_t LockSecondsAsked(std::string_view value, bool present) {
    if (!present)
        return kMaxLockSeconds;
    // "Infinite, Second-4100000000": the first kind the server knows.
    while (!value.empty()) {
        const size_t comma = value.find(',');
        const std::string_view item = Trimmed(value.substr(0, comma));
        // Advances before the item is judged, so a continue below cannot meet the same item again;
        // after the last one value is empty and the loop ends.
        value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
        if (item == "Infinite")
            return kMaxLockSeconds;
        constexpr std::string_view kSecond = "Second-";
        if (item.substr(0, kSecond.size()) != kSecond)
            continue;
        const std::string_view digits = item.substr(kSecond.size());
        uint64_t seconds = 0;
        const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), seconds);
        // All the rest must be digits: "Second-", "Second-5m" and "Second--5" are passed over for
        // the next item.
        if (digits.empty() || end != digits.data() + digits.size())
            continue;
        // On overflow from_chars leaves seconds at 0 but still moves end past the digits. Without
        // the test of error a huge number would ask for the shortest lock instead of the longest.
        if (error == std::errc::result_out_of_range || seconds > static_cast<uint64_t>(kMaxLockSeconds))
            return kMaxLockSeconds;
        return static_cast<int64_t>(seconds);
    }
    return kMaxLockSeconds;
}

// owner goes in as it stands because ParseLockInfo serialised it as an element, and token because
// NewLockToken builds it from a fixed prefix, hex digits and dashes. The timeout written is the
// time left at now, not the time once asked for.
void AppendActiveLock(std::string& out, const ActiveLock& lock, std::string_view href, int64_t now) {
    out += "<D:activelock><D:locktype><D:write/></D:locktype><D:lockscope>";
    out += lock.exclusive ? "<D:exclusive/>" : "<D:shared/>";
    out += "</D:lockscope><D:depth>";
    out += lock.infinite ? "infinity" : "0";
    out += "</D:depth>";
    out += lock.owner;
    out += "<D:timeout>Second-";
    out += std::to_string(lock.SecondsLeft(now));
    out += "</D:timeout><D:locktoken><D:href>";
    out += lock.token;
    out += "</D:href></D:locktoken><D:lockroot><D:href>";
    AppendEncodedPath(out, href);
    out += "</D:href></D:lockroot></D:activelock>";
}

void LocksFor(std::string_view path, std::string_view realPath, std::string& out) {
    if (realPath.empty() || ServerLocks().Empty())
        return;
    // One clock reading serves the lookup and the entries: Covering drops what has expired by now,
    // so each lock listed shows at least 1 second left.
    const int64_t now = LockClock();
    std::vector<ActiveLock> locks;
    ServerLocks().Covering(realPath, now, locks);
    for (const ActiveLock& lock : locks)
        AppendActiveLock(out, lock, HrefOfRoot(lock.root, path, realPath), now);
}

// --- LOCK -----------------------------------------------------------------------------------

CDavLock::CDavLock(DravoHTTP& connection) : connection_(connection) {}

CDavLock::~CDavLock() = default;

void CDavLock::Start() { connection_.read_body(*this, kBodyLimit); }

bool CDavLock::body_data(std::string_view bytes) {
    body_.append(bytes);
    return true;
}

void CDavLock::body_end(BodyOutcome outcome) {
    if (outcome != BODY_COMPLETE)
        return;
    std::string problem;
    // The body is parsed before anything is queued, so a malformed lockinfo never takes a pool
    // thread.
    if (Trimmed(body_).empty()) {
        refresh_ = true;
    } else if (!ParseLockInfo(body_, info_, problem)) {
        connection_.textBody = std::move(problem);
        connection_.send_answer(400, "Bad Request", kTextType, connection_.textBody);
        return;
    }
    // Assigning a new string frees the buffer, which clear() would keep during the job; info_ has
    // its own copies.
    body_ = std::string();
    // The connection stays until the completion has answered on it.
    PendingOperation connectionHold = PendingOperation::Begin(connection_);
    if (!CBlockingPool::Call(*this, job_, &CDavLock::run_job, this, IoHandlerOf(&CDavLock::lock_done), this)) {
        connection_.send_answer(503, "Service Unavailable", kTextType, "The server is stopping.");
        return;
    }
    // The job is queued, so the hold now belongs to lock_done, which adopts it. On the failed path
    // above it is still this function's and ends with it.
    connectionHold.HandOver();
}

uint64_t CDavLock::run_job(BlockingJob& job) {
    static_cast<CDavLock*>(job.context)->run();
    return 0;
}

// Only records the outcome, on the pool's thread; lock_done sends it. Callers return right after,
// as a second call would replace the first outcome.
void CDavLock::answer(int code, std::string body, bool xml) {
    status_ = code;
    answer_ = std::move(body);
    xml_ = xml;
}

// Stops at the first submitted token whose lock Refresh grants. token_ stays empty, so the answer
// carries no Lock-Token header.
void CDavLock::refresh() {
    const int preconditions = check->Preconditions();
    if (preconditions == 400 || check->Submitted().empty())
        return answer(400, "A LOCK without a body refreshes the lock whose token the If header names.", false);
    if (preconditions != 0)
        return answer(412, "The If header names no lock of this resource.", false);
    std::string resolved = path;
    VfsCursor cursor;
    if (!cursor.Resolve(resolved, *root, VfsCursor::OPEN_DECIDES) || cursor.effective.realPath.empty())
        return answer(412, "The If header names no lock of this resource.", false);
    const std::string& realPath = cursor.effective.realPath;
    const int64_t now = check->now();
    bool others = false;
    for (const std::string& token : check->Submitted()) {
        ActiveLock lock;
        const LockOutcome outcome = check->store().Refresh(token, realPath, check->principal(), seconds, now, lock);
        if (outcome == LOCK_GRANTED)
            return answer(200, DiscoveryBody(lock, HrefOfRoot(lock.root, resolved, realPath), now), true);
        // Someone else's lock does not end the search. With tokens A, another user's, and B, the
        // user's own, A sets others and B still gives 200. If B is unknown, the loop ends with
        // others set and the answer is 403 instead of 412.
        others = others || outcome == LOCK_NOT_OWNER;
    }
    if (others) {
        return answer(403, "This lock was taken by someone else.", false);
    }
    return answer(412, "The If header names no lock of this resource.", false);
}

// Decides before it changes anything: the If header, then the item or its parent folder, then the
// access right, and only then the store and the disk. A refusal before the store call therefore
// leaves nothing to undo.
void CDavLock::run() {
    if (refresh_)
        return refresh();
    if (const int preconditions = check->Preconditions(); preconditions != 0) {
        LockVerdict verdict;
        verdict.status = preconditions;
        return answer(preconditions, LockRefusalBody(verdict), false);
    }
    const Principal who = UserPrincipal(check->principal());
    auto refuse = [&](const AccessDecision& decision) {
        MX_TRACE("%s\n", RefusalText(who, decision).c_str());
        answer(403, std::string("Not allowed: ") + decision.reason + ".", false);
    };
    ActiveLock lock;
    lock.principal = check->principal();
    lock.exclusive = info_.exclusive;
    lock.infinite = infinite;
    lock.owner = std::move(info_.owner);
    lock.seconds = seconds;
    std::string resolved = path;
    VfsCursor cursor;
    // An item that is found is locked as it is; a name that is not found is judged by its parent
    // folder and created once the lock is granted.
    const bool exists = cursor.Resolve(resolved, *root);
    std::string href = WithoutTrailingSlash(resolved);
    fs::MappingFolder folder;
    std::string relative;
    if (exists) {
        const VfsEffective& item = cursor.effective;
        if (item.realPath.empty() || item.mappingPath.empty())
            return answer(403, href + " is a folder of the server's own tree: it cannot be locked.", false);
        // Answered like a missing item, and ahead of Decide, so the 404 does not depend on the
        // user's rights.
        if (fs::IsInTrash(item.realPath, fs::DataHome()))
            return answer(404, "There is no " + href + ".", false);
        if (const AccessDecision decision = Decide(who, ACCESS_REPLACE, item); !decision)
            return refuse(decision);
        lock.root = WithoutFolderMark(item.realPath);
        lock.rootHref = href;
    } else {
        // A name not mapped yet: it becomes an empty file, locked.
        std::string folderPath;
        std::string name;
        if (!SplitLastElement(href, folderPath, name))
            return answer(409, "The top folder cannot be locked.", false);
        if (const char* problem = NameProblem(name))
            return answer(400, problem, false);
        if (const char* problem = MacMetadataProblem(name))
            return answer(403, problem, false);
        VfsCursor parent;
        if (!parent.Resolve(folderPath, *root) || parent.effective.fileType != 1)
            return answer(409, "The folder " + folderPath + " does not exist.", false);
        const VfsEffective& into = parent.effective;
        if (into.realPath.empty() || into.mappingPath.empty())
            return answer(403, "New items can only go into a shared folder, not into " + folderPath + ".", false);
        // The item does not exist yet, so the right is asked of the folder that would get it, and
        // it is the right to create, not to replace.
        if (const AccessDecision decision = Decide(who, ACCESS_CREATE, into); !decision)
            return refuse(decision);
        lock.root = NormalizeVfsPath(JoinRealPath(into.realPath, name));
        lock.rootHref = href;
        // The folder that gets the new file may itself be locked.
        if (const LockVerdict verdict = check->MayWrite(href, lock.root, WRITE_MEMBER); !verdict)
            return answer(verdict.status, LockRefusalBody(verdict), verdict.status == 423);
        int error = 0;
        // Opened before the lock is taken, so a folder that cannot be opened leaves no lock
        // behind.
        folder = fs::OpenMappingFolder(into.mappingPath, into.followLinks, error);
        if (!folder)
            return answer(409, "The folder " + folderPath + " does not exist.", false);
        relative = fs::JoinRelative(into.beneath, name);
    }
    const int64_t now = check->now();
    std::string inTheWay;
    // The lock comes before the file, so the name is already covered when the file appears. On
    // success the store has filled in lock's token and expiry, which the answer below needs.
    switch (check->store().Lock(lock, now, &inTheWay)) {
        case LOCK_GRANTED:
            break;
        case LOCK_CONFLICT:
            // inTheWay is the real path of the held lock's root, which may lie above the item or,
            // when an infinite lock was asked for, below it.
            return answer(423, ErrorBody("no-conflicting-lock", {HrefOfRoot(inTheWay, href, lock.root)}), true);
        case LOCK_FULL:
            return answer(503, "The server holds as many locks as it can; try again later.", false);
        default:
            return answer(500, "No lock token could be drawn.", false);
    }
    int status = 200;
    if (!exists) {
        FileDescriptor file;
        // Exclusive creation fails with EEXIST when the name is taken, so existing content is not
        // overwritten. Any failure gives back the lock just granted, by its token, root and
        // principal.
        const int error = folder->CreateExclusive(relative, 0644, file);
        if (error != 0) {
            // Something took the name meanwhile (it may be one the user cannot see): no lock.
            (void)check->store().Unlock(lock.token, lock.root, lock.principal, now);
            if (error == EEXIST)
                return answer(409, href + " appeared meanwhile; lock it again.", false);
            if (error == ENOSPC || error == EDQUOT)
                return answer(507, "The disk is full.", false);
            return answer(403, href + " could not be made (" + std::string(std::strerror(error)) + ").", false);
        }
        status = 201;
    }
    // Set only once a new lock stands and its file exists; a filled token_ makes lock_done add the
    // Lock-Token header.
    token_ = lock.token;
    answer(status, DiscoveryBody(lock, lock.rootHref, now), true);
}

void CDavLock::lock_done(IoPacket*, uint64_t, bool failed) {
    // Released when this returns, after the answer was started.
    const PendingOperation connectionHold = PendingOperation::Adopt(connection_);
    if (failed) {
        // The pool stopped before the job ran: nothing was locked.
        connection_.send_answer(503, "Service Unavailable", kTextType, "The server is stopping.");
        return;
    }
    // A WebDAV client sends its credentials only when asked: what the guest may not do may well
    // be its user's to do.
    if ((status_ == 403 || status_ == 404) && !hasCredentials) {
        // The job's own status and text are dropped; a LOCK repeated with credentials goes through
        // the whole job again.
        connection_.send_unauthorized();
        return;
    }
    if (status_ >= 400)
        MX_TRACE("%x LOCK %s: %d %s\n", connection_.TraceId(), path.c_str(), status_, answer_.c_str());
    connection_.textBody = std::move(answer_);
    const std::string_view type = xml_ ? kXmlType : kTextType;
    // Empty after a refresh or a refusal. The header wraps the token in angle brackets, the form
    // ServeUnlock expects back.
    if (!token_.empty()) {
        const std::string header = "<" + token_ + ">";
        connection_.send_answer(status_, ReasonPhrase(status_), type, connection_.textBody, {{"Lock-Token", header}});
        return;
    }
    connection_.send_answer(status_, ReasonPhrase(status_), type, connection_.textBody);
}

// --- Routes -----------------------------------------------------------------------------------

namespace {

// The user's tree; null, with the answer sent, when the request is refused or has no user (401).
std::shared_ptr<const VfsNode> TreeOf(DravoHTTP& connection) {
    if (connection.foreign_origin_refused())
        return nullptr;
    return DavTree(connection);
}

void SendText(DravoHTTP& connection, int code, std::string text) {
    connection.textBody = std::move(text);
    connection.send_answer(code, ReasonPhrase(code), kTextType, connection.textBody);
}

}  // namespace

// Depth is checked before the tree is fetched, so a value such as "1" gets its 400 whoever asks.
void ServeLock(DravoHTTP& connection) {
    const http_request& request = connection.request;
    bool infinite = true;
    if (const http_header_option* depth = request.FindHeader("Depth")) {
        if (depth->value == "0")
            infinite = false;
        else if (depth->value != "infinity" && depth->value != "Infinity")
            return SendText(connection, 400, "A lock's Depth is 0 or infinity.");
    }
    std::shared_ptr<const VfsNode> root = TreeOf(connection);
    if (!root)
        return;
    auto* lock = new CDavLock(connection);
    connection.handlerObject.reset(lock);
    lock->path = request.path;
    lock->infinite = infinite;
    const http_header_option* timeout = request.FindHeader("Timeout");
    lock->seconds = LockSecondsAsked(timeout != nullptr ? timeout->value : std::string_view(), timeout != nullptr);
    lock->hasCredentials = connection.hasCredentials();
    lock->root = std::move(root);
    lock->check.emplace(connection);
    // Must come last: the end of the body queues the job, which reads the fields set above.
    lock->Start();
}

void ServeUnlock(DravoHTTP& connection) {
    const http_header_option* header = connection.request.FindHeader("Lock-Token");
    std::string_view token = header != nullptr ? Trimmed(header->value) : std::string_view();
    // Three characters are the least that leaves a token between the brackets; an empty pair is
    // refused.
    if (token.size() < 3 || token.front() != '<' || token.back() != '>')
        return SendText(connection, 400, "UNLOCK needs the lock's token in a Lock-Token header: <token>.");
    token = token.substr(1, token.size() - 2);
    const std::shared_ptr<const VfsNode> root = TreeOf(connection);
    if (!root)
        return;
    std::string path = connection.request.path;
    VfsCursor cursor;
    const bool resolved = cursor.Resolve(path, *root, VfsCursor::OPEN_DECIDES);
    const std::string name(connection.principal().name);
    // A URL that does not resolve or has no real path counts as LOCK_NOT_FOUND, so it gets the
    // same 409 as an unknown token or a lock that does not reach the URL.
    const LockOutcome outcome = resolved && !cursor.effective.realPath.empty()
                                    ? ServerLocks().Unlock(token, cursor.effective.realPath, name, LockClock())
                                    : LOCK_NOT_FOUND;
    switch (outcome) {
        case LOCK_GRANTED:
            connection.send_answer(204, "No Content", kTextType, std::string_view());
            return;
        case LOCK_NOT_OWNER:
            return SendDavAnswer(connection, 403, "This lock was taken by someone else.");
        default:
            connection.textBody = ErrorBody("lock-token-matches-request-uri", {});
            connection.send_answer(409, "Conflict", kXmlType, connection.textBody);
            return;
    }
}

}  // namespace marlox
