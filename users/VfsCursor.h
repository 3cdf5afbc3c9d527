#pragma once
// VfsCursor: one resolution of a virtual path against a tree (VfsNode), and the listings built
// on it. A cursor belongs to one request and one thread; the tree it reads is shared and must be
// kept alive by the caller for the cursor's use (hold the shared pointer that
// CUser::GetFileSystem returned). `node` points into that tree.
//
// Safety: a resolved real path never leaves the real folder it descends from. After
// normalisation any ".." element, an element holding a NUL byte, or a remaining element that is
// not a plain file name makes the resolution fail; a folder that has no real path gives its
// children no host path (no path relative to the process's current folder is ever made).

#include <cstdint>
#include <memory>
#include <string>

#include "base/fs/MappingFolders.h"
#include "users/VfsNode.h"

namespace marlox {

class CLoadConfig;

// The effective entry of a resolution: the fields of a node plus the last element of the
// resolved path.
struct VfsEffective : VfsEntry {
    std::string name;
    // The real folder of the mapping the path lies under (the real path of the nearest node on
    // the walk that has one of its own, normalised) and the path's remainder relative to it
    // (empty: the path is the mapped folder or file itself). followLinks (of VfsEntry) is that
    // mapping's setting. Every access below a mapping goes through these (Mapped()), so that a
    // symbolic link leading out of the mapping's folder is not followed unless the mapping says
    // so. Both empty when the path has no real path.
    std::string mappingPath;
    std::string beneath;

    fs::MappedPath Mapped() const { return fs::MappedPath{&mappingPath, beneath, followLinks}; }
};

// What a listing leaves out, decided by its caller (the access policy, users/policy/): a folder
// that may not be listed at all, and entries that are not shown. The listings only ask; they read
// no right themselves.
class VfsListingFilter {
public:
    // Asked once per listing with the resolved folder: false makes the listing fail.
    virtual bool MayList(const VfsEffective& folder) const = 0;
    // Asked for each entry, its rights and type filled in: false leaves it out (a mapped child
    // left out also hides the real entry of the same name).
    virtual bool Shows(const VfsEntry& entry) const = 0;
    // Appends to key what makes this filter's answers what they are (its principal and
    // purpose), so that a listing made through it may serve another request with an equal key
    // (ListFolderShared); false when its listings must not be shared.
    virtual bool AppendSharingKey(std::string& /*key*/) const { return false; }

protected:
    ~VfsListingFilter() = default;
};

class VfsCursor {
public:
    // Resolves path (normalised in place: callers see the normalised text) against root. On
    // success `effective` holds the real path (empty for a purely virtual folder), the file type
    // and the rights of the path, and `node` the tree node the walk ended on (null when it
    // continued into a real folder). False when the path leaves the tree where directory_access
    // is denied or no real path exists, holds a "..", names a host path that does not exist, or
    // the host query fails.
    //
    // With OPEN_DECIDES the host is not asked: the real path is only normalised
    // (NormalizeRealPath) and the file type is what the tree says (0 below a mapped folder), so
    // a missing path resolves too. For a caller that opens the path next, and resolves it again
    // asking the host when the open fails.
    enum HostQuery : uint8_t { ASK_HOST = 0, OPEN_DECIDES };
    bool Resolve(std::string& path, const VfsNode& root, HostQuery query = ASK_HOST);

    // Normalises entry.realPath in place and asks the host whether it exists: a folder gives
    // fileType 1, anything else 0. An empty real path succeeds unchanged. A missing path sets
    // fileType 0 and fails; a host error (or a path over 8192 UTF-16 units, or holding a NUL
    // byte) fails without change.
    static bool RefreshFromDisk(VfsEntry& entry);
    // The same for a resolved path below a mapping's folder: the host is asked beneath that
    // folder, so a link leading out of it counts as a host error (fails without change).
    static bool RefreshFromDisk(VfsEffective& entry);
    // RefreshFromDisk without asking the host: normalises entry.realPath in place; false, without
    // change, for a path over 8192 UTF-16 units or holding a NUL byte. For callers whose next
    // step opens or queries the path anyway and fails the same way when it is missing.
    static bool NormalizeRealPath(VfsEntry& entry);

    // Writes "real_path: %d ; %s\n", the names of the allowed rights each followed by " ; ",
    // and "\n" to the trace (only when tracing is on).
    static void TraceEffective(const VfsEffective& entry);
    void TraceEffective() const { TraceEffective(effective); }

    // What a listing asks the host about each entry. LISTING_FULL: its record (size, last write
    // time, type), one query per entry. LISTING_TYPES: only what the folder's own listing says
    // when it names a plain file or a folder (size and mtime stay 0); links, special files and
    // entries of a type the file system does not report are queried as for LISTING_FULL, so
    // both give the same entries with the same types. LISTING_RECORDS: as LISTING_FULL, but the
    // entries of the real folder get no real path (a listing that only shows them saves an
    // allocation per entry); mapped children keep theirs.
    enum ListingDetail : uint8_t { LISTING_FULL = 0, LISTING_TYPES, LISTING_RECORDS };

    // Listings (entries in name order). ListFolder: the mapped children of the folder at path
    // and the visible content of its real folder; the empty path gives the single entry with the
    // empty name that is a copy of the root's own settings. Returns true on success; on failure
    // (the path does not resolve, or its real path lies inside the program's folder) the output
    // is left untouched.
    // With a filter, a folder it may not list fails the same way, and the entries it does not
    // show are left out (the empty path's single entry is not filtered).
    bool ListFolder(std::string& path, const VfsNode& root, VfsListing& output, ListingDetail detail = LISTING_FULL,
                    const VfsListingFilter* filter = nullptr);
    // ListFolder for a caller that only reads the listing: a folder of kSharedListingEntries
    // entries or more is listed once for every request that asks for it with the same tree,
    // path, detail and filter while its folder on the disk is unchanged (device, inode, change
    // and modification times) and the listing is less than kSharedListingMs old, so that many
    // clients of one large folder hold one listing between them. A request that arrives while
    // such a listing is being made waits for it. withSelf adds the folder's own entry under the
    // empty name (what a walk yields first). Smaller listings are made for the caller alone.
    static constexpr size_t kSharedListingEntries = 4096;
    // The least size on the disk of a folder whose listing may be shared (ext4 gives a folder
    // of 4096 entries about 100 KiB, tmpfs about 80 KiB, btrfs more).
    static constexpr uint64_t kSharedListingMinFolderBytes = 32768;
    static constexpr int64_t kSharedListingMs = 2000;
    bool ListFolderShared(std::string& path, const std::shared_ptr<const VfsNode>& root,
                          std::shared_ptr<const VfsListing>& output, ListingDetail detail,
                          const VfsListingFilter* filter, bool withSelf = false);
    // ListFolder of the path this cursor has just resolved (path as Resolve left it).
    bool ListResolved(const std::string& path, const VfsNode& root, VfsListing& output, ListingDetail detail,
                      const VfsListingFilter* filter);
    // The entries of the host folder realPath; the empty path lists the one drive ("/" with
    // real path "/"). A path that does not exist leaves the output untouched. No program-folder
    // check: this serves the administrator who picks a folder to map.
    void ListSystemFolder(const std::string& realPath, VfsListing& output);
    // Adds the visible entries of the effective real folder that the output does not hold yet
    // (hidden and system entries skipped, and names fs::IsListableName refuses), each with the
    // folder's effective rights; with withDrives and an empty real path, the drive entry.
    // With a filter, entries it does not show are left out, and so are the names of the tree
    // node's children (a child the filter hid keeps its name from the real entry).
    void AddRealFolderContent(VfsListing& output, bool withDrives, ListingDetail detail = LISTING_FULL,
                              const VfsListingFilter* filter = nullptr) const;

    // Walks path from root (normalised; root and single-backslash elements skipped), creating
    // missing folders in the default node state, and returns the node of the path (the root for
    // "/" or ""). With a real path text and mode 0 the node is mapped onto that text (one leading
    // slash dropped) and typed from the disk (a folder when it does not exist); otherwise its
    // realPathMode becomes mode and it is a folder. Rights are not touched. Never fails.
    static VfsNode* AddPathMapping(VfsNode& root, const std::string& path, const char* realPath, int mode);
    // Removes the node of path with its subtree; a path not in the tree, or the root, changes
    // nothing.
    static void RemovePathMapping(VfsNode& root, const std::string& path);
    // Writes the tree into, or reads it from, the configuration's current section. All eleven
    // rights are stored; directory_access and file_write always have their keys (a missing key
    // reads as denied and unset), the nine others only when they differ from what the node holds
    // before its keys are read: the ApplyRootRights preset for the root (a user's root has it when
    // its section is read), the default node state for any other node. Reading keeps that value
    // for a right of the nine without keys, so a file written before they were stored reads back
    // as it always did and is written back byte for byte.
    static void SerializeTree(VfsNode& root, CLoadConfig& config);

    const VfsNode* node = nullptr;
    VfsEffective effective;

private:
    // A child entry of the folder just resolved: mode-1 rights take the folder's effective
    // value, and a derived or empty real path becomes the folder's real path joined with name.
    void FillInherited(VfsEntry& entry, const std::string& name) const;
    // Only the rights part of FillInherited.
    void FillInheritedRights(VfsEntry& entry) const;
    // The handle of the effective folder's mapping folder (of the folder itself when it has no
    // mapping: a system listing), and the folder's path relative to it.
    fs::MappingFolder FolderHandle(std::string_view& relative) const;
    // RefreshFromDisk of a resolved path, which keeps the handle of the mapping's folder in
    // folder for the listing that follows.
    static bool RefreshBeneath(VfsEffective& entry, fs::MappingFolder& folder);

    // The handle the last resolution asked the host through (null when it did not); it belongs
    // to effective's mapping.
    fs::MappingFolder mappingFolder_;
};

// The program's own folder (configuration, web pages) is never listed. The shell sets it once
// at start, before requests are served.
void SetProgramFolder(const std::string& folder);
std::string GetProgramFolderForListings();
// True when realPath begins with programFolder, ASCII letters compared case-insensitively (a
// sibling whose name extends the folder's name counts as inside). An empty programFolder
// contains nothing.
bool IsInsideProgramFolder(const std::string& realPath, const std::string& programFolder);
bool IsInsideProgramFolder(const std::string& realPath);

}  // namespace marlox
