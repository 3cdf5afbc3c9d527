#include "base/CDiskFile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <utility>

#include "base/ResultCodes.h"
#include "base/Utf.h"

namespace marlox {

namespace {

// Opens a folder by name (O_DIRECTORY added); -1 for an empty name or a failed open.
int open_folder(const char* name, int flags) {
    if (name == nullptr || name[0] == '\0')
        return -1;
    int fd;
    do {
        fd = ::open(name, flags | O_DIRECTORY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

}  // namespace

uint32_t AttributesFromStat(const struct stat& st, const char* name) {
    uint32_t attributes = 0;
    if (S_ISDIR(st.st_mode))
        attributes |= FILE_ATTRIBUTE_DIRECTORY;
    else if (S_ISREG(st.st_mode))
        attributes |= FILE_ATTRIBUTE_ARCHIVE;
    else
        attributes |= FILE_ATTRIBUTE_SYSTEM;
    if ((st.st_mode & S_IWUSR) == 0)
        attributes |= FILE_ATTRIBUTE_READONLY;
    if (name != nullptr) {
        const char* base = std::strrchr(name, '/');
        base = base ? base + 1 : name;
        if (base[0] == '.' && std::strcmp(base, ".") != 0 && std::strcmp(base, "..") != 0)
            attributes |= FILE_ATTRIBUTE_HIDDEN;
    }
    return attributes;
}

CDiskFile::~CDiskFile() {
    if (fd_.IsOpen())
        Close();
}

int CDiskFile::Open(const char* name, uint32_t mode, uint32_t creation, uint32_t share, unsigned createMode) {
    return open_at(AT_FDCWD, name, mode, creation, share, createMode);
}

int CDiskFile::OpenInFolder(const FileDescriptor& folder, const char* name, uint32_t mode, uint32_t creation,
                            uint32_t share, unsigned createMode) {
    if (!folder.IsOpen())
        return Open(name, mode, creation, share, createMode);
    return open_at(folder.Get(), name, mode, creation, share, createMode);
}

FileDescriptor CDiskFile::OpenFolder(const char* name) {
    // A path descriptor: it only anchors the lookups of OpenInFolder, it reads nothing.
    return FileDescriptor(open_folder(name, O_PATH));
}

int CDiskFile::open_at(int folder, const char* name, uint32_t mode, uint32_t creation, uint32_t share,
                       unsigned createMode) {
    if (fd_.IsOpen())
        Close();
    outOfDescriptors_ = false;
    if (name == nullptr || name[0] == '\0')
        return ERR_CANNOT_CREATE_FILE;
    // A name is at most 4095 UTF-16 units (plus the terminator), as the conversion allows.
    int units = Utf8ToUtf16Length(name);
    if (units < 0 || units > kMaxNameUnits)
        return ERR_CANNOT_CREATE_FILE;
    // In a folder, only the last element is looked up. A name that open(2) would refuse as too
    // long is refused all the same.
    const char* lookup = name;
    if (folder != AT_FDCWD) {
        const char* slash = std::strrchr(name, '/');
        if (slash == nullptr || slash[1] == '\0' || std::strlen(name) >= PATH_MAX)
            return ERR_CANNOT_CREATE_FILE;
        lookup = slash + 1;
    }
    // Non-blocking and without taking a terminal, so that a named pipe or a device cannot hold
    // the caller up in the open itself; anything but a plain file is refused below. The flag
    // stays on the descriptor: reads, writes and sendfile of a plain file ignore it (they wait
    // for the disk as usual; sendfile from a file evicted from the page cache sends whole
    // blocks), and clearing it would cost one more system call per download.
    int flags = O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
    const bool read = mode & MODE_READ;
    const bool write = mode & MODE_WRITE;
    // Read access, or no access asked (an attribute-only open), is O_RDONLY.
    if (read && write)
        flags |= O_RDWR;
    else if (write)
        flags |= O_WRONLY;
    else
        flags |= O_RDONLY;
    if (creation == CREATE_ALWAYS) {
        // The truncation is delayed until the exclusive lock is held, so that a save that
        // loses the race does not empty the file under the one that holds it.
        flags |= O_CREAT;
    } else if (creation != OPEN_EXISTING) {
        return ERR_CANNOT_CREATE_FILE;
    }
    int fd;
    do {
        fd = ::openat(folder, lookup, flags, createMode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        outOfDescriptors_ = errno == EMFILE || errno == ENFILE;
        return ERR_CANNOT_CREATE_FILE;
    }
    FileDescriptor opened(fd);  // closed on every refusal below
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        return ERR_CANNOT_CREATE_FILE;
    }
    if ((share & SHARE_READ) == 0 && write) {
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            return ERR_CANNOT_CREATE_FILE;
        }
        // The holder of the lock may have renamed the file away (the configuration writer
        // renames its temporary file over config.ini) between our open and our lock: the lock
        // then sits on a file that no longer has this name, and truncating it would empty the
        // renamed file. Such an open fails as if the lock had been refused.
        struct stat named;
        if (::stat(name, &named) != 0 || named.st_dev != st.st_dev || named.st_ino != st.st_ino) {
            return ERR_CANNOT_CREATE_FILE;
        }
    }
    if (creation == CREATE_ALWAYS && write && ::ftruncate(fd, 0) != 0) {
        return ERR_CANNOT_CREATE_FILE;
    }
    fd_ = std::move(opened);
    openedStat_ = st;
    if (creation == CREATE_ALWAYS && write)
        openedStat_.st_size = 0;  // truncated just above
    mode_ = mode;
    creation_ = creation;
    share_ = share;
    return 0;
}

int CDiskFile::Adopt(FileDescriptor fd, uint32_t mode) {
    if (fd_.IsOpen())
        Close();
    outOfDescriptors_ = false;
    struct stat st;
    if (!fd.IsOpen() || ::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode))
        return ERR_CANNOT_CREATE_FILE;
    fd_ = std::move(fd);
    openedStat_ = st;
    mode_ = mode;
    creation_ = OPEN_EXISTING;
    share_ = SHARE_READ;
    return 0;
}

uint64_t CDiskFile::Size() const {
    if (!fd_.IsOpen())
        return ~uint64_t{0};
    struct stat st;
    if (::fstat(fd_.Get(), &st) != 0)
        return ~uint64_t{0};
    return static_cast<uint64_t>(st.st_size);
}

uint32_t CDiskFile::Read(void* buffer, uint32_t count) {
    if (!fd_.IsOpen())
        return 0;
    size_t done = 0;
    auto* out = static_cast<char*>(buffer);
    while (done < count) {
        ssize_t n = ::read(fd_.Get(), out + done, count - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += static_cast<size_t>(n);
    }
    return static_cast<uint32_t>(done);
}

uint32_t CDiskFile::WriteAt(const void* buffer, uint32_t count, uint64_t offset) {
    if (!fd_.IsOpen())
        return 0;
    size_t done = 0;
    const auto* in = static_cast<const char*>(buffer);
    while (done < count) {
        ssize_t n = ::pwrite(fd_.Get(), in + done, count - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += static_cast<size_t>(n);
    }
    return static_cast<uint32_t>(done);
}

uint32_t CDiskFile::Write(const void* buffer, uint32_t count) {
    if (!fd_.IsOpen())
        return 0;
    size_t done = 0;
    const auto* in = static_cast<const char*>(buffer);
    while (done < count) {
        ssize_t n = ::write(fd_.Get(), in + done, count - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += static_cast<size_t>(n);
    }
    return static_cast<uint32_t>(done);
}

const void* CDiskFile::Map(uint32_t offsetLow, uint32_t offsetHigh, uint32_t length) {
    return Map64((static_cast<uint64_t>(offsetHigh) << 32) | offsetLow, length);
}

const void* CDiskFile::Map64(uint64_t offset, size_t length) {
    Unmap();
    const uint64_t size = Size();
    // A view must lie inside the file: an empty file, an offset at or past the end, or a
    // length that runs past the end cannot be mapped.
    if (!fd_.IsOpen() || size == ~uint64_t{0} || offset >= size || (length != 0 && length > size - offset)) {
        mappingOpen_ = false;
        SetLastResult(ERR_CANNOT_MAP_FILE);
        return nullptr;
    }
    if (length == 0)
        length = static_cast<size_t>(size - offset);
    // mmap wants a page-aligned offset: the view starts at the page that holds the offset and
    // the caller gets the address of the offset inside it.
    const auto page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
    const uint64_t base = offset - offset % page;
    const auto delta = static_cast<size_t>(offset - base);
    void* view = ::mmap(nullptr, length + delta, PROT_READ, MAP_SHARED, fd_.Get(), static_cast<off_t>(base));
    if (view == MAP_FAILED) {
        mappingOpen_ = false;
        SetLastResult(ERR_CANNOT_MAP_FILE);
        return nullptr;
    }
    mappingOpen_ = true;
    view_ = view;
    viewMapped_ = length + delta;
    viewLength_ = length;
    return static_cast<const char*>(view_) + delta;
}

void CDiskFile::Unmap() {
    if (view_ != nullptr) {
        ::munmap(view_, viewMapped_);
        view_ = nullptr;
        viewMapped_ = 0;
        viewLength_ = 0;
    }
}

int CDiskFile::CloseMapping() {
    if (!mappingOpen_)
        return ERR_CANNOT_CLOSE_FILE_MAPPING;
    Unmap();
    mappingOpen_ = false;
    return 0;
}

int CDiskFile::Close() {
    if (!fd_.IsOpen())
        return ERR_CANNOT_CLOSE_FILE_HANDLE;
    if (mappingOpen_)
        CloseMapping();
    Unmap();
    return fd_.Close() == 0 ? 0 : ERR_CANNOT_CLOSE_FILE_HANDLE;
}

int CDiskFile::Sync() {
    if (!fd_.IsOpen() || ::fsync(fd_.Get()) != 0)
        return ERR_CANNOT_CLOSE_FILE_HANDLE;
    return 0;
}

void CDiskFile::InfoFromStat(const struct stat& st, const char* name, FileInfo& info) {
    info.attributes = AttributesFromStat(st, name);
    info.creationTime = st.st_ctime;
    info.lastAccessTime = st.st_atime;
    info.lastWriteTime = st.st_mtime;
    info.size = static_cast<uint64_t>(st.st_size);
    info.mode = st.st_mode;
    info.device = static_cast<uint64_t>(st.st_dev);
    info.inode = static_cast<uint64_t>(st.st_ino);
}

int CDiskFile::GetFileInfo(const char* name, FileInfo& info) {
    if (name == nullptr)
        return ERR_CANNOT_CREATE_FILE;
    struct stat st;
    if (::stat(name, &st) != 0)
        return ERR_CANNOT_CREATE_FILE;
    InfoFromStat(st, name, info);
    return 0;
}

CDiskFile::PathKind CDiskFile::QueryPathKind(const char* name) {
    struct stat st;
    if (name == nullptr || ::stat(name, &st) != 0)
        return name != nullptr && (errno == ENOENT || errno == ENOTDIR) ? PATH_MISSING : PATH_UNKNOWN;
    return S_ISDIR(st.st_mode) ? PATH_FOLDER : PATH_OTHER;
}

int CDiskFile::GetFileInfoAt(int folder, const char* name, FileInfo& info, bool followLinks) {
    if (name == nullptr || name[0] == '\0')
        return ERR_CANNOT_CREATE_FILE;
    struct stat st;
    if (::fstatat(folder, name, &st, followLinks ? 0 : AT_SYMLINK_NOFOLLOW) != 0)
        return ERR_CANNOT_CREATE_FILE;
    InfoFromStat(st, name, info);
    return 0;
}

int CDiskFile::OpenedInfo(const char* name, FileInfo& info) const {
    if (!fd_.IsOpen())
        return ERR_CANNOT_CREATE_FILE;
    InfoFromStat(openedStat_, name, info);
    return 0;
}

CDiskFolderReader::CDiskFolderReader(const char* name) {
    // Read access: readdir needs it, which a path descriptor lacks.
    const int fd = open_folder(name, O_RDONLY);
    if (fd < 0)
        return;
    FileDescriptor owner(fd);
    // On success the folder stream owns the descriptor and closedir closes it.
    folder_ = ::fdopendir(fd);
    if (folder_ != nullptr)
        owner.Release();
}

CDiskFolderReader::CDiskFolderReader(FileDescriptor folder) {
    if (!folder.IsOpen())
        return;
    folder_ = ::fdopendir(folder.Get());
    if (folder_ != nullptr)
        folder.Release();
}

CDiskFolderReader::~CDiskFolderReader() {
    if (folder_ != nullptr)
        ::closedir(folder_);
}

bool CDiskFolderReader::Next(const char*& name, EntryType& type) {
    if (folder_ == nullptr || failed_)
        return false;
    for (;;) {
        // readdir leaves errno alone at the end of the folder and sets it on a failure.
        errno = 0;
        const struct dirent* entry = ::readdir(folder_);
        if (entry == nullptr) {
            failed_ = errno != 0;
            return false;
        }
        const char* text = entry->d_name;
        if (text[0] == '.' && (text[1] == '\0' || (text[1] == '.' && text[2] == '\0')))
            continue;
        name = text;
        type = entry->d_type == DT_REG ? ENTRY_FILE : entry->d_type == DT_DIR ? ENTRY_FOLDER : ENTRY_UNKNOWN;
        entryInode_ = entry->d_ino;
        return true;
    }
}

int CDiskFolderReader::GetFileInfo(const char* name, FileInfo& info, bool followLinks) const {
    if (folder_ == nullptr)
        return ERR_CANNOT_CREATE_FILE;
    return CDiskFile::GetFileInfoAt(::dirfd(folder_), name, info, followLinks);
}

int CDiskFolderReader::Descriptor() const { return folder_ != nullptr ? ::dirfd(folder_) : -1; }

}  // namespace marlox
