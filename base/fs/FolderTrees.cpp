/*
 * Copies, lists and removes folder trees by paths relative to a CBeneathFolder. CopyEntry and
 * RemoveTree recurse over what ListEntries returns and build child paths with JoinRelative. Each
 * listing is complete and its stream closed before the descent, so depth costs no open descriptors
 * and changes to the folder do not disturb the walk. A copy stops at its first error and leaves
 * what it has made; removal goes on past entries that have already vanished.
 */
#include "base/fs/FolderTrees.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>

#include "base/fs/FileProperties.h"
#include "base/fs/OwnFiles.h"

namespace marlox::fs {

namespace {

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

// Copies the link's text unchanged, so a relative link is resolved from its new place. Neither
// path's last name is followed.
int CopyLink(const CBeneathFolder& from, std::string_view source, const CBeneathFolder& to, std::string_view target) {
    CBeneathFolder::Location place;
    if (const int error = from.Locate(source, false, place); error != 0)
        return error;
    char text[4096];
    const ssize_t length = ::readlinkat(place.at, place.name.c_str(), text, sizeof text - 1);
    if (length < 0)
        return errno;
    // readlinkat writes no terminator; the byte held back from its size leaves room for this one.
    text[length] = 0;
    CBeneathFolder::Location destination;
    if (const int error = to.Locate(target, false, destination); error != 0)
        return error;
    if (destination.name.empty())
        return EINVAL;
    return ::symlinkat(text, destination.at, destination.name.c_str()) == 0 ? 0 : errno;
}

}  // namespace

// "a" and "b" give "a/b", as do "a/" and "b"; an empty relative gives plain "b", since a leading
// slash would make the path absolute.
std::string JoinRelative(std::string_view relative, std::string_view name) {
    std::string joined(relative);
    if (!joined.empty() && joined.back() != '/')
        joined += '/';
    joined += name;
    return joined;
}

std::string TemporaryName(std::string_view tag) {
    unsigned char bytes[8] = {};
    if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
        // Without the kernel's randomness the name still differs per call in this process.
        static std::atomic<unsigned> counter{0};
        const unsigned value = (counter.fetch_add(1) + 1) ^ static_cast<unsigned>(::getpid());
        std::memcpy(bytes, &value, sizeof value);
    }
    static constexpr char kHex[] = "0123456789abcdef";
    // The form is ".marlox-", 16 hexadecimal digits and the tag. CTempCommit::IsTemporaryName does
    // not match it, so the sweep for stale uploads leaves these names alone.
    std::string name = ".marlox-";
    for (const unsigned char byte : bytes) {
        name += kHex[byte >> 4];
        name += kHex[byte & 15];
    }
    name += tag;
    return name;
}

int ListEntries(const CBeneathFolder& folder, std::string_view relative, std::vector<FolderEntry>& out) {
    FileDescriptor fd;
    if (const int error = folder.OpenFolder(relative, fd); error != 0)
        return error;
    // fdopendir takes the descriptor over only when it succeeds; on failure fd still owns and
    // closes it, so Release must come after the check.
    const std::unique_ptr<DIR, DirCloser> dir(::fdopendir(fd.Get()));
    if (!dir)
        return errno;
    fd.Release();  // the stream owns it now
    const int at = ::dirfd(dir.get());
    for (;;) {
        // readdir returns null both at the end and on an error. Clearing errno before each call
        // makes the end return 0, even after an ENOENT from an earlier entry.
        errno = 0;
        const dirent* entry = ::readdir(dir.get());
        if (entry == nullptr)
            return errno;
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        struct stat st;
        if (::fstatat(at, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT)
                continue;  // removed meanwhile
            return errno;
        }
        // Entries are appended: out is not cleared first, and after an error it keeps those read
        // so far. A link is recorded as a link, whatever it points to.
        out.push_back(FolderEntry{std::string(name), static_cast<mode_t>(st.st_mode & S_IFMT)});
    }
}

namespace {

// The copy of one entry; top is the folder the whole copy makes (set once it is made), which a
// walk of a source that holds the target (two mappings of one folder) must not copy into itself.
int CopyEntry(const CBeneathFolder& from, std::string_view source, const CBeneathFolder& to, std::string_view target,
              bool shallow, struct stat& top) {
    struct stat st;
    if (const int error = from.Stat(source, st, false); error != 0)
        return error;
    // The server's own files (and its own folders) are never copied where a share could serve
    // the copy.
    if (OwnFiles::IsOwn(st))
        return 0;
    switch (st.st_mode & S_IFMT) {
        case S_IFREG:
            return from.CopyInto(source, to, target);
        case S_IFLNK:
            return CopyLink(from, source, to, target);
        case S_IFDIR:
            break;
        // Pipes, sockets and devices are skipped and count as success.
        default:
            return 0;
    }
    // Copying "a" to "a/b" makes "a/b" before "a" is listed, so the listing holds "b"; its device
    // and inode match top and the descent ends there. A zero inode means that no folder has been
    // made yet.
    if (top.st_ino != 0 && st.st_dev == top.st_dev && st.st_ino == top.st_ino)
        return 0;  // the copy itself, met inside its source
    // The owner bits are added so that the copy can be filled: a source of 0555 asks for 0755.
    // Setuid, setgid and sticky are dropped.
    if (const int error = to.MakeFolder(target, (st.st_mode & 0777) | 0700); error != 0)
        return error;
    {
        // The folder's properties too, as a file's (CopyInto).
        FileDescriptor sourceProperties;
        FileDescriptor targetProperties;
        if (OpenForProperties(from, source, sourceProperties) == 0 &&
            OpenForProperties(to, target, targetProperties) == 0)
            CopyUserAttributes(sourceProperties.Get(), targetProperties.Get());
    }
    // Recorded for the outermost folder only, and before its source is listed, or the check above
    // could not recognise the copy.
    if (top.st_ino == 0) {
        if (const int error = to.Stat(target, top, false); error != 0)
            return error;
    }
    if (shallow)
        return 0;
    std::vector<FolderEntry> entries;
    if (const int error = ListEntries(from, source, entries); error != 0)
        return error;
    for (const FolderEntry& entry : entries) {
        if (const int error =
                CopyEntry(from, JoinRelative(source, entry.name), to, JoinRelative(target, entry.name), false, top);
            error != 0)
            return error;
    }
    return 0;
}

}  // namespace

int CopyTree(const CBeneathFolder& from, std::string_view source, const CBeneathFolder& to, std::string_view target,
             bool shallow) {
    struct stat top {};
    return CopyEntry(from, source, to, target, shallow, top);
}

// The entry itself is examined, so a link to a folder is unlinked and the folder it names is not
// entered.
int RemoveTree(const CBeneathFolder& folder, std::string_view relative) {
    struct stat st;
    if (const int error = folder.Stat(relative, st, false); error != 0)
        return error;
    if (!S_ISDIR(st.st_mode))
        return folder.Unlink(relative);
    std::vector<FolderEntry> entries;
    if (const int error = ListEntries(folder, relative, entries); error != 0)
        return error;
    for (const FolderEntry& entry : entries) {
        const std::string child = JoinRelative(relative, entry.name);
        // RemoveTree examines the child again, so a folder replaced by a link since the listing is
        // unlinked, not walked. ENOENT means that another has removed the entry, which is the
        // result wanted.
        const int error = entry.type == S_IFDIR ? RemoveTree(folder, child) : folder.Unlink(child);
        if (error != 0 && error != ENOENT)
            return error;
    }
    return folder.RemoveFolder(relative);
}

int SyncFileSystem(const CBeneathFolder& folder, std::string_view relative) {
    // The folder's own descriptor is an O_PATH one, which syncfs does not take.
    FileDescriptor fd;
    if (const int error = folder.OpenFolder(relative, fd); error != 0)
        return error;
    // Flushes the whole file system that holds the folder, so the wait also covers data written
    // there by others.
    return ::syncfs(fd.Get()) == 0 ? 0 : errno;
}

}  // namespace marlox::fs
