#pragma once
// CDiskFile: the file handle through which all plain file access goes (configuration,
// language files, templates, uploads, ZIP streaming and downloads). Synchronous. One owner,
// used by one thread at a time; the destructor closes the mapping and the descriptor.

#include <dirent.h>
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>

#include "base/FileDescriptor.h"

namespace marlox {

// The standard attribute record of a file (stat follows symbolic links).
struct FileInfo {
    uint32_t attributes = 0;   // FILE_ATTRIBUTE_* bits, Linux mapping
    int64_t creationTime = 0;  // seconds since the Unix epoch (Linux has no creation time: ctime)
    int64_t lastAccessTime = 0;
    int64_t lastWriteTime = 0;
    uint64_t size = 0;
    uint32_t mode = 0;    // st_mode
    uint64_t device = 0;  // st_dev and st_ino: the identity of the file, whatever its name
    uint64_t inode = 0;
};

// Attribute bits (the values of the Windows record, so that ZIP attributes can use them).
enum FileAttribute : uint32_t {
    FILE_ATTRIBUTE_READONLY = 0x01,
    FILE_ATTRIBUTE_HIDDEN = 0x02,
    FILE_ATTRIBUTE_SYSTEM = 0x04,
    FILE_ATTRIBUTE_DIRECTORY = 0x10,
    FILE_ATTRIBUTE_ARCHIVE = 0x20,
    FILE_ATTRIBUTE_NORMAL = 0x80,
};

// Attribute bits from a stat record and the entry's name (hidden: name begins with '.').
uint32_t AttributesFromStat(const struct stat& st, const char* name);

class CDiskFile {
public:
    enum Mode : uint32_t { MODE_READ = 1, MODE_WRITE = 2 };
    enum Creation : uint32_t { CREATE_ALWAYS = 1, OPEN_EXISTING = 2 };
    enum Share : uint32_t { SHARE_NONE = 0, SHARE_READ = 1 };

    CDiskFile() = default;
    ~CDiskFile();
    CDiskFile(const CDiskFile&) = delete;
    CDiskFile& operator=(const CDiskFile&) = delete;

    static constexpr int kMaxNameUnits = 4096;

    // 0 or ERR_CANNOT_CREATE_FILE. creation: CREATE_ALWAYS (create or truncate) or
    // OPEN_EXISTING; any other value fails. Only plain files open: a folder, a named pipe or a
    // device is refused without waiting (the plain file's descriptor keeps O_NONBLOCK, which its
    // reads and writes ignore).
    // Files created here get mode 0644 unless createMode
    // says otherwise. "No sharing" of a writer is an advisory exclusive flock: a second such
    // open fails, and so does one whose name was renamed away while it waited for the lock.
    int Open(const char* name, uint32_t mode, uint32_t creation, uint32_t share, unsigned createMode = 0644);
    // Open with the last element of name looked up in folder, a descriptor of the folder that
    // name's other elements lead to (OpenFolder): the same checks and outcome as Open(name, ...),
    // without walking those elements again. The caller vouches that folder is still that folder.
    int OpenInFolder(const FileDescriptor& folder, const char* name, uint32_t mode, uint32_t creation, uint32_t share,
                     unsigned createMode = 0644);
    // Takes over fd, a file opened elsewhere (the operations beneath a mapping's folder,
    // base/fs/), as Open with mode would have left it: 0, or ERR_CANNOT_CREATE_FILE when fd is
    // not an open plain file (it is closed then).
    int Adopt(FileDescriptor fd, uint32_t mode);
    // Whether the last Open or OpenInFolder failed because the process (or the system) had no
    // descriptor left: the file may well be there, and a moment later the open may succeed.
    bool OutOfDescriptors() const { return outOfDescriptors_; }
    // A descriptor that anchors look-ups in the folder name (O_PATH: nothing can be read through
    // it); not open when name is not a folder or cannot be reached.
    static FileDescriptor OpenFolder(const char* name);
    uint64_t Size() const;  // all ones when no file is open
    // The size the file had when Open looked at it (no system call); all ones when none is open.
    uint64_t OpenedSize() const { return fd_.IsOpen() ? static_cast<uint64_t>(openedStat_.st_size) : ~uint64_t{0}; }
    uint32_t Read(void* buffer, uint32_t count);
    uint32_t Write(const void* buffer, uint32_t count);
    // Writes count bytes at offset (pwrite: the file position stays), retrying short writes;
    // the number of bytes written.
    uint32_t WriteAt(const void* buffer, uint32_t count, uint64_t offset);
    // Read-only view of length bytes (0: to the end) at any 64-bit offset. A previous view is
    // unmapped first. Null on failure (empty file, offset at or past the end, length running
    // past the end), with ERR_CANNOT_MAP_FILE as the thread's last result.
    const void* Map(uint32_t offsetLow, uint32_t offsetHigh, uint32_t length);
    const void* MapAll() { return Map(0, 0, 0); }
    const void* Map64(uint64_t offset, size_t length);
    void Unmap();
    int CloseMapping();
    int Close();
    // Flushes written data to the disk (fsync). 0 or ERR_CANNOT_CLOSE_FILE_HANDLE.
    int Sync();

    bool IsOpen() const { return fd_.IsOpen(); }
    int Descriptor() const { return fd_.Get(); }
    // Bytes of the current view from the address Map returned; 0 when none.
    size_t MappedLength() const { return viewLength_; }

    static int GetFileInfo(const char* name, FileInfo& info);
    // What a path names, links followed: a folder, anything else, nothing (a missing element, or
    // an element of the path that is not a folder), or PATH_UNKNOWN when the host could not say
    // (no permission on a folder of the path, ...).
    enum PathKind : uint8_t { PATH_UNKNOWN = 0, PATH_MISSING, PATH_FOLDER, PATH_OTHER };
    static PathKind QueryPathKind(const char* name);
    // GetFileInfo of the entry name of folder (a descriptor from OpenFolder or a
    // CDiskFolderReader), without walking the folder's path again.
    static int GetFileInfoAt(int folder, const char* name, FileInfo& info, bool followLinks = true);
    // The record of st for the entry name (the hidden attribute comes from name).
    static void InfoFromStat(const struct stat& st, const char* name, FileInfo& info);
    // The record of the open file as Open saw it (no system call); name gives the hidden
    // attribute. ERR_CANNOT_CREATE_FILE when no file is open.
    int OpenedInfo(const char* name, FileInfo& info) const;
    // The stat record Open took of the open file (size, times, inode); zeroes when none is open.
    const struct stat& OpenedStat() const { return openedStat_; }

private:
    // Open, with the last element of name looked up in folder when folder is not AT_FDCWD.
    int open_at(int folder, const char* name, uint32_t mode, uint32_t creation, uint32_t share, unsigned createMode);

    FileDescriptor fd_;
    bool mappingOpen_ = false;  // Linux has no mapping object; this records its logical state
    void* view_ = nullptr;      // start of the mapped pages
    size_t viewMapped_ = 0;     // bytes mapped from view_
    size_t viewLength_ = 0;     // bytes the caller asked for, from the returned address
    uint32_t mode_ = 0;
    uint32_t creation_ = 0;
    uint32_t share_ = 0;
    bool outOfDescriptors_ = false;
    struct stat openedStat_ {};
};

// The entries of one host folder, read once in the order the file system gives them ("." and
// ".." left out). One owner, used by one thread at a time; the destructor closes the folder.
// Each entry can be queried relative to the open folder (GetFileInfo), which saves the caller a
// full path per entry and the kernel a walk of that path.
class CDiskFolderReader {
public:
    // What the folder's own listing says of an entry; ENTRY_UNKNOWN for links, special files and
    // file systems that do not report types.
    enum EntryType : uint8_t { ENTRY_UNKNOWN = 0, ENTRY_FILE, ENTRY_FOLDER };

    // Opens the folder name (a link to a folder is followed); IsOpen says whether it worked.
    explicit CDiskFolderReader(const char* name);
    // Reads the folder open as folder (read access; CBeneathFolder::OpenFolder), which it takes
    // over.
    explicit CDiskFolderReader(FileDescriptor folder);
    ~CDiskFolderReader();
    CDiskFolderReader(const CDiskFolderReader&) = delete;
    CDiskFolderReader& operator=(const CDiskFolderReader&) = delete;

    bool IsOpen() const { return folder_ != nullptr; }
    // The folder's descriptor (for look-ups relative to it); -1 when it is not open.
    int Descriptor() const;
    // The next entry: its name (valid until the next call) and type. False at the end, or when
    // the host fails to read the folder (Failed then says so).
    bool Next(const char*& name, EntryType& type);
    // The inode number the folder's listing gives the entry Next returned last (for an entry on
    // which another file system is mounted, the number of the folder it covers).
    uint64_t EntryInode() const { return entryInode_; }
    bool Failed() const { return failed_; }
    // The record of the entry name of this folder (links followed, as GetFileInfo does; with
    // followLinks false, the record of a link itself).
    int GetFileInfo(const char* name, FileInfo& info, bool followLinks = true) const;

private:
    DIR* folder_ = nullptr;
    bool failed_ = false;
    uint64_t entryInode_ = 0;
};

}  // namespace marlox
