/*
 * Reads and sets file properties through descriptors, turning each failed system call into its
 * errno value. The two open functions supply descriptors fit for the attribute calls, which an
 * O_PATH descriptor is not. Attribute lists and values are read in two steps, size first and then
 * content, with up to four attempts when they grow in between. CopyUserAttributes chains listing,
 * reading and setting. The one state kept between calls is a flag telling whether the kernel has
 * listxattrat.
 */
#include "base/fs/FileProperties.h"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>

namespace marlox::fs {

namespace {
constexpr int kPropertyOpenFlags = O_RDONLY | O_NONBLOCK | O_NOCTTY;
}  // namespace

int StatPath(const std::string& realPath, struct stat& st) { return ::stat(realPath.c_str(), &st) == 0 ? 0 : errno; }

int SpaceOf(int fd, uint64_t& available, uint64_t& used) {
    struct statvfs space {};
    if (::fstatvfs(fd, &space) != 0)
        return errno;
    // statvfs counts blocks in f_frsize units; f_bsize stands in where that is zero. With
    // 4096-byte units, 1000 blocks, 300 free and 250 of them open to ordinary users, available is
    // 1024000 and used 2867200: the reserved 50 blocks are in neither.
    const auto unit = static_cast<uint64_t>(space.f_frsize != 0 ? space.f_frsize : space.f_bsize);
    available = static_cast<uint64_t>(space.f_bavail) * unit;
    used = static_cast<uint64_t>(space.f_blocks - space.f_bfree) * unit;
    return 0;
}

int OpenForProperties(const CBeneathFolder& folder, std::string_view relative, FileDescriptor& out) {
    return folder.OpenAt(relative, kPropertyOpenFlags, out);
}

int OpenPathForProperties(const std::string& realPath, FileDescriptor& out) {
    const int fd = ::open(realPath.c_str(), kPropertyOpenFlags | O_CLOEXEC);
    if (fd < 0)
        return errno;
    out.Reset(fd);
    return 0;
}

int SetTimes(int fd, int64_t modified, int64_t modifiedNanoseconds, int64_t accessed) {
    struct timespec times[2];
    // futimens fixes the order: access first, modification second. UTIME_OMIT leaves that time as
    // it is and makes the kernel ignore its seconds, so the 0 beside it is never stored.
    times[0].tv_sec = accessed >= 0 ? static_cast<time_t>(accessed) : 0;
    times[0].tv_nsec = accessed >= 0 ? 0 : UTIME_OMIT;
    times[1].tv_sec = modified >= 0 ? static_cast<time_t>(modified) : 0;
    times[1].tv_nsec = modified >= 0 ? static_cast<long>(modifiedNanoseconds) : UTIME_OMIT;
    return ::futimens(fd, times) == 0 ? 0 : errno;
}

namespace {

// The attribute names that list(buffer, size), a flistxattr or llistxattr call, gives.
template <class List>
int ListWith(List list, std::vector<std::string>& names) {
    names.clear();
    // The list may grow between the two calls: asked again with the new size.
    for (int attempt = 0; attempt < 4; ++attempt) {
        const ssize_t size = list(nullptr, 0);
        if (size < 0)
            return errno;
        if (size == 0)
            return 0;
        std::string text(static_cast<size_t>(size), '\0');
        const ssize_t got = list(text.data(), text.size());
        if (got < 0) {
            if (errno == ERANGE)
                continue;
            return errno;
        }
        // The kernel returns names each ended by a NUL: "user.a" and "user.b" come as 14 bytes,
        // cut at indexes 6 and 13. Only the got bytes are read, since the list may have shrunk
        // after its size was asked.
        size_t start = 0;
        for (size_t i = 0; i < static_cast<size_t>(got); ++i) {
            if (text[i] == '\0') {
                if (i > start)
                    names.emplace_back(text, start, i - start);
                start = i + 1;
            }
        }
        return 0;
    }
    return ERANGE;
}

}  // namespace

int ListAttributes(int fd, std::vector<std::string>& names) {
    return ListWith([fd](char* list, size_t size) { return ::flistxattr(fd, list, size); }, names);
}

int ListAttributesOfEntry(int folderFd, std::string_view name, std::vector<std::string>& names) {
    // A slash or ".." would let the look-up reach something other than an entry of folderFd.
    if (name.empty() || name.find('/') != std::string_view::npos || name == "." || name == "..")
        return EINVAL;
    const std::string entry(name);
#if defined(__x86_64__)
    // listxattrat(2) (Linux 6.13): one look-up of the name in the folder. Older kernels answer
    // ENOSYS, once: the entry is then opened, as elsewhere.
    static constexpr long kListxattrat = 465;
    // Relaxed order is enough: the flag only goes from true to false and guards no other data, so
    // a thread that sees it late merely makes one more call that fails.
    static std::atomic<bool> kernelLists{true};
    if (kernelLists.load(std::memory_order_relaxed)) {
        const int error = ListWith(
            [&](char* list, size_t size) {
                return static_cast<ssize_t>(
                    ::syscall(kListxattrat, folderFd, entry.c_str(), AT_SYMLINK_NOFOLLOW, list, size));
            },
            names);
        if (error != ENOSYS)
            return error;
        kernelLists.store(false, std::memory_order_relaxed);
    }
#endif
    FileDescriptor fd(::openat(folderFd, entry.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC));
    // With O_NOFOLLOW a link at the name fails with ELOOP, which here means an empty list and
    // success; names is cleared so that a caller's earlier entries do not remain.
    if (!fd.IsOpen())
        return errno == ELOOP ? (names.clear(), 0) : errno;
    return ListAttributes(fd.Get(), names);
}

int GetAttribute(int fd, const std::string& name, std::string& value) {
    for (int attempt = 0; attempt < 4; ++attempt) {
        const ssize_t size = ::fgetxattr(fd, name.c_str(), nullptr, 0);
        if (size < 0)
            return errno;
        value.resize(static_cast<size_t>(size));
        // An empty value skips the second call, because a size of 0 would only ask for the length
        // again.
        const ssize_t got = size == 0 ? 0 : ::fgetxattr(fd, name.c_str(), value.data(), value.size());
        if (got < 0) {
            if (errno == ERANGE)
                continue;
            return errno;
        }
        value.resize(static_cast<size_t>(got));
        return 0;
    }
    return ERANGE;
}

// Flags of 0 create the attribute or replace an existing one.
int SetAttribute(int fd, const std::string& name, std::string_view value) {
    return ::fsetxattr(fd, name.c_str(), value.data(), value.size(), 0) == 0 ? 0 : errno;
}

int RemoveAttribute(int fd, const std::string& name) { return ::fremovexattr(fd, name.c_str()) == 0 ? 0 : errno; }

void CopyUserAttributes(int from, int to) {
    std::vector<std::string> names;
    if (ListAttributes(from, names) != 0)
        return;
    std::string value;
    for (const std::string& name : names) {
        // Names of other namespaces, such as "security.", are passed over. An attribute removed
        // since the listing fails in GetAttribute and is skipped.
        if (name.compare(0, 5, "user.") == 0 && GetAttribute(from, name, value) == 0)
            (void)SetAttribute(to, name, value);
    }
}

}  // namespace marlox::fs
