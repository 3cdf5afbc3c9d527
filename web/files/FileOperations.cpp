/*
 * Changes a user's files on behalf of HTTP requests: it makes folders, moves, copies and deletes
 * items, and lists, restores, empties and expires what was deleted. A route checks the request's
 * headers, builds an operation that the connection owns, fills in its inputs and starts it, so
 * every input must be set before Start. The disk work then runs on the blocking pool, where it
 * leaves a status and a body; the completion sends them. Each change to a path keeps one order:
 * resolve the paths, ask the access policy, ask the locks, then touch the disk. Errors of the disk
 * become HTTP statuses in one shared table.
 */
#include "web/files/FileOperations.h"

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <mutex>
#include <set>

#include "base/fs/EntryNames.h"
#include "base/fs/FolderTrees.h"
#include "base/fs/MappingFolders.h"
#include "base/fs/OwnFiles.h"
#include "base/fs/Trash.h"
#include "config/CLoadConfig.h"
#include "http/http_request.h"
#include "http/http_response.h"
#include "messages/Report.h"
#include "users/CUser.h"
#include "users/CUserProvider.h"
#include "web/DravoHTTP.h"
#include "web/auth/ServerOrigin.h"
#include "web/dav/DavCommon.h"

namespace marlox {

namespace {

// The 64-bit type matters: it makes the product with an int number of days 64 bits wide. 30000
// days are 2592000000 seconds, which a 32-bit int cannot hold.
constexpr int64_t kSecondsPerDay = 86400;
// Stands in the trash record for a user with an empty name. It must not be empty itself, because a
// record without a deleter is treated as not made by this server.
constexpr std::string_view kGuestDeleter = "(guest)";

// An HTTP status with its text, for the helpers outside the class, which cannot call answer
// themselves.
struct Outcome {
    int code;
    std::string text;
};

// The answer to a failed step on the disk.
Outcome FromError(int error, std::string_view what) {
    std::string subject(what);
    // The cases follow what the errors mean to a WebDAV client: 409 for a missing folder on the
    // way, 412 for a destination in the way, 507 for no room. A caller that wants another status
    // must test the error first, as making a folder does with EEXIST, which would be 412 here and
    // has to be 405.
    switch (error) {
        case ENOENT:
        case ENOTDIR:
            return {409, subject + ": a folder on the way does not exist (any more)."};
        case EEXIST:
        case ENOTEMPTY:
            return {412, subject + ": the destination exists."};
        case ENAMETOOLONG:
            return {400, subject + ": the name is longer than the file system allows."};
        case EACCES:
        case EPERM:
        case EROFS:
            return {403, subject + ": the server's account may not change this folder (" + std::strerror(error) + ")."};
        case EXDEV:
        case ELOOP:
            return {403, subject + ": the path leads out of its shared folder."};
        // rename reports EINVAL when the new place lies below the item that is being moved.
        case EINVAL:
            return {409, subject + ": a folder cannot be moved or copied into itself."};
        case ENOSPC:
        case EDQUOT:
            return {507, subject + ": the disk is full."};
        default:
            return {500, subject + ": " + std::strerror(error) + "."};
    }
}

Principal PrincipalOf(const std::string& userName) { return UserPrincipal(userName); }

// Used both when a deletion is recorded and when a record is compared with a user, so the two
// sides agree on the guest. A change here orphans the items already in the trashes.
std::string DeleterName(const std::string& userName) {
    return userName.empty() ? std::string(kGuestDeleter) : userName;
}

// A resolved item below a mapping's folder: the resolution, the folder's handle, the path beneath
// it and the item's own record (a link: the link's).
struct Item {
    VfsCursor cursor;
    fs::MappingFolder folder;
    std::string relative;
    // Taken without following a final link. Its st_dev later picks the trash and tells whether a
    // move crosses file systems.
    struct stat st {};
    bool exists = false;
};

// Resolves path (normalised, no trailing slash) as an existing item of the user's that the user
// may change: a node of the tree is the administrator's (403). 0 when resolved; else outcome set.
bool ResolveItem(const std::string& path, const VfsNode& root, Item& item, Outcome& outcome) {
    // Resolve rewrites the path it is given, so it gets a copy and the messages keep the path that
    // was asked for.
    std::string resolved = path;
    if (!item.cursor.Resolve(resolved, root, VfsCursor::OPEN_DECIDES)) {
        outcome = {404, "There is no " + path + "."};
        return false;
    }
    // An empty beneath means that the path is the mapping's own folder, which has no name below
    // the opened handle that could be renamed or removed. With /docs mapped to a folder, /docs is
    // refused here and /docs/a.txt goes on with the relative path a.txt.
    const VfsEffective& effective = item.cursor.effective;
    if (item.cursor.node != nullptr || effective.beneath.empty() || effective.mappingPath.empty()) {
        outcome = {403, path + " is a shared folder the administrator made: it cannot be changed here."};
        return false;
    }
    // Deleted items are reached through the trash operations alone. A mapping that happens to
    // contain the trash answers as if nothing were there.
    if (fs::IsInTrash(effective.realPath, fs::DataHome())) {
        outcome = {404, "There is no " + path + "."};
        return false;
    }
    int error = 0;
    item.folder = fs::OpenMappingFolder(effective.mappingPath, effective.followLinks, error);
    if (!item.folder) {
        outcome = {404, "There is no " + path + "."};
        return false;
    }
    item.relative = effective.beneath;
    // This is the real test of existence, since a resolution with OPEN_DECIDES leaves that
    // question to whoever opens the path. The last argument keeps a final link unfollowed, so a
    // delete or a move acts on the link and not on its target.
    error = item.folder->Stat(item.relative, item.st, false);
    // The server's own files are not there for a share's clients.
    if (error != 0 || fs::OwnFiles::IsOwn(item.st)) {
        outcome = {404, "There is no " + path + "."};
        return false;
    }
    // Nor may a folder that holds them be moved or deleted with them.
    if (S_ISDIR(item.st.st_mode) && !fs::OwnFiles::Inside(effective.realPath).empty()) {
        outcome = {403, path + " holds files of the server itself: it cannot be changed here."};
        return false;
    }
    item.exists = true;
    return true;
}

// A new entry name in the folder of path: the folder resolved (it must exist and be a real
// folder) and the entry's record when something is there already.
struct NewEntry {
    VfsCursor parent;
    std::string name;
    fs::MappingFolder folder;
    std::string parentRelative;  // the folder, beneath the mapping's folder
    std::string relative;        // the entry
    // True for an entry on the disk and for a node of the tree alike. In the second case folder,
    // relative, st and existing stay unset, so a caller must leave on exists or mapped before it
    // uses them.
    bool exists = false;
    struct stat st {};
    VfsCursor existing;   // resolved when exists
    bool mapped = false;  // a node of the tree has this name
};

// Succeeds for a free name and for a taken one: exists tells them apart, and each caller decides
// what a taken name means. It fails, with outcome set, when the name is not allowed or the folder
// cannot take an entry.
bool ResolveNewEntry(const std::string& path, const VfsNode& root, NewEntry& entry, Outcome& outcome) {
    std::string folderPath;
    if (!SplitLastElement(path, folderPath, entry.name)) {
        outcome = {403, "The top folder cannot be changed."};
        return false;
    }
    if (const char* problem = NameProblem(entry.name)) {
        outcome = {400, problem};
        return false;
    }
    if (const char* problem = MacMetadataProblem(entry.name)) {
        outcome = {403, problem};
        return false;
    }
    // The folder is resolved in full, without OPEN_DECIDES, because its absence must be known here
    // to give 409. A path that resolves to a file (fileType other than 1) counts as no folder.
    std::string resolved = folderPath;
    if (!entry.parent.Resolve(resolved, root) || entry.parent.effective.fileType != 1) {
        outcome = {409, "The folder " + folderPath + " does not exist."};
        return false;
    }
    const VfsEffective& parent = entry.parent.effective;
    // A node of the tree hides an entry of the same name on the disk, so the nodes are asked
    // first. Without this an item could be put under a name where the user's tree shows something
    // else.
    if (entry.parent.node != nullptr && entry.parent.node->children.count(entry.name) != 0) {
        entry.mapped = true;
        entry.exists = true;
        return true;
    }
    // A node that merely groups shared folders has no folder of the host behind it, so there is no
    // place to put the entry.
    if (parent.realPath.empty() || parent.mappingPath.empty()) {
        outcome = {403, "New items can only go into a shared folder, not into " + folderPath + "."};
        return false;
    }
    int error = 0;
    entry.folder = fs::OpenMappingFolder(parent.mappingPath, parent.followLinks, error);
    if (!entry.folder) {
        outcome = {409, "The folder " + folderPath + " does not exist."};
        return false;
    }
    entry.parentRelative = parent.beneath;
    entry.relative = fs::JoinRelative(parent.beneath, entry.name);
    error = entry.folder->Stat(entry.relative, entry.st, false);
    if (error == 0) {
        // The record proves that the entry is there; resolving its path adds the attributes that
        // the access policy and the locks need when it is to be replaced. Trailing slashes go
        // first, since the path may have been written as a folder's.
        entry.exists = true;
        std::string full = path;
        while (full.size() > 1 && full.back() == '/')
            full.pop_back();
        (void)entry.existing.Resolve(full, root, VfsCursor::OPEN_DECIDES);
    } else if (error != ENOENT) {
        outcome = FromError(error, "The folder " + folderPath);
        return false;
    }
    return true;
}

// "/docs/a//" becomes "/docs/a", and "/" stays as it is. Clients write a folder with or without
// the last slash; comparisons of paths and lock look-ups need one form.
std::string WithoutTrailingSlashes(std::string path) {
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

// The 64-bit FNV-1a hash. Its result depends on the text alone, so an id from a list still matches
// in a later request, even after a restart, which std::hash does not promise.
uint64_t Fnv1a(std::string_view text) {
    uint64_t hash = 14695981039346656037ULL;
    for (const char c : text) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 1099511628211ULL;
    }
    return hash;
}

std::string Hex(std::string_view bytes) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (const char c : bytes) {
        // The cast comes before the shift: a byte above 127 may be a negative char, and shifting
        // that would give a negative index. "a.b" becomes "612e62".
        out += kHex[static_cast<unsigned char>(c) >> 4];
        out += kHex[static_cast<unsigned char>(c) & 15];
    }
    return out;
}

// Takes exactly what Hex writes: pairs of lower-case digits, so "2e" gives 2 * 16 + 14 = 46, the
// dot. On false, out may hold the bytes decoded so far and must not be used.
bool Unhex(std::string_view text, std::string& out) {
    if (text.size() % 2 != 0)
        return false;
    auto digit = [](char c) {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        return -1;
    };
    out.clear();
    for (size_t i = 0; i < text.size(); i += 2) {
        const int high = digit(text[i]);
        const int low = digit(text[i + 1]);
        if (high < 0 || low < 0)
            return false;
        out += static_cast<char>(high * 16 + low);
    }
    return true;
}

// The id of an item in a trash: the trash folder's hash (16 hex digits), then the item's name in
// hex. The client never sees a host path.
std::string TrashId(const std::string& trash, std::string_view name) {
    // Sixteen digits and the closing zero. The padding to full width is part of the id's format:
    // run_trash cuts the name off at position 16, whatever the hash is.
    char hash[17];
    std::snprintf(hash, sizeof hash, "%016llx", static_cast<unsigned long long>(Fnv1a(trash)));
    return std::string(hash) + Hex(name);
}

void CollectRealPaths(const VfsNode& node, std::set<std::string>& out) {
    // A real path that is empty or not absolute leads to no folder to look up and is passed over;
    // its children are still visited. The set drops the folders that several users share.
    if (!node.realPath.empty() && node.realPath[0] == '/')
        out.insert(node.realPath);
    for (const auto& child : node.children)
        CollectRealPaths(*child.second, out);
}

// Every trash (existing) that the mappings of trees lead to, and the home trash.
std::vector<std::string> KnownTrashes(const std::vector<const VfsNode*>& trees) {
    std::set<std::string> realPaths;
    for (const VfsNode* tree : trees)
        CollectRealPaths(*tree, realPaths);
    const std::string dataHome = fs::DataHome();
    // A set, because many mappings lie on one disk and lead to the same trash. Each trash must
    // come out once, or its items would be listed twice.
    std::set<std::string> trashes;
    if (!dataHome.empty()) {
        struct stat st;
        if (::stat((dataHome + "/Trash/info").c_str(), &st) == 0)
            trashes.insert(dataHome + "/Trash");
    }
    for (const std::string& realPath : realPaths) {
        struct stat st;
        // A mapping whose folder is gone, such as one on an unmounted disk, is skipped; the other
        // mappings still give their trashes.
        if (::stat(realPath.c_str(), &st) != 0)
            continue;
        std::string trash;
        // The false asks for a trash that exists already: looking around must not make one. The
        // deletion in run passes true instead.
        if (fs::FindTrash(realPath, st.st_dev, dataHome, false, trash) == 0)
            trashes.insert(trash);
    }
    return {trashes.begin(), trashes.end()};
}

}  // namespace

// --- Pure parts ---------------------------------------------------------------------------

AccessDecision DecideOperation(const Principal& who, FileOperationKind kind, const OperationPlaces& places) {
    // Asks the policy one step at a time and returns the first refusal, so its reason names what
    // is missing. Moving a file over another asks ACCESS_DELETE on the item, ACCESS_CREATE on the
    // destination's folder and ACCESS_REPLACE on the old file. With no refusal the decision of the
    // last step asked is returned.
    AccessDecision decision;
    auto step = [&](AccessAction action, const VfsEntry* where) {
        // A place that is not involved passes and leaves the decision untouched. So when nothing
        // is replaced, the answer for the destination's folder stands.
        if (where == nullptr)
            return true;
        decision = Decide(who, action, *where);
        return decision.allowed;
    };
    switch (kind) {
        case FILE_OP_MAKE_FOLDER:
            step(ACCESS_MAKE_FOLDER, places.intoFolder);
            return decision;
        case FILE_OP_DELETE:
            step(places.itemIsFolder ? ACCESS_DELETE_FOLDER : ACCESS_DELETE, places.item);
            return decision;
        case FILE_OP_MOVE:
            if (!step(places.itemIsFolder ? ACCESS_DELETE_FOLDER : ACCESS_DELETE, places.item))
                return decision;
            break;
        case FILE_OP_COPY:
            if (!step(places.itemIsFolder ? ACCESS_LIST : ACCESS_READ, places.item))
                return decision;
            break;
        default:
            return decision;
    }
    if (!step(places.itemIsFolder ? ACCESS_MAKE_FOLDER : ACCESS_CREATE, places.intoFolder))
        return decision;
    // Replacing a folder takes away everything in it, so it needs the right to delete a folder and
    // not merely to replace a file.
    step(places.replacedIsFolder ? ACCESS_DELETE_FOLDER : ACCESS_REPLACE, places.replaced);
    return decision;
}

// Returns nullptr for a usable name, else the text for the client. The names of trash folders are
// refused because an entry made under one would be taken for a trash of the disk.
const char* NameProblem(std::string_view name) {
    if (const char* problem = fs::EntryNameProblem(name))
        return problem;
    if (fs::IsTrashName(name))
        return "This name belongs to the trash folders of the disk.";
    return nullptr;
}

bool DestinationPath(std::string_view value, std::string_view host, std::string& path, bool& otherHost) {
    otherHost = false;
    if (value.empty())
        return false;
    std::string_view target = value;
    if (value.front() != '/') {
        const size_t scheme = value.find("://");
        if (scheme == std::string_view::npos)
            return false;
        const std::string_view protocol = value.substr(0, scheme);
        if (protocol != "http" && protocol != "https")
            return false;
        const size_t pathStart = value.find('/', scheme + 3);
        const std::string_view origin = value.substr(0, pathStart);
        if (!OriginMatchesHost(origin, host)) {
            otherHost = true;
            return false;
        }
        target = pathStart == std::string_view::npos ? std::string_view("/") : value.substr(pathStart);
    }
    // The query and the fragment are cut before decoding. In the other order a "%3F" in a file's
    // name would turn into "?" and cut the name short.
    target = target.substr(0, target.find_first_of("?#"));
    path.assign(target);
    UrlDecodePath(path);
    return !path.empty() && path.front() == '/';
}

// "/a/b/" gives "/a" and "b", and "/a" gives "/" and "a", so on success the folder is not empty.
// False for "/" and for text without a slash, which have no folder to work in.
bool SplitLastElement(std::string_view path, std::string& folder, std::string& name) {
    while (!path.empty() && path.back() == '/')
        path.remove_suffix(1);
    if (path.empty())
        return false;
    const size_t slash = path.rfind('/');
    if (slash == std::string_view::npos)
        return false;
    folder.assign(slash == 0 ? std::string_view("/") : path.substr(0, slash));
    name.assign(path.substr(slash + 1));
    return true;
}

// The mark goes before the last extension, so the file keeps its type: "report.txt" becomes
// "report (restored).txt", then "report (restored 2).txt". A dot in first place starts no
// extension: ".profile" becomes ".profile (restored)".
std::string RestoredName(std::string_view name, int attempt) {
    size_t dot = name.rfind('.');
    if (dot == 0 || dot == std::string_view::npos)
        dot = name.size();
    std::string out(name.substr(0, dot));
    out += attempt <= 1 ? " (restored)" : " (restored " + std::to_string(attempt) + ")";
    out += name.substr(dot);
    return out;
}

// File names on the disk may be any bytes, while JSON must be valid UTF-8. Bytes that form no
// sequence are replaced, so one odd name cannot make the whole list unreadable for the browser.
std::string JsonString(std::string_view text) {
    std::string out = "\"";
    for (size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            if (c == '"' || c == '\\') {
                out += '\\';
                out += static_cast<char>(c);
            } else if (c < 0x20) {
                char escaped[8];
                std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
                out += escaped;
            } else {
                out += static_cast<char>(c);
            }
            ++i;
            continue;
        }
        // One UTF-8 sequence, checked: its length from the lead byte, continuation bytes after.
        size_t length = 0;
        // The bytes 0x80 to 0xBF cannot start a sequence, and 0xC0, 0xC1 and anything above 0xF4
        // do not occur in UTF-8. For these length stays 0, which marks the byte as invalid.
        if (c >= 0xC2 && c <= 0xDF)
            length = 2;
        else if (c >= 0xE0 && c <= 0xEF)
            length = 3;
        else if (c >= 0xF0 && c <= 0xF4)
            length = 4;
        // The length is compared with the text before any later byte is read, so a sequence cut
        // off at the end is invalid and not read past.
        bool valid = length != 0 && i + length <= text.size();
        for (size_t k = 1; valid && k < length; ++k)
            valid = (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80;
        if (valid) {
            out.append(text.substr(i, length));
            i += length;
        } else {
            // U+FFFD, the replacement character. Only the one bad byte is passed, so a valid
            // character right after it survives: the bytes E9 74 give the replacement and then
            // "t".
            out += "\xEF\xBF\xBD";
            ++i;
        }
    }
    out += '"';
    return out;
}

// --- The operation ------------------------------------------------------------------------

namespace {

// The real path a new entry has (or the existing one it replaces): what the locks are keyed by.
std::string EntryRealPath(const NewEntry& entry) {
    if (entry.exists && !entry.existing.effective.realPath.empty())
        return entry.existing.effective.realPath;
    if (entry.parent.effective.realPath.empty())
        return std::string();
    // A name that does not exist yet cannot be resolved, so its path is put together from the
    // folder's. Normalising gives one spelling, since locks are found by comparing paths.
    return NormalizeVfsPath(JoinRealPath(entry.parent.effective.realPath, entry.name));
}

}  // namespace

CFileOperation::CFileOperation(DravoHTTP& connection, FileOperationKind operation)
    : kind(operation), connection_(connection) {}

CFileOperation::~CFileOperation() = default;

// When the pool refuses the job, operation_done will not run, so the answer is sent here and the
// hold ends with this function. Otherwise the hold is handed over, and operation_done adopts it.
void CFileOperation::Start() {
    // The connection stays until the completion has answered on it.
    PendingOperation connectionHold = PendingOperation::Begin(connection_);
    if (!CBlockingPool::Call(*this, job_, &CFileOperation::run_job, this, IoHandlerOf(&CFileOperation::operation_done),
                             this)) {
        connection_.send_answer(503, "Service Unavailable", "text/plain; charset=utf-8", "The server is stopping.");
        return;
    }
    connectionHold.HandOver();
}

// The pool calls a plain function; the context is the object that Start passed. The result travels
// in the members, so the returned number carries nothing.
uint64_t CFileOperation::run_job(BlockingJob& job) {
    static_cast<CFileOperation*>(job.context)->run();
    return 0;
}

void CFileOperation::operation_done(IoPacket*, uint64_t, bool failed) {
    // Released when this returns, after the answer was started.
    const PendingOperation connectionHold = PendingOperation::Adopt(connection_);
    // The job did not complete, so whatever the members hold is replaced by a plain 503.
    if (failed) {
        status_ = 503;
        body_ = "The server is stopping.";
        json_ = false;
    }
    if (!json_ && status_ >= 400)
        MX_TRACE("%x %.*s %s: %d %s\n", connection_.TraceId(), static_cast<int>(connection_.request.method.size()),
                 connection_.request.method.data(), path.c_str(), status_, body_.c_str());
    connection_.textBody = std::move(body_);
    const std::string_view type = json_  ? "application/json"
                                  : xml_ ? "application/xml; charset=utf-8"
                                         : "text/plain; charset=utf-8";
    // HTTP requires an Allow header with a 405, which a folder gets here when its name is already
    // taken.
    if (status_ == 405) {
        // What an existing item's URL takes instead (a new folder's name is taken).
        connection_.send_answer(status_, ReasonPhrase(status_), type, connection_.textBody,
                                {{"Allow", "GET, HEAD, POST, DELETE, MOVE, COPY"}});
        return;
    }
    connection_.send_answer(status_, ReasonPhrase(status_), type, connection_.textBody);
}

// Stores the answer without sending it; operation_done does that later. The last call wins, which
// the delete relies on: a 507 from a failed trash is replaced by 204 once the item has been
// removed for good.
void CFileOperation::answer(int code, std::string text) {
    status_ = code;
    body_ = std::move(text);
}

// True means refused, with the answer already set, so the caller simply returns. The path in the
// user's tree and the path on the host are both passed. The body of a 423 is XML, which xml_ tells
// operation_done.
bool CFileOperation::locked(std::string_view itemPath, std::string_view realPath, WriteScope scope) {
    if (!locks)
        return false;
    const LockVerdict verdict = locks->MayWrite(itemPath, realPath, scope);
    if (verdict)
        return false;
    xml_ = verdict.status == 423;
    answer(verdict.status, LockRefusalBody(verdict));
    return true;
}

// Runs on the blocking pool, where waiting for the disk is allowed. Each way out goes through
// answer, directly or inside refuse, trash or locked; leaving without it would send a status that
// nobody chose.
void CFileOperation::run() {
    const Principal who = PrincipalOf(userName);
    const std::string dataHome = fs::DataHome();
    Outcome outcome{500, "The operation failed."};
    auto refuse = [&](const AccessDecision& decision) {
        MX_TRACE("%s\n", RefusalText(who, decision).c_str());
        answer(403, std::string("Not allowed: ") + decision.reason + ".");
    };
    // Moves the entry relative of folder into its trash; false with the answer set.
    auto trash = [&](const fs::CBeneathFolder& folder, const std::string& relative, const std::string& realPath,
                     dev_t device, const std::string& virtualPath) {
        // The record is what a restore works from: by decides who may bring the item back and in
        // whose tree, and virtualPath says where it goes.
        fs::TrashRecord record;
        record.path = realPath;
        record.deleted = static_cast<int64_t>(std::time(nullptr));
        record.by = DeleterName(userName);
        record.virtualPath = virtualPath;
        std::string bin;
        int error = fs::FindTrash(realPath, device, dataHome, true, bin);
        std::string name;
        if (error == 0)
            error = fs::MoveToTrash(folder, relative, bin, record, name);
        if (error == EXDEV) {
            // The home trash is on the same device but another mount (a bind mount): the trash
            // at the top of the item's own mount.
            error = fs::TopdirTrash(fs::TopDirectory(realPath, device), true, bin);
            if (error == 0)
                error = fs::MoveToTrash(folder, relative, bin, record, name);
        }
        if (error == 0)
            return true;
        // The item vanished between its look-up and the move to the trash, so this is no fault of
        // the trash.
        if (error == ENOENT) {
            answer(404, "There is no " + virtualPath + ".");
        } else {
            // The 507 is also a signal: the delete case reads status_ and removes the item for
            // good on this status alone, if the mapping allows it. Another status here would
            // switch that off.
            answer(507, "No trash can be made on the disk of " + virtualPath + " (" + std::strerror(error) +
                            "), so it was not deleted.");
        }
        return false;
    };

    switch (kind) {
        case FILE_OP_MAKE_FOLDER: {
            NewEntry entry;
            if (!ResolveNewEntry(path, *root, entry, outcome))
                return answer(outcome.code, outcome.text);
            // Past this test the entry is free and not a node of the tree, so entry.folder is open
            // and can be used below.
            if (entry.exists)
                return answer(405, WithoutTrailingSlashes(path) + " exists already.");
            OperationPlaces places;
            places.intoFolder = &entry.parent.effective;
            if (const AccessDecision decision = DecideOperation(who, kind, places); !decision)
                return refuse(decision);
            // WRITE_MEMBER fits a new name, which changes the list of its folder; WRITE_TREE is
            // for an item that goes away together with all below it.
            if (locked(WithoutTrailingSlashes(path), EntryRealPath(entry), WRITE_MEMBER))
                return;
            const int error = entry.folder->MakeFolder(entry.relative, 0755);
            // Someone else took the name after it was looked up. The answer is the same 405 as
            // above, not the 412 that FromError would give.
            if (error == EEXIST)
                return answer(405, WithoutTrailingSlashes(path) + " exists already.");
            if (error != 0) {
                outcome = FromError(error, "The folder " + WithoutTrailingSlashes(path));
                return answer(outcome.code, outcome.text);
            }
            return answer(201);
        }
        case FILE_OP_DELETE: {
            const std::string itemPath = WithoutTrailingSlashes(path);
            Item item;
            if (!ResolveItem(itemPath, *root, item, outcome))
                return answer(outcome.code, outcome.text);
            OperationPlaces places;
            places.item = &item.cursor.effective;
            places.itemIsFolder = S_ISDIR(item.st.st_mode);
            if (const AccessDecision decision = DecideOperation(who, kind, places); !decision)
                return refuse(decision);
            if (locked(itemPath, item.cursor.effective.realPath, WRITE_TREE))
                return;
            if (!trash(*item.folder, item.relative, item.cursor.effective.realPath, item.st.st_dev, itemPath)) {
                // A 404 or any other status ends here. Only a missing trash on a mapping that
                // allows it leads on to the removal, whose success then overwrites the stored 507.
                if (status_ != 507 || !item.cursor.effective.deleteWithoutTrash)
                    return;
                // The mapping's "delete without trash": removed for good.
                if (const int error = fs::RemoveTree(*item.folder, item.relative); error != 0) {
                    outcome = FromError(error, itemPath);
                    return answer(outcome.code, outcome.text);
                }
            }
            // Its locks went with it.
            ServerLocks().ReleaseTree(item.cursor.effective.realPath, LockClock());
            return answer(204);
        }
        case FILE_OP_MOVE:
        case FILE_OP_COPY: {
            const std::string itemPath = WithoutTrailingSlashes(path);
            const std::string targetPath = WithoutTrailingSlashes(destination);
            Item item;
            if (kind == FILE_OP_COPY) {
                // A mapped folder may be copied (only moving it away changes the administrator's
                // tree); its content is below its own folder.
                std::string resolved = itemPath;
                if (!item.cursor.Resolve(resolved, *root, VfsCursor::OPEN_DECIDES) ||
                    item.cursor.effective.mappingPath.empty()) {
                    return answer(404, "There is no " + itemPath + ".");
                }
                int error = 0;
                item.folder =
                    fs::OpenMappingFolder(item.cursor.effective.mappingPath, item.cursor.effective.followLinks, error);
                item.relative = item.cursor.effective.beneath;
                // For the mapped folder itself relative is empty, and then the last argument of
                // Stat is true: the folder behind the mapping is wanted, even if the mapping names
                // a link. Below it, a link is taken as a link. Items in a trash and the server's
                // own files answer as missing.
                if (!item.folder || fs::IsInTrash(item.cursor.effective.realPath, dataHome) ||
                    item.folder->Stat(item.relative, item.st, item.relative.empty()) != 0 ||
                    fs::OwnFiles::IsOwn(item.st))
                    return answer(404, "There is no " + itemPath + ".");
            } else if (!ResolveItem(itemPath, *root, item, outcome)) {
                return answer(outcome.code, outcome.text);
            }
            if (targetPath == itemPath)
                return answer(403, "The source and the destination are the same.");
            // The character after the common prefix must be a slash, so moving "/a" to "/a/b" is
            // refused while "/a" to "/ab" goes on. "/" already ends in its slash and needs its own
            // test.
            if (targetPath.size() > itemPath.size() && targetPath.compare(0, itemPath.size(), itemPath) == 0 &&
                (targetPath[itemPath.size()] == '/' || itemPath == "/"))
                return answer(409, "A folder cannot be moved or copied into itself.");
            NewEntry entry;
            if (!ResolveNewEntry(targetPath, *root, entry, outcome))
                return answer(outcome.code, outcome.text);
            // Must come before any use of entry.folder, which is not opened for a node of the
            // tree.
            if (entry.mapped)
                return answer(403, targetPath + " is a shared folder the administrator made: it cannot be replaced.");
            if (entry.exists && !overwrite)
                return answer(412, targetPath + " exists, and the request asks not to overwrite it.");
            const bool itemIsFolder = S_ISDIR(item.st.st_mode);
            const bool replacedIsFolder = entry.exists && S_ISDIR(entry.st.st_mode);
            OperationPlaces places;
            places.item = &item.cursor.effective;
            places.itemIsFolder = itemIsFolder;
            places.intoFolder = &entry.parent.effective;
            if (entry.exists) {
                places.replaced = &entry.existing.effective;
                places.replacedIsFolder = replacedIsFolder;
            }
            if (const AccessDecision decision = DecideOperation(who, kind, places); !decision)
                return refuse(decision);
            // A move takes the item out of its folder; either puts a new entry in the destination's
            // folder, or replaces what is there with everything below it.
            if (kind == FILE_OP_MOVE && locked(itemPath, item.cursor.effective.realPath, WRITE_TREE))
                return;
            if (locked(targetPath, EntryRealPath(entry), entry.exists ? WRITE_TREE : WRITE_MEMBER))
                return;
            // A file replaces a file in one rename; anything else that is replaced goes into the
            // trash first.
            const bool replaceInRename = entry.exists && !itemIsFolder && !replacedIsFolder;
            // When the old entry cannot go into the trash the whole request stops, before the
            // source was touched. A mapping's permission to delete without trash is not consulted
            // for a replacement.
            if (entry.exists && !replaceInRename &&
                !trash(*entry.folder, entry.relative, entry.existing.effective.realPath, entry.st.st_dev, targetPath))
                return;
            // 201 tells the client that a new entry was made, 204 that an existing one was
            // replaced.
            const int status = entry.exists ? 204 : 201;
            int error = EXDEV;
            if (kind == FILE_OP_MOVE) {
                // The last argument forbids replacing unless a file takes the place of a file. If
                // the name was taken again in the meantime, the rename fails with EEXIST and the
                // client gets a 412, instead of losing the new entry.
                error = item.folder->RenameInto(item.relative, *entry.folder, entry.relative, !replaceInRename);
                if (error == EXDEV) {
                    // Another file system, or a path leading out of a folder: the devices tell.
                    struct stat into;
                    // EXDEV has two causes. If the destination's folder is on the source's device,
                    // the path led out of its shared folder and the error stands as a 403. If the
                    // devices differ, -1, which is no errno value, marks that the move goes on as
                    // a copy and a removal.
                    if (entry.folder->Stat(entry.parentRelative, into) != 0 || into.st_dev == item.st.st_dev)
                        error = EXDEV;
                    else
                        error = -1;  // copy then remove
                }
                if (error == 0) {
                    // The locks of the source stay behind with its name (none follows the item).
                    ServerLocks().ReleaseTree(item.cursor.effective.realPath, LockClock());
                    return answer(status);
                }
                if (error != -1) {
                    outcome = FromError(error, "Moving " + itemPath);
                    return answer(outcome.code, outcome.text);
                }
            }
            // A copy under a temporary name in the destination's folder, synced, then renamed
            // into place: a partial copy is never seen under the final name.
            const std::string temporary = fs::JoinRelative(entry.parentRelative, fs::TemporaryName(".part"));
            // Depth 0 copies a folder without its content. For a file the depth has no meaning, so
            // shallow is dropped.
            error = fs::CopyTree(*item.folder, item.relative, *entry.folder, temporary, shallow && itemIsFolder);
            if (error == 0)
                error = fs::SyncFileSystem(*entry.folder, entry.parentRelative);
            if (error == 0)
                error = entry.folder->Rename(temporary, entry.relative, !replaceInRename);
            if (error != 0) {
                (void)fs::RemoveTree(*entry.folder, temporary);
                outcome = FromError(error, (kind == FILE_OP_MOVE ? "Moving " : "Copying ") + itemPath);
                return answer(outcome.code, outcome.text);
            }
            if (kind == FILE_OP_MOVE) {
                // Only once the copy is complete and on the disk.
                if (const int removed = fs::RemoveTree(*item.folder, item.relative); removed != 0) {
                    // Both copies exist now, so the text says which half was done: the client must
                    // not take the failure for an unchanged source.
                    outcome = FromError(removed, "The copy of " + itemPath + " is made, but removing the original");
                    return answer(outcome.code, outcome.text);
                }
                ServerLocks().ReleaseTree(item.cursor.effective.realPath, LockClock());
            }
            return answer(status);
        }
        case FILE_OP_TRASH_LIST:
        case FILE_OP_TRASH_RESTORE:
        case FILE_OP_TRASH_EMPTY:
            return run_trash();
    }
}

void CFileOperation::run_trash() {
    const Principal who = PrincipalOf(userName);
    const std::string me = DeleterName(userName);
    std::vector<const VfsNode*> all;
    all.reserve(trees.size());
    for (const auto& [name, tree] : trees)
        all.push_back(tree.get());
    const std::vector<std::string> trashes = KnownTrashes(all);
    // Deletions recorded by this server carry a deleter, so an item without one came into the
    // trash by another way. It is left alone throughout: not listed, restored, emptied or expired.
    auto mine = [&](const fs::TrashItem& item) {
        return !item.record.by.empty() && (administrator || item.record.by == me);
    };
    if (kind == FILE_OP_TRASH_LIST) {
        std::string json = "{\"items\":[";
        bool first = true;
        for (const std::string& bin : trashes) {
            std::vector<fs::TrashItem> items;
            (void)fs::ListTrash(bin, items);
            for (const fs::TrashItem& item : items) {
                if (!mine(item))
                    continue;
                std::string folder;
                std::string name;
                // A record whose original path has no last element still gets a name to show, the
                // one it has in the trash.
                if (!SplitLastElement(item.record.virtualPath, folder, name))
                    name = item.name;
                json += first ? "{" : ",{";
                first = false;
                json += "\"id\":" + JsonString(TrashId(bin, item.name));
                json += ",\"name\":" + JsonString(name);
                json += ",\"path\":" + JsonString(item.record.virtualPath);
                json += item.folder ? ",\"folder\":true" : ",\"folder\":false";
                json += ",\"size\":" + std::to_string(item.size);
                json += ",\"deleted\":" + std::to_string(item.record.deleted);
                json += ",\"by\":" + JsonString(item.record.by);
                json += "}";
            }
        }
        // The administrator sees every user's deleted items and may empty the trash: the pages
        // offer emptying on this flag, not on whose items happen to be listed.
        json += administrator ? "],\"admin\":true}" : "],\"admin\":false}";
        json_ = true;
        return answer(200, std::move(json));
    }
    if (kind == FILE_OP_TRASH_EMPTY) {
        if (!administrator)
            return answer(403, "Only the administrator can empty the trash.");
        for (const std::string& bin : trashes) {
            std::vector<fs::TrashItem> items;
            (void)fs::ListTrash(bin, items);
            for (const fs::TrashItem& item : items) {
                if (!item.record.by.empty())
                    (void)fs::RemoveFromTrash(bin, item.name);
            }
        }
        return answer(204);
    }
    // Restore: the id names a trash by its hash and the item by its name.
    std::string name;
    // The id needs at least one byte of name after its 16 digits: "612e747874" there decodes to
    // "a.txt". A slash is refused because the name must be a single entry of the trash, not a
    // path.
    if (trashId.size() <= 16 || !Unhex(std::string_view(trashId).substr(16), name) || name.empty() ||
        name.find('/') != std::string::npos)
        return answer(404, "There is no such deleted item.");
    const std::string* bin = nullptr;
    for (const std::string& candidate : trashes) {
        // The hash cannot be turned back into a path, so the id is built again for each known
        // trash and compared whole. A trash that no mapping leads to any more is thus not found.
        if (TrashId(candidate, name) == trashId)
            bin = &candidate;
    }
    fs::TrashItem item;
    if (bin == nullptr || fs::ReadTrashItem(*bin, name, item) != 0 || item.record.by.empty())
        return answer(404, "There is no such deleted item.");
    if (!mine(item))
        return answer(403, "This item was deleted by someone else.");
    // Back where it was in the tree of the user who deleted it.
    const VfsNode* tree = nullptr;
    // Names are compared as the deletion recorded them. For an administrator who restores another
    // user's item this finds the deleter's tree, not the administrator's own.
    for (const auto& [owner, candidate] : trees) {
        if (DeleterName(owner) == item.record.by)
            tree = candidate.get();
    }
    if (tree == nullptr)
        return answer(409, "The user who deleted this item does not exist any more.");
    std::string folderPath;
    std::string originalName;
    if (!SplitLastElement(item.record.virtualPath, folderPath, originalName))
        return answer(409, "The item's original place is unknown.");
    // Tries the original name, then "(restored)", then "(restored 2)" up to "(restored 99)". Only
    // a taken name leads to the next try; a refusal or an error of the disk ends the restore at
    // once, since another name would not help.
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string name2 = attempt == 0 ? originalName : RestoredName(originalName, attempt);
        const std::string target = JoinVirtualPath(folderPath, name2);
        NewEntry entry;
        Outcome outcome{500, std::string()};
        if (!ResolveNewEntry(target, *tree, entry, outcome))
            return answer(outcome.code, outcome.text);
        if (entry.exists)
            continue;
        // Asked for the user who restores, not for the one who deleted, although the folder
        // belongs to the deleter's tree. A restore puts in a new entry, so it needs the right to
        // make one.
        const AccessDecision decision =
            Decide(who, item.folder ? ACCESS_MAKE_FOLDER : ACCESS_CREATE, entry.parent.effective);
        if (!decision)
            return answer(403, std::string("Not allowed: ") + decision.reason + ".");
        if (locked(target, EntryRealPath(entry), WRITE_MEMBER))
            return;
        const int error = fs::RestoreFromTrash(*bin, name, *entry.folder, entry.relative);
        // The name was free a moment ago and has been taken since: the item is still in the trash,
        // so the next name is tried.
        if (error == EEXIST)
            continue;
        if (error != 0) {
            outcome = FromError(error, "Restoring " + item.record.virtualPath);
            return answer(outcome.code, outcome.text);
        }
        json_ = true;
        // The path is sent back because it may differ from the original one by the "(restored)"
        // mark.
        return answer(201, "{\"path\":" + JsonString(target) + "}");
    }
    return answer(409, "Every name for the restored item is taken.");
}

namespace {
// Atomic, so it can be changed while another thread reads it. Relaxed order is enough, as no other
// data is published along with this number.
std::atomic<int> trashDays{kDefaultTrashDays};
}  // namespace

int TrashDays() { return trashDays.load(std::memory_order_relaxed); }

// A negative number becomes 0, which ExpireTrash takes as keeping deleted items without a limit.
void SetTrashDays(int days) { trashDays.store(days < 0 ? 0 : days, std::memory_order_relaxed); }

void ConfigureTrash(CLoadConfig& config) {
    // Starts from the value in force, so that writing the configuration saves it. When reading,
    // ExchangeInt supplies the value, which then goes through SetTrashDays and its lower limit.
    int days = TrashDays();
    config.ExchangeInt("TrashDays", days, kDefaultTrashDays);
    if (!config.IsWriting())
        SetTrashDays(days);
}

void ExpireTrash(const std::vector<std::shared_ptr<const VfsNode>>& trees, int days, int64_t now) {
    if (days <= 0)
        return;
    std::vector<const VfsNode*> all;
    all.reserve(trees.size());
    for (const auto& tree : trees)
        all.push_back(tree.get());
    for (const std::string& bin : KnownTrashes(all)) {
        std::vector<fs::TrashItem> items;
        (void)fs::ListTrash(bin, items);
        for (const fs::TrashItem& item : items) {
            // With 30 days, an item deleted at second 1000000 is due at 1000000 + 2592000 =
            // 3592000 and is removed from second 3592001 on.
            if (!item.record.by.empty() && item.record.deleted + days * kSecondsPerDay < now)
                (void)fs::RemoveFromTrash(bin, item.name);
        }
    }
}

// --- Routes -------------------------------------------------------------------------------

namespace {

// The common start of the operations on a URL: the origin check, the user's tree.
CFileOperation* MakeOperation(DravoHTTP& connection, FileOperationKind kind) {
    // A null result means that the answer has been sent already: the caller must return without
    // sending another.
    if (connection.foreign_origin_refused())
        return nullptr;
    std::shared_ptr<const VfsNode> root;
    if (connection.currentUser())
        root = connection.currentUser()->GetFileSystem();
    if (!root) {
        // Without credentials and without a default user: a client (a WebDAV one) that sends its
        // credentials only when asked is asked.
        if (!connection.hasCredentials())
            connection.send_unauthorized();
        else
            connection.send_not_found();
        return nullptr;
    }
    // The connection takes ownership at once, so no later step can leak the object; the pointer
    // returned is for filling in and starting it. The shared root keeps this tree alive for the
    // pool's work even if the user is given another one meanwhile.
    auto* operation = new CFileOperation(connection, kind);
    connection.handlerObject.reset(operation);
    operation->root = std::move(root);
    operation->userName = std::string(connection.principal().name);
    operation->path = connection.request.path;
    operation->locks.emplace(connection);
    return operation;
}

void SendPlain(DravoHTTP& connection, int code, std::string text) {
    connection.textBody = std::move(text);
    connection.send_answer(code, ReasonPhrase(code), "text/plain; charset=utf-8", connection.textBody);
}

void ServeTransfer(DravoHTTP& connection, FileOperationKind kind) {
    const http_request& request = connection.request;
    const http_header_option* destination = request.FindHeader("Destination");
    if (destination == nullptr) {
        SendPlain(connection, 400, "The request needs a Destination header.");
        return;
    }
    std::string target;
    bool otherHost = false;
    // WebDAV has a status of its own, 502, for a destination on a server that this one cannot
    // write to; a value that makes no sense is a 400.
    if (!DestinationPath(destination->value, connection.server_address(), target, otherHost)) {
        if (otherHost)
            SendPlain(connection, 502, "The destination is on another server.");
        else
            SendPlain(connection, 400, "The Destination header is not a path or a URL of this server.");
        return;
    }
    // WebDAV treats a missing Overwrite header as T. A value other than T or F is refused rather
    // than guessed, because a wrong guess could replace a file.
    bool overwrite = true;
    if (const http_header_option* header = request.FindHeader("Overwrite")) {
        if (header->value == "F" || header->value == "f")
            overwrite = false;
        else if (header->value != "T" && header->value != "t") {
            SendPlain(connection, 400, "Overwrite is T or F.");
            return;
        }
    }
    // No Depth header means the whole tree, as WebDAV defines it. A move takes everything below
    // the folder with it, so 0 is accepted for a copy alone, and "1" for neither.
    bool shallow = false;
    if (const http_header_option* depth = request.FindHeader("Depth")) {
        if (depth->value == "0" && kind == FILE_OP_COPY)
            shallow = true;
        else if (depth->value != "infinity" && depth->value != "Infinity") {
            SendPlain(connection, 400, "Depth is infinity (or 0 for a copy).");
            return;
        }
    }
    CFileOperation* operation = MakeOperation(connection, kind);
    if (operation == nullptr)
        return;
    operation->destination = std::move(target);
    operation->overwrite = overwrite;
    operation->shallow = shallow;
    operation->Start();
}

}  // namespace

void ServeMakeFolder(DravoHTTP& connection) {
    // A body would say what to make inside (an extension this server does not take).
    if (connection.content_length() > 0 || connection.is_chunked_request()) {
        SendPlain(connection, 415, "A new folder is made from a request without a body.");
        return;
    }
    if (CFileOperation* operation = MakeOperation(connection, FILE_OP_MAKE_FOLDER))
        operation->Start();
}

void ServeDelete(DravoHTTP& connection) {
    if (CFileOperation* operation = MakeOperation(connection, FILE_OP_DELETE))
        operation->Start();
}

void ServeMove(DravoHTTP& connection) { ServeTransfer(connection, FILE_OP_MOVE); }

namespace {

void ServeTrash(DravoHTTP& connection, FileOperationKind kind) {
    const bool post = connection.request.method == "POST";
    // The two sides agree for a list without POST and for a restore or an emptying with POST;
    // anything else is a 405. This keeps a plain link from changing the trash.
    if (post != (kind != FILE_OP_TRASH_LIST)) {
        SendPlain(connection, 405, kind == FILE_OP_TRASH_LIST ? "The list is asked for with GET." : "This is a POST.");
        return;
    }
    CFileOperation* operation = MakeOperation(connection, kind);
    if (operation == nullptr)
        return;
    // currentUser is set here: MakeOperation returns an operation only when that user's tree was
    // found.
    operation->administrator = connection.currentUser()->HasRight("Admin");
    if (kind == FILE_OP_TRASH_RESTORE) {
        const auto id = connection.request.parameters.find("id");
        // Without an id trashId stays empty, and the length test in run_trash answers 404.
        if (id != connection.request.parameters.end())
            operation->trashId = id->second;
    }
    // Every user's tree: the trashes their mappings lead to, and the deleting user's tree for a
    // restore.
    if (const std::shared_ptr<CUserProvider>& directory = connection.directory()) {
        // NextUser takes no position, so the directory itself keeps the place in the walk, and the
        // lock must cover the whole loop. The shared trees collected here stay valid after it is
        // released, when the pool uses them.
        std::lock_guard<std::mutex> lock(directory->Mutex());
        for (std::shared_ptr<CUser> user = directory->FirstUser(); user; user = directory->NextUser()) {
            if (std::shared_ptr<const VfsNode> tree = user->GetFileSystem())
                operation->trees.emplace_back(user->GetUserName(), std::move(tree));
        }
    }
    operation->Start();
}

}  // namespace

void ServeTrashList(DravoHTTP& connection) { ServeTrash(connection, FILE_OP_TRASH_LIST); }
void ServeTrashRestore(DravoHTTP& connection) { ServeTrash(connection, FILE_OP_TRASH_RESTORE); }
void ServeTrashEmpty(DravoHTTP& connection) { ServeTrash(connection, FILE_OP_TRASH_EMPTY); }

void ServeCopy(DravoHTTP& connection) { ServeTransfer(connection, FILE_OP_COPY); }

}  // namespace marlox
