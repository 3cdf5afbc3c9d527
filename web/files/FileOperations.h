#pragma once
// File operations on an item's own URL: MKCOL (a new folder), DELETE (into the trash of the
// item's file system, base/fs/Trash.h), MOVE and COPY with a Destination header (an absolute URL
// of this server or an absolute path) and Overwrite (T, the default, or F); and the deleted items
// (the "trash", "trash_restore" and "trash_empty" actions, JSON).
//
// Answers: 201 made, 204 done (replaced, deleted), 400 a name that cannot be (with the reason),
// 403 refused by the access policy or not the user's to change (a mapped folder: a node of the
// tree the administrator made), 404 no such item, 405 MKCOL of something that exists, 409 the
// folder of the new entry missing or a folder moved into itself, 412 the destination exists with
// Overwrite F, 502 a Destination on another server, 507 no trash on the item's file system.
// Every refusal carries one sentence in a text/plain body.
//
// Every path is resolved in the user's tree (VfsCursor) and acted on beneath the mapping's real
// folder (fs::CBeneathFolder): a link is moved, copied and deleted as the link, never through it,
// and nothing outside the mapping is reached. A move within one file system is one renameat2
// (RENAME_NOREPLACE unless it replaces a file); across file systems it is a copy under a
// temporary name in the destination's folder, synced, renamed into place, and only then is the
// source removed. A destination folder that is replaced goes into the trash first. A COPY is
// made the same way (a folder with everything it holds, Depth infinity; Depth 0: the folder
// alone).
//
// Threads: the route runs on a worker and only gathers the request (the user's tree, the names,
// the headers); the resolution, the decisions and the disk work run on the blocking pool, and
// the answer is sent from the job's completion on a worker. The operation object is the
// connection's handlerObject; while its job runs it holds a pending count on the connection.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/CBlockingPool.h"
#include "users/VfsCursor.h"
#include "users/policy/AccessPolicy.h"
#include "web/CHTTPService.h"
#include "web/dav/WriteCheck.h"

namespace marlox {

class CLoadConfig;
class DravoHTTP;

// The routes: MKCOL, DELETE, MOVE, COPY, and the actions trash, trash_restore, trash_empty.
void ServeMakeFolder(DravoHTTP& connection);
void ServeDelete(DravoHTTP& connection);
void ServeMove(DravoHTTP& connection);
void ServeCopy(DravoHTTP& connection);
void ServeTrashList(DravoHTTP& connection);
void ServeTrashRestore(DravoHTTP& connection);
void ServeTrashEmpty(DravoHTTP& connection);

enum FileOperationKind : uint8_t {
    FILE_OP_MAKE_FOLDER = 0,
    FILE_OP_DELETE,
    FILE_OP_MOVE,
    FILE_OP_COPY,
    FILE_OP_TRASH_LIST,
    FILE_OP_TRASH_RESTORE,
    FILE_OP_TRASH_EMPTY,
};

// Where an operation acts, as resolved: the item (delete, move, copy), the folder the new entry
// goes into (make folder, move, copy) and the entry it replaces (move, copy onto an existing
// one); null where the operation has none.
struct OperationPlaces {
    const VfsEntry* item = nullptr;
    bool itemIsFolder = false;
    const VfsEntry* intoFolder = nullptr;
    const VfsEntry* replaced = nullptr;
    bool replacedIsFolder = false;
};

// The access policy's decisions an operation needs, in order; the first refusal (or the last
// allowed decision). Make folder: make folder in intoFolder. Delete: delete (a file) or delete
// folder at item. Move: the delete of item, then create (a file) or make folder in intoFolder,
// then replace (a file) or delete folder at replaced. Copy: read (a file) or list (a folder) at
// item, then as move.
AccessDecision DecideOperation(const Principal& who, FileOperationKind kind, const OperationPlaces& places);

// Null when name may be given to an entry; otherwise why not, as a sentence: what
// fs::EntryNameProblem refuses (empty, "." or "..", "/", "\\", a control character, ill-formed
// UTF-8, longer than a folder entry), or a trash folder's name.
const char* NameProblem(std::string_view name);

// The path of a Destination header value: an absolute path, or an absolute http(s) URL whose
// origin is this server as named by host (the request's Host). Percent-decoded. False for an
// empty or malformed value; otherHost set when the URL names another server.
bool DestinationPath(std::string_view value, std::string_view host, std::string& path, bool& otherHost);

// path without its trailing slashes split into its folder ("/" for a top-level entry) and last
// element; false for the root.
bool SplitLastElement(std::string_view path, std::string& folder, std::string& name);

// The name a restored item gets when its own is taken: " (restored)" before the extension
// ("a.txt" -> "a (restored).txt", "a" -> "a (restored)", ".profile" -> ".profile (restored)"),
// then " (restored 2)"... for attempt 2, 3...
std::string RestoredName(std::string_view name, int attempt);

// A JSON string literal of text (quotes, backslash and control characters escaped; bytes that
// are not UTF-8 replaced with U+FFFD).
std::string JsonString(std::string_view text);

// The trash days setting (General TrashDays, written only when it is not the default): items
// deleted through the server are removed for good this many days after their deletion; 0 keeps
// them. Read and written with the General section (the caller selects it); any thread reads it.
constexpr int kDefaultTrashDays = 30;
int TrashDays();
void SetTrashDays(int days);
void ConfigureTrash(CLoadConfig& config);

// Removes the expired items (deleted through the server more than days days before now) of
// every trash that the mappings of trees lead to. Blocks on the disk: the pool runs it.
void ExpireTrash(const std::vector<std::shared_ptr<const VfsNode>>& trees, int days, int64_t now);

class CFileOperation final : public CHTTPService {
public:
    CFileOperation(DravoHTTP& connection, FileOperationKind kind);
    ~CFileOperation() override;

    // Starts the job on the pool; the answer comes from its completion.
    void Start() override;
    void operation_done(IoPacket* packet, uint64_t bytes, bool failed);

    // The request, gathered on the worker.
    FileOperationKind kind;
    std::string path;
    std::string destination;
    bool overwrite = true;
    bool shallow = false;  // Depth: 0
    std::string userName;  // the principal's name (the guest: empty)
    bool administrator = false;
    std::string trashId;  // trash_restore
    std::shared_ptr<const VfsNode> root;
    // Every user's name and tree (the trash listing, restoring and emptying).
    std::vector<std::pair<std::string, std::shared_ptr<const VfsNode>>> trees;
    // The request's If header and the WebDAV locks (web/dav/WriteCheck.h): an operation that
    // would change a locked item without its token is answered 423 before it touches the disk.
    std::optional<WriteCheck> locks;

private:
    static uint64_t run_job(BlockingJob& job);
    void run();
    void run_trash();
    void answer(int code, std::string text = std::string());
    // True, with the answer (400, 412 or 423) set, when the locks forbid the write.
    bool locked(std::string_view itemPath, std::string_view realPath, WriteScope scope);

    DravoHTTP& connection_;
    BlockingJob job_;
    int status_ = 500;
    std::string body_;
    bool json_ = false;
    bool xml_ = false;  // the answer is the XML of a 423
};

}  // namespace marlox
