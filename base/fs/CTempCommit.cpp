#include "base/fs/CTempCommit.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <utility>

namespace marlox::fs {

namespace {

constexpr std::string_view kTemporaryPrefix = ".marlox-upload-";
constexpr size_t kTemporaryDigits = 16;

// Folders swept for stale temporary files (by identity), with the time of the sweep: a folder
// is swept at most once an hour, so a folder of many files does not cost a full listing per
// upload.
constexpr int64_t kSweepInterval = int64_t{60} * 60;
constexpr size_t kMaxSweptFolders = 4096;
std::mutex g_sweptLock;
std::map<std::pair<dev_t, ino_t>, int64_t> g_swept;

bool SweepDue(const struct stat& folder, int64_t now) {
    std::lock_guard<std::mutex> guard(g_sweptLock);
    if (g_swept.size() >= kMaxSweptFolders)
        g_swept.clear();
    auto [at, inserted] = g_swept.try_emplace({folder.st_dev, folder.st_ino}, now);
    if (!inserted) {
        if (now - at->second < kSweepInterval)
            return false;
        at->second = now;
    }
    return true;
}

bool RandomName(std::string& name) {
    unsigned char random[kTemporaryDigits / 2];
    size_t got = 0;
    while (got < sizeof random) {
        const ssize_t n = ::getrandom(random + got, sizeof random - got, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        got += static_cast<size_t>(n);
    }
    static constexpr char kDigits[] = "0123456789abcdef";
    name.assign(kTemporaryPrefix);
    for (unsigned char byte : random) {
        name += kDigits[byte >> 4];
        name += kDigits[byte & 0x0f];
    }
    return true;
}

}  // namespace

CTempCommit::~CTempCommit() {
    if (!committed_)
        remove_temporary();
}

bool CTempCommit::IsTemporaryName(std::string_view name) {
    if (name.size() != kTemporaryPrefix.size() + kTemporaryDigits ||
        name.substr(0, kTemporaryPrefix.size()) != kTemporaryPrefix)
        return false;
    return std::all_of(name.begin() + kTemporaryPrefix.size(), name.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

int CTempCommit::RemoveStaleTemporaries(int folderFd, int64_t now, int64_t maxAge) {
    int fd;
    do {
        fd = ::openat(folderFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return 0;
    CDiskFolderReader folder{FileDescriptor(fd)};
    int removed = 0;
    const char* name;
    CDiskFolderReader::EntryType type;
    while (folder.Next(name, type)) {
        if (!IsTemporaryName(name))
            continue;
        struct stat st;
        if (::fstatat(folder.Descriptor(), name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
            continue;
        if (now - static_cast<int64_t>(st.st_mtime) < maxAge)
            continue;
        // A replacement under way holds its temporary file's lock (in this process or another):
        // only a file whose lock is free was left behind.
        int entry;
        do {
            entry = ::openat(folder.Descriptor(), name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        } while (entry < 0 && errno == EINTR);
        if (entry < 0)
            continue;
        const FileDescriptor probe(entry);
        if (::flock(probe.Get(), LOCK_EX | LOCK_NB) != 0)
            continue;
        if (::unlinkat(folder.Descriptor(), name, 0) == 0)
            ++removed;
    }
    return removed;
}

bool CTempCommit::RemoveLeftover(const std::string& path) {
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return false;
    const FileDescriptor probe(fd);
    struct stat st;
    if (::fstat(probe.Get(), &st) != 0 || !S_ISREG(st.st_mode) || ::flock(probe.Get(), LOCK_EX | LOCK_NB) != 0)
        return false;
    return ::unlink(path.c_str()) == 0;
}

int CTempCommit::Begin(const CBeneathFolder& folder, std::string_view target, CDiskFile& file, int64_t now) {
    remove_temporary();
    committed_ = false;
    if (const int error = folder.Locate(target, true, place_); error != 0)
        return error;
    if (place_.name.empty())
        return EISDIR;
    // The folder's own descriptor is only lent: the commit keeps a descriptor of its own.
    if (!place_.owned.IsOpen()) {
        place_.owned.Reset(::fcntl(place_.at, F_DUPFD_CLOEXEC, 0));
        if (!place_.owned.IsOpen())
            return errno;
        place_.at = place_.owned.Get();
    }
    unsigned createMode = 0644;
    struct stat st;
    if (::fstatat(place_.at, place_.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISDIR(st.st_mode))
            return EISDIR;
        // The walk resolved a link at the name: a link seen now was swapped in since.
        if (S_ISLNK(st.st_mode))
            return ELOOP;
        createMode = st.st_mode & 0777;
    } else if (errno != ENOENT) {
        return errno;
    }
    struct stat folderStat;
    if (::fstat(place_.at, &folderStat) == 0 && SweepDue(folderStat, now))
        RemoveStaleTemporaries(place_.at, now);
    std::string name;
    if (!RandomName(name))
        return EIO;
    int fd;
    do {
        fd = ::openat(place_.at, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY,
                      createMode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return errno;
    temporary_ = std::move(name);
    // Held until the commit's rename or the end: a sweep of stale temporary files (of this
    // process or another) leaves a locked one alone. A new file's lock is always free.
    ::flock(fd, LOCK_EX | LOCK_NB);
    if (file.Adopt(FileDescriptor(fd), CDiskFile::MODE_WRITE) != 0) {
        remove_temporary();
        return EIO;
    }
    return 0;
}

int CTempCommit::Commit(CDiskFile& file) {
    if (temporary_.empty() || committed_)
        return EINVAL;
    // The content reaches the disk before its name does: after a crash the target holds either
    // its old content or the whole new one, never a file of the new size full of zeros.
    if (file.IsOpen() && file.Sync() != 0) {
        file.Close();
        remove_temporary();
        return EIO;
    }
    // Renamed while still open, so that its lock keeps sweeps away until it has its name.
    if (::renameat(place_.at, temporary_.c_str(), place_.at, place_.name.c_str()) != 0) {
        const int error = errno;
        file.Close();
        remove_temporary();
        return error;
    }
    committed_ = true;
    const bool closed = !file.IsOpen() || file.Close() == 0;
    // And the rename itself is made durable by flushing the folder that holds it.
    int folder;
    do {
        folder = ::openat(place_.at, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } while (folder < 0 && errno == EINTR);
    const FileDescriptor held(folder);
    const bool synced = held.IsOpen() && ::fsync(held.Get()) == 0;
    return closed && synced ? 0 : EIO;
}

void CTempCommit::Abandon(CDiskFile& file) {
    if (file.IsOpen())
        file.Close();
    if (!committed_)
        remove_temporary();
}

void CTempCommit::remove_temporary() {
    if (!temporary_.empty() && place_.at >= 0)
        ::unlinkat(place_.at, temporary_.c_str(), 0);
    temporary_.clear();
}

}  // namespace marlox::fs
