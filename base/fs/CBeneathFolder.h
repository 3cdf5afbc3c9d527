#pragma once
// CBeneathFolder: a handle on a mapping's real folder, and the file operations on paths
// relative to it that never follow a symbolic link out of it.
//
// The folder itself is opened by its name, links included: a mapped folder that is a link is
// the administrator's choice. Below it, every path is resolved by the kernel with
// openat2(RESOLVE_BENEATH), which refuses any step out of the folder ("..", a link leading out)
// and every absolute link. An absolute link may well point inside the folder (ln -s
// /srv/share/a /srv/share/b): whenever the kernel refuses, the path is resolved again here, one
// element at a time, each element opened with O_NOFOLLOW relative to the descriptor of the
// folder before it, links read and resolved by this class (an absolute target that begins with
// the folder's path, as configured or as the host names it, continues from the folder; any
// other absolute target, and any ".." above the folder, is refused with EXDEV). A link swapped
// in between two steps is therefore seen as a link and resolved by the same rules: an operation
// acts inside the folder or is refused, never outside. The same walk serves kernels without
// openat2 (ENOSYS).
//
// A folder opened with followLinks (the mapping's "follow links out of this folder" setting)
// resolves paths as the host does, links followed wherever they lead; ".." is refused all the
// same.
//
// Relative paths: elements separated by "/"; empty and "." elements are skipped; an empty path
// (or ".") names the folder itself. A path that begins with "/", holds a NUL byte or a ".."
// element is refused with EINVAL. Operations that name an entry to create, remove or rename
// (create-exclusive, mkdir, unlink, rmdir, rename, copy's target) need a last element that is a
// name: the folder itself gives EINVAL. Those operations act on the entry itself, never on what
// a link at that name points to.
//
// Errors are values: every operation returns 0 or an errno value (EXDEV for a path leading out
// of the folder, ELOOP for too many links, the host's own error otherwise).
//
// Ownership and threads: the object owns its O_PATH descriptor and closes it in its destructor;
// descriptors handed out are owned by the caller's FileDescriptor. The operations are const and
// may be called from any number of threads at once.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/FileDescriptor.h"

namespace marlox::fs {

class CBeneathFolder {
public:
    CBeneathFolder() = default;
    CBeneathFolder(const CBeneathFolder&) = delete;
    CBeneathFolder& operator=(const CBeneathFolder&) = delete;
    CBeneathFolder(CBeneathFolder&&) noexcept = default;
    CBeneathFolder& operator=(CBeneathFolder&&) noexcept = default;

    // Opens the folder realPath (an absolute host path; links in it are followed). 0 or errno
    // (ENOTDIR when it is not a folder).
    int Open(const std::string& realPath, bool followLinks = false);
    bool IsOpen() const { return folder_.IsOpen(); }
    int Descriptor() const { return folder_.Get(); }
    bool FollowsLinks() const { return followLinks_; }
    // The path given to Open, normalised (no trailing slash, no empty or "." element).
    const std::string& Path() const { return path_; }
    // The identity of the folder when it was opened.
    dev_t Device() const { return device_; }
    ino_t Inode() const { return inode_; }

    // Opens relative with flags (O_RDONLY, O_WRONLY, O_DIRECTORY, O_PATH, O_NONBLOCK...;
    // O_CLOEXEC is added, O_CREAT is refused: use CreateExclusive). A last element that is a
    // link inside the folder is followed.
    int OpenAt(std::string_view relative, int flags, FileDescriptor& out) const;
    // A plain file for reading (O_RDONLY | O_NONBLOCK | O_NOCTTY, so that a pipe or a device
    // cannot hold the caller in the open); anything else is refused with EISDIR or EINVAL.
    // st receives the file's record.
    int OpenForReading(std::string_view relative, FileDescriptor& out, struct stat& st) const;
    // A folder for listing (read access, for readdir).
    int OpenFolder(std::string_view relative, FileDescriptor& out) const;
    // A folder as a path handle (O_PATH | O_DIRECTORY, a last link inside the folder followed,
    // as OpenAt does), for opening its entries with OpenEntry; st receives its record.
    int OpenFolderHandle(std::string_view relative, FileDescriptor& out, struct stat& st) const;
    // The record of what relative names, a last link inside the folder followed (or, with
    // followLast false, the record of the link itself).
    int Stat(std::string_view relative, struct stat& st, bool followLast = true) const;
    // Creates the file relative, which must not exist (not even as a dangling link), opened
    // for writing with mode (before the umask). EEXIST when the name is taken.
    int CreateExclusive(std::string_view relative, unsigned mode, FileDescriptor& out) const;
    int MakeFolder(std::string_view relative, unsigned mode = 0755) const;
    // Removes a file or a link (the link itself); a folder gives EISDIR.
    int Unlink(std::string_view relative) const;
    // Removes an empty folder.
    int RemoveFolder(std::string_view relative) const;
    // Renames from to to within the folder. With noReplace (renameat2 RENAME_NOREPLACE) an
    // existing to gives EEXIST, atomically: of two renames racing onto one name, one wins. A file
    // system that cannot rename without replacing answers EINVAL: there is no fallback to a check
    // then a rename, which could replace a file made in between.
    int Rename(std::string_view from, std::string_view to, bool noReplace = true) const;
    // Rename into another mapping's folder (to relative to target); EXDEV when the two lie on
    // different file systems, as rename(2) says.
    int RenameInto(std::string_view from, const CBeneathFolder& target, std::string_view to,
                   bool noReplace = true) const;
    // Copies the plain file from to the new file to (created exclusive with from's permission
    // bits, never setuid, setgid or sticky), with copy_file_range, or read and write where the
    // file systems cannot (EXDEV, EINVAL, ENOSYS, EOPNOTSUPP). A failed copy removes to.
    int Copy(std::string_view from, std::string_view to) const;
    // Copy into another mapping's folder (to relative to target).
    int CopyInto(std::string_view from, const CBeneathFolder& target, std::string_view to) const;
    // Copies in to out from their current offsets, as Copy does; for callers that hold both.
    static int CopyContent(int in, int out);
    // Opens the entry name (a single element) of folder, a folder descriptor an operation of this
    // class gave (OpenAt with O_PATH | O_DIRECTORY), with flags, never following a link at name:
    // a link gives ELOOP, and the caller opens it by its whole relative path instead (OpenAt),
    // which resolves it beneath the folder. For a walk that opens many files of one folder: one
    // look-up of the last element each instead of the whole path.
    static int OpenEntry(int folder, std::string_view name, int flags, FileDescriptor& out);
    // The record of the entry name of folder (as for OpenEntry), which must not be a link: a link
    // gives ELOOP, and the caller asks Stat with the whole relative path instead.
    static int StatEntry(int folder, std::string_view name, struct stat& st);

    // Where an entry lives: the folder that holds it (owned when it is not this folder) and its
    // name there (empty: the located object is `at` itself). For operations made of several
    // steps on one entry (the upload commit).
    struct Location {
        FileDescriptor owned;
        int at = -1;
        std::string name;
    };
    // Locates relative. followLast: a last element that is a link inside the folder is
    // resolved, so that name is the entry the link names (which may not exist); otherwise name
    // is the last element itself. The elements before the last must exist and be folders.
    int Locate(std::string_view relative, bool followLast, Location& out) const;

    // Whether the kernel's openat2 is used (false after it answered ENOSYS once); for tests, the
    // walk can be forced.
    static bool KernelResolves();
    static void ForceWalkForTests(bool walk);

private:
    // The walk one element at a time (see the header's introduction).
    int walk(std::string_view relative, bool followLast, Location& out) const;
    // The rest of an absolute link target that lies inside the folder, into rest; false when
    // it leads out.
    bool strip_own_prefix(std::string_view target, std::string& rest) const;
    int open_located(std::string_view relative, int flags, unsigned mode, FileDescriptor& out) const;
    int locate_parent(std::string_view relative, Location& out) const;

    FileDescriptor folder_;
    std::string path_;
    std::vector<std::string> pathElements_;       // path_ split
    std::vector<std::string> canonicalElements_;  // the host's own name of the folder, split
    bool absolutePath_ = false;
    bool hasCanonical_ = false;
    dev_t device_ = 0;
    ino_t inode_ = 0;
    bool followLinks_ = false;
};

// The checks every relative path passes first: EINVAL for an absolute path, a NUL byte or a
// ".." element; 0 otherwise.
int CheckRelativePath(std::string_view relative);

}  // namespace marlox::fs
