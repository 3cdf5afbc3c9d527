#pragma once
// VfsNode: one folder of a virtual file system tree (a user's tree or the built-in pages tree),
// with its real path, its eleven rights and its children; plus the path rules shared by the
// resolution, the editing operations and the listings.
//
// Ownership: a node owns its children. A whole tree is owned through a shared pointer by a user
// (CUser) or by the HTTP listener. A tree has no lock of its own: a live tree is never changed
// in place (a save replaces it as a whole, see CUser::SetFileSystem), so requests read it
// without a lock while they hold the shared pointer; a working copy's tree is changed only under
// its session's lock.

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "users/Rights.h"

namespace marlox {

// Modes of a right and of a real path.
enum VfsMode : int {
    VFS_EXPLICIT = 0,  // the node's own value applies
    VFS_INHERIT = 1,   // the parent's effective value applies (real path: derived from the parent)
    VFS_UNSET = 2,     // behaves like explicit; its key is left out of the configuration file
};

struct VfsRight {
    bool allowed = false;
    int mode = VFS_INHERIT;
};

// The fields a tree node and a listing entry share. Constructed in the default node state:
// no real path, real path derived (mode 1), a folder, every right inherited and denied except
// directory_access, which is allowed.
struct VfsEntry {
    VfsEntry();

    std::string realPath;  // UTF-8 host path; may be empty
    int realPathMode = VFS_INHERIT;
    int fileType = 1;  // 1 folder, 0 file
    std::array<VfsRight, kNumRights> rights;
    // A mapping's "follow links out of this folder" setting (off: a symbolic link below the
    // mapping's real folder is followed only while it stays inside that folder). Meaningful on a
    // node with a real path of its own; stored only when on.
    bool followLinks = false;
    // A mapping's "delete without trash" setting: where no trash can be made on the mapping's
    // file system, a delete removes the item for good instead of being refused. Meaningful and
    // stored like followLinks.
    bool deleteWithoutTrash = false;
    // Filled in by the listings from the host's record of the real entry (0 when unknown): the
    // byte size of a file and the last write time in seconds since the Unix epoch.
    std::uint64_t size = 0;
    std::int64_t mtime = 0;
};

// A listing: entries by name, byte-wise ascending (std::string compares bytes as unsigned).
using VfsListing = std::map<std::string, VfsEntry>;

struct VfsNode : VfsEntry {
    VfsNode() = default;
    // Deep copies: every node with its name, real path, modes, file type, rights and children.
    VfsNode(const VfsNode& other);
    VfsNode& operator=(const VfsNode& other);
    VfsNode(VfsNode&&) noexcept = default;
    VfsNode& operator=(VfsNode&&) noexcept = default;

    // Name -> owned child; a node's name is its key in its parent's map.
    // Transparent: a walk looks children up by views into the path it resolves.
    std::map<std::string, std::unique_ptr<VfsNode>, std::less<>> children;
};

// Every right explicit; file_exists, file_read, file_show, directory_list and directory_access
// allowed, the six others denied. Used for a new user's root and the pages root.
void ApplyRootRights(VfsNode& node);

// Splits a path at every slash: a leading slash is an element of its own ("/"), repeated
// slashes count as one, a trailing slash yields a final "." element. A backslash is an ordinary
// byte of a name.
std::vector<std::string> SplitVfsPath(const std::string& path);
// The same elements as views into path (the added last "." is a view of a literal), in elements
// (cleared first).
void SplitVfsPath(std::string_view path, std::vector<std::string_view>& elements);
// Drops "." elements (except a last one) and removes an element together with a following "..";
// a ".." with nothing left to remove (above the root or at the start) stays.
std::vector<std::string> NormalizeVfsElements(const std::vector<std::string>& elements);
std::string JoinVfsElements(const std::vector<std::string>& elements);
// NormalizeVfsElements on the elements of path, joined back into text ("/Music/../x" -> "/x",
// "/a/" -> "/a/.", "" -> "").
std::string NormalizeVfsPath(const std::string& path);
// True when NormalizeVfsPath would give path back unchanged because nothing in it needs work:
// no "." or ".." element, no empty element (repeated or trailing slash). The common case of a
// request or a mapped folder, checked without building the elements.
bool IsNormalVfsPath(std::string_view path);

// Joins a host path and a name: the name alone when the path is empty; otherwise a slash is
// inserted unless the path ends with one or the name begins with one. (On Linux a backslash or
// a colon is an ordinary byte of a name, so neither saves the slash: "R" and "\x" give "R/\x",
// never the sibling "R\x".)
std::string JoinRealPath(const std::string& realPath, const std::string& name);
// JoinRealPath in place: realPath becomes the joined path.
void AppendRealPath(std::string& realPath, std::string_view name);
// Joins a virtual folder path and a name ("/" and "docs" give "/docs", "/a" and "b" give "/a/b").
std::string JoinVirtualPath(const std::string& path, const std::string& name);

}  // namespace marlox
