/*
 * Decides whether a write may go ahead under the WebDAV locks and the request's If header, and
 * builds the refusal when it may not. MayWrite first settles the If header through Preconditions,
 * which parses it once and asks state_of about each resource it needs, then asks the lock store
 * which tokens are missing. The parsed header, the submitted tokens and the result of the
 * conditions are cached in the object, so one WriteCheck serves several items of a request. The
 * lock store is shared by the whole process.
 */
#include "web/dav/WriteCheck.h"

#include <sys/stat.h>

#include <algorithm>
#include <utility>

#include "base/fs/MappingFolders.h"
#include "http/http_range.h"
#include "net/CNetwork.h"
#include "users/CUser.h"
#include "users/VfsCursor.h"
#include "web/DravoHTTP.h"
#include "web/files/FileOperations.h"
#include "web/pages/PageLinks.h"

namespace marlox {

namespace {

// Expects path to lie within ancestor. For /srv/a/b below /srv the rest is /a/b, which gives 2.
// The root needs its own case: cutting its one character from /a/b would leave a/b and count 1.
size_t ElementsAfter(std::string_view path, std::string_view ancestor) {
    const std::string_view rest = ancestor == "/" ? path : path.substr(ancestor.size());
    return static_cast<size_t>(std::count(rest.begin(), rest.end(), '/'));
}

std::string WithoutTrailingSlash(std::string_view path) { return std::string(WithoutFolderMark(path)); }

}  // namespace

// The store is created on first use, and C++ makes that initialization happen once even when
// several threads arrive together.
LockStore& ServerLocks() {
    static LockStore store;
    return store;
}

int64_t LockClock() { return CNetwork::CoarseMilliseconds(); }

std::string HrefOfRoot(std::string_view root, std::string_view itemPath, std::string_view itemRealPath) {
    std::string href = WithoutTrailingSlash(itemPath);
    // itemRealPath is only a view, so the trimmed text needs this local to live in until the
    // function returns.
    const std::string real = WithoutTrailingSlash(itemRealPath);
    itemRealPath = real;
    if (PathWithin(itemRealPath, root)) {
        // Takes one element off the URL for each level between root and item. With the item
        // /photos/2024/a.jpg at /srv/p/2024/a.jpg and the root /srv/p, up is 2 and the result is
        // /photos. A root above what the user's tree shows stops at "/".
        for (size_t up = ElementsAfter(itemRealPath, root); up > 0 && href.size() > 1; --up) {
            const size_t slash = href.rfind('/');
            href.resize(slash == 0 ? 1 : slash);
        }
        return href;
    }
    if (PathWithin(root, itemRealPath)) {
        // The lock lies below the item: for /photos at /srv/p and the root /srv/p/x the result is
        // /photos/x. Both cases of "/" keep the slashes right, neither losing the leading one nor
        // doubling it.
        const std::string_view below = itemRealPath == "/" ? root : root.substr(itemRealPath.size());
        if (href == "/")
            href.clear();
        href.append(below);
        return href;
    }
    return href;
}

WriteCheck::WriteCheck(DravoHTTP& connection) : store_(&ServerLocks()), clock_(&LockClock) {
    // The name is taken before the early return because the lock check needs it even without an If
    // header.
    principal_.assign(connection.principal().name);
    const http_header_option* header = connection.request.FindHeader("If");
    if (header == nullptr)
        return;  // the host, the path and the tree serve only the If header's resources
    hasIf_ = true;
    ifText_.assign(header->value);
    host_ = connection.server_address();
    requestPath_ = connection.request.path;
    if (connection.currentUser())
        root_ = connection.currentUser()->GetFileSystem();
}

WriteCheck::WriteCheck(std::string ifHeader, bool hasIf, std::string principal, std::string host,
                       std::string requestPath, std::shared_ptr<const VfsNode> root, LockStore& store,
                       int64_t (*clock)())
    : ifText_(std::move(ifHeader)),
      hasIf_(hasIf),
      principal_(std::move(principal)),
      host_(std::move(host)),
      requestPath_(std::move(requestPath)),
      root_(std::move(root)),
      store_(&store),
      clock_(clock) {}

// parsed_ is set before the work, so a missing header is also looked at only once.
// needsEntityTags_ records whether any condition names an entity tag; without one, state_of can
// leave the disk alone.
void WriteCheck::parse() {
    if (parsed_)
        return;
    parsed_ = true;
    if (!hasIf_)
        return;
    parseError_ = ParseIfHeader(ifText_, header_);
    SubmittedTokens(header_, submitted_);
    for (const IfList& list : header_.lists) {
        for (const IfCondition& condition : list.conditions)
            needsEntityTags_ = needsEntityTags_ || condition.entityTag;
    }
}

const std::vector<std::string>& WriteCheck::Submitted() {
    parse();
    return submitted_;
}

// Describes one resource for IfHeaderHolds. An empty tag means the request's own path; a tag that
// does not resolve in the user's tree yields the default state, not an error.
IfResourceState WriteCheck::state_of(std::string_view tag) {
    IfResourceState state;
    std::string path;
    if (tag.empty()) {
        path = requestPath_;
    } else {
        bool otherHost = false;
        // A tag of another server, or one that is no URL of this one, names nothing here.
        if (!DestinationPath(tag, host_, path, otherHost))
            return state;
    }
    VfsCursor cursor;
    if (!root_ || !cursor.Resolve(path, *root_, VfsCursor::OPEN_DECIDES))
        return state;
    const VfsEffective& effective = cursor.effective;
    state.exists = true;
    if (effective.realPath.empty())
        return state;  // a folder of the tree alone: never locked, no entity tag
    std::vector<ActiveLock> locks;
    store_->Covering(effective.realPath, clock_(), locks);
    for (ActiveLock& lock : locks)
        state.tokens.push_back(std::move(lock.token));
    if (!needsEntityTags_)
        return state;
    // Resolving the path was enough while only tokens mattered. For an entity tag the file itself
    // must be there, so exists is withdrawn until Stat has succeeded; the tokens already collected
    // stay.
    state.exists = false;
    int error = 0;
    const fs::MappingFolder folder = fs::OpenMappingFolder(effective.mappingPath, effective.followLinks, error);
    struct stat st {};
    if (!folder || folder->Stat(effective.beneath, st, effective.beneath.empty()) != 0)
        return state;
    state.exists = true;
    char tagText[kEntityTagSize];
    const size_t length = FormatEntityTag(static_cast<uint64_t>(st.st_size), static_cast<int64_t>(st.st_mtim.tv_sec),
                                          st.st_mtim.tv_nsec, st.st_ino, tagText);
    state.entityTag.assign(tagText, length);
    return state;
}

// Evaluated once, with the locks and files as they are at the first call; later calls return that
// result even if a lock has changed since.
int WriteCheck::Preconditions() {
    if (preconditions_ >= 0)
        return preconditions_;
    parse();
    if (!hasIf_)
        preconditions_ = 0;
    else if (parseError_ != IF_OK)
        preconditions_ = 400;
    else
        preconditions_ = IfHeaderHolds(header_, [this](std::string_view tag) { return state_of(tag); }) ? 0 : 412;
    return preconditions_;
}

LockVerdict WriteCheck::MayWrite(std::string_view path, std::string_view realPath, WriteScope scope) {
    LockVerdict verdict;
    if (!hasIf_ && store_->Empty())
        return verdict;
    // The conditions are checked even when no lock is held, since they may name entity tags. An
    // item without a real path gets no further than this, as locks are kept by real path.
    verdict.status = Preconditions();
    if (verdict.status != 0 || realPath.empty() || store_->Empty())
        return verdict;
    const std::vector<std::string> missing = store_->MissingTokens(realPath, scope, principal_, Submitted(), clock_());
    if (missing.empty())
        return verdict;
    verdict.status = 423;
    // The store answers with real paths, which the client must not see and could not use; each is
    // turned into the URL as seen from the item being written.
    for (const std::string& root : missing)
        verdict.hrefs.push_back(HrefOfRoot(root, path, realPath));
    return verdict;
}

LockVerdict MayWrite(DravoHTTP& connection, std::string_view path, std::string_view realPath, WriteScope scope) {
    // Skips building a WriteCheck, with its copies of the request's strings, when there is neither
    // an If header nor a lock.
    if (connection.request.FindHeader("If") == nullptr && ServerLocks().Empty())
        return LockVerdict();
    WriteCheck check(connection);
    return check.MayWrite(path, realPath, scope);
}

// Expects a refusal: any status but 400 and 412 gets the XML body for locks. The cases have to
// agree with SendLockRefusal, which picks the content type by the same statuses.
std::string LockRefusalBody(const LockVerdict& verdict) {
    switch (verdict.status) {
        case 400:
            return "The If header is not of its grammar.";
        case 412:
            return "None of the conditions of the If header holds.";
        default:
            break;
    }
    std::string body = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<D:error xmlns:D=\"DAV:\"><D:lock-token-submitted>";
    for (const std::string& href : verdict.hrefs) {
        body += "<D:href>";
        AppendEncodedPath(body, href);
        body += "</D:href>";
    }
    body += "</D:lock-token-submitted></D:error>\n";
    return body;
}

void SendLockRefusal(DravoHTTP& connection, const LockVerdict& verdict) {
    connection.textBody = LockRefusalBody(verdict);
    switch (verdict.status) {
        case 400:
            connection.send_answer(400, "Bad Request", "text/plain; charset=utf-8", connection.textBody);
            return;
        case 412:
            connection.send_answer(412, "Precondition Failed", "text/plain; charset=utf-8", connection.textBody);
            return;
        default:
            connection.send_answer(423, "Locked", "application/xml; charset=utf-8", connection.textBody);
            return;
    }
}

}  // namespace marlox
