/*
 * Carries out file operations on paths relative to one opened folder, each as a system call on a
 * folder descriptor. Open must succeed first, since it stores the descriptor and the split names
 * that link targets are matched against; until then operations that resolve a path give EBADF.
 * Opens go through open_located, while operations on a name go through Locate, which yields a
 * parent descriptor and a last element for calls such as mkdirat. Both try openat2 first unless
 * links are followed freely, and fall back to walk. Two process-wide atomics, shared by all
 * folders, decide whether openat2 is tried.
 */
#include "base/fs/CBeneathFolder.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

#include "base/fs/FileProperties.h"

namespace marlox::fs {

namespace {

// The kernel's own limit on links followed in one resolution.
constexpr int kMaxLinks = 40;
// A walk that meets an entry changing under it (a link swapped in after its folder was
// checked) starts again, this many times at most before it gives up with ELOOP.
constexpr int kMaxRetries = 8;
// Magic links (the kind found under /proc) jump to an object without going through a path. The
// kernel refuses them here with ELOOP, which WalkDecides passes on to the walk, where only the
// link's text counts.
constexpr uint64_t kBeneath = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;

// 1: openat2 is tried; 0: the kernel answered ENOSYS once (or a test forced the walk).
std::atomic<int> g_kernelResolves{1};
// Kept apart from g_kernelResolves so that switching the forced walk off again restores whatever
// was learnt about the kernel.
std::atomic<bool> g_forceWalk{false};

// Every descriptor opened here gets O_CLOEXEC in the same call, so a program started by another
// thread at that moment cannot inherit it. An open interrupted by a signal is repeated rather than
// reported.
int OpenRelative(int at, const char* name, int flags, unsigned mode) {
    int fd;
    do {
        fd = ::openat(at, name, flags | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// openat2 beneath at; -1 with errno (ENOSYS on kernels without it).
int OpenAt2(int at, const char* name, int flags, unsigned mode) {
    struct open_how how {};
    how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
    // openat2 is stricter than openat: a mode other than 0 without a creating flag is answered
    // with EINVAL, so the mode is passed only with O_CREAT.
    how.mode = (flags & O_CREAT) != 0 ? mode : 0;
    how.resolve = kBeneath;
    long fd;
    do {
        fd = ::syscall(SYS_openat2, at, name, &how, sizeof how);
    } while (fd < 0 && errno == EINTR);
    return static_cast<int>(fd);
}

// Relaxed order is enough because the flag guards no other data. A thread that reads an old 1
// makes one more openat2 call, gets the same refusal and takes the walk.
bool UseKernel() { return g_kernelResolves.load(std::memory_order_relaxed) != 0 && !g_forceWalk.load(); }

// Whether the kernel's refusal may be a link that the walk resolves differently (an absolute
// link inside the folder), or a race the walk handles: the walk decides then.
bool WalkDecides(int error) {
    // These two say that the kernel lacks the call or does not take this form of its argument,
    // which holds for every path. The flag is therefore cleared for the whole process and openat2
    // is not tried again.
    if (error == ENOSYS || error == E2BIG) {
        g_kernelResolves.store(0, std::memory_order_relaxed);
        return true;
    }
    // These concern this one path, so the flag stays set. EAGAIN comes when a rename or mount
    // elsewhere kept the kernel from proving that a ".." stayed beneath the folder. A true loop of
    // links also lands here and gets its ELOOP from the walk's own count.
    return error == EXDEV || error == ELOOP || error == EAGAIN;
}

// relative as a C string in buffer (the folder itself for an empty path); false when too long.
bool ToCString(std::string_view relative, char (&buffer)[PATH_MAX]) {
    // One byte is kept for the terminator: with PATH_MAX at 4096, a path of 4095 bytes fits and
    // one of 4096 does not.
    if (relative.size() >= sizeof buffer)
        return false;
    if (relative.empty()) {
        buffer[0] = '.';
        buffer[1] = '\0';
        return true;
    }
    std::memcpy(buffer, relative.data(), relative.size());
    buffer[relative.size()] = '\0';
    return true;
}

// The elements of path, empty and "." elements left out.
void Split(std::string_view path, std::vector<std::string>& out) {
    out.clear();
    size_t start = 0;
    // The bound is inclusive so that the end of the path is handled like a slash. For "a//b/" the
    // elements found are "a", "", "b" and "", of which "a" and "b" are kept. A ".." is kept too,
    // as link targets may hold one and the walk has to see it.
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string_view::npos)
            end = path.size();
        const std::string_view element = path.substr(start, end - start);
        if (!element.empty() && element != ".")
            out.emplace_back(element);
        start = end + 1;
    }
}

// Pushes the elements of path onto pending so that the first element comes out first.
void PushElements(std::string_view path, std::vector<std::string>& pending) {
    std::vector<std::string> elements;
    Split(path, elements);
    // pending is a stack whose back is the next element. With "c" still to do and a link target
    // "a/b", it becomes "c", "b", "a": the target is worked off before the rest of the path.
    for (auto it = elements.rbegin(); it != elements.rend(); ++it)
        pending.push_back(std::move(*it));
}

// True for "a/b"; false for "", ".", "a/" and "a/.", which name a folder by itself and leave no
// name to create or remove. A final ".." passes here and is refused by CheckRelativePath.
bool IsLastElementName(std::string_view relative) {
    const size_t slash = relative.rfind('/');
    const std::string_view last = slash == std::string_view::npos ? relative : relative.substr(slash + 1);
    return !last.empty() && last != ".";
}

}  // namespace

int CheckRelativePath(std::string_view relative) {
    if (!relative.empty() && relative[0] == '/')
        return EINVAL;
    if (relative.find('\0') != std::string_view::npos)
        return EINVAL;
    size_t start = 0;
    while (start <= relative.size()) {
        size_t end = relative.find('/', start);
        if (end == std::string_view::npos)
            end = relative.size();
        // Whole elements are compared, so names such as "..a" or "a..b" are accepted. Only the
        // caller's text is checked; a ".." inside a link target is judged during resolution.
        if (relative.substr(start, end - start) == "..")
            return EINVAL;
        start = end + 1;
    }
    return 0;
}

bool CBeneathFolder::KernelResolves() { return UseKernel(); }

void CBeneathFolder::ForceWalkForTests(bool walk) { g_forceWalk.store(walk); }

// Changes the members without a lock, so it must not run while another thread uses the object. The
// old descriptor is closed first and the new one is stored last: after a failure IsOpen is false,
// even if the object was open before.
int CBeneathFolder::Open(const std::string& realPath, bool followLinks) {
    folder_.Reset();
    if (realPath.empty() || realPath.find('\0') != std::string::npos)
        return EINVAL;
    const int fd = OpenRelative(AT_FDCWD, realPath.c_str(), O_PATH | O_DIRECTORY, 0);
    if (fd < 0)
        return errno;
    FileDescriptor opened(fd);
    struct stat st;
    if (::fstat(fd, &st) != 0)
        return errno;
    Split(realPath, pathElements_);
    // Rebuilt from the elements: "/srv//share/./" becomes "/srv/share", "/" stays "/", and a
    // relative name without elements becomes ".".
    path_ = realPath[0] == '/' ? "/" : "";
    for (size_t i = 0; i < pathElements_.size(); ++i) {
        if (i > 0)
            path_ += '/';
        path_ += pathElements_[i];
    }
    if (path_.empty())
        path_ = ".";
    // The host's own name of the folder, for absolute links written with it.
    canonicalElements_.clear();
    // realpath allocates its result with malloc, hence the free deleter. A null result does not
    // fail the open; absolute links are then matched against the configured name alone.
    std::unique_ptr<char, decltype(&std::free)> canonical(::realpath(realPath.c_str(), nullptr), &std::free);
    hasCanonical_ = canonical != nullptr;
    if (hasCanonical_)
        Split(canonical.get(), canonicalElements_);
    // A relative name cannot be matched by an absolute link.
    absolutePath_ = realPath[0] == '/';
    device_ = st.st_dev;
    inode_ = st.st_ino;
    followLinks_ = followLinks;
    folder_ = std::move(opened);
    return 0;
}

// Tries the configured name, then the host's. For the folder /srv/share, "/srv/share/a/b" gives
// the rest "a/b", "/srv/share" gives an empty rest and still true, and "/srv/share2" does not
// match because whole elements are compared. A ".." after the prefix stays in the rest, so the
// walk still judges it. For the folder "/" every absolute target matches.
bool CBeneathFolder::strip_own_prefix(std::string_view target, std::string& rest) const {
    std::vector<std::string> elements;
    Split(target, elements);
    for (const std::vector<std::string>* own : {&pathElements_, &canonicalElements_}) {
        if ((own == &pathElements_ && !absolutePath_) || (own == &canonicalElements_ && !hasCanonical_))
            continue;
        if (own->size() > elements.size())
            continue;
        bool prefix = true;
        for (size_t i = 0; i < own->size() && prefix; ++i)
            prefix = (*own)[i] == elements[i];
        if (!prefix)
            continue;
        rest.clear();
        for (size_t i = own->size(); i < elements.size(); ++i) {
            if (!rest.empty())
                rest += '/';
            rest += elements[i];
        }
        return true;
    }
    return false;
}

// Takes one element at a time off pending and keeps a descriptor for each folder entered. Example:
// for "a/l" with l a link to "../b/c", it enters a, reads l, steps back out of a, enters b and
// ends with b's descriptor and the name "c". The name stays empty when the path ends at a folder
// without naming an entry, as for an empty path or a last ".." in a link.
int CBeneathFolder::walk(std::string_view relative, bool followLast, Location& out) const {
    const bool confined = !followLinks_;
    std::vector<std::string> pending;
    PushElements(relative, pending);
    // The folders entered below this one, in order; empty while the walk is at this folder.
    std::vector<FileDescriptor> entered;
    int links = 0;
    std::string rest;
    char target[PATH_MAX];
    while (!pending.empty()) {
        std::string element = std::move(pending.back());
        pending.pop_back();
        const int at = entered.empty() ? folder_.Get() : entered.back().Get();
        // Taken after the pop, so it is judged anew for each element. When a link at the end is
        // replaced by its target, the target's last element becomes the last one.
        const bool last = pending.empty();
        if (element == "..") {
            if (confined) {
                if (entered.empty())
                    return EXDEV;
                // In confined mode entered is the exact chain of folders below this one, so going
                // up means dropping its back. The parent is not looked up by name, which could
                // lead elsewhere if the folder was moved meanwhile.
                entered.pop_back();
            } else {
                // With free links the chain may have begun at "/" or outside the folder, so the
                // host is asked for the parent and the result is put on top.
                const int fd = OpenRelative(at, "..", O_PATH | O_DIRECTORY, 0);
                if (fd < 0)
                    return errno;
                entered.emplace_back(fd);
            }
            continue;
        }
        // The entry is neither opened nor examined here: it may be missing or be a link, and the
        // caller's own system call finds out.
        if (last && !followLast) {
            out.name = std::move(element);
            break;
        }
        // O_PATH with O_NOFOLLOW gives a descriptor of the entry itself, link or not. The type
        // check and the reading of the link below then concern the same object, even if the name
        // is given to another one meanwhile.
        const int fd = OpenRelative(at, element.c_str(), O_PATH | O_NOFOLLOW, 0);
        if (fd < 0) {
            // A missing last element is a place: an entry may be made there.
            if (last && errno == ENOENT) {
                out.name = std::move(element);
                break;
            }
            return errno;
        }
        FileDescriptor opened(fd);
        struct stat st;
        if (::fstat(fd, &st) != 0)
            return errno;
        if (S_ISLNK(st.st_mode)) {
            // Counted over the whole walk, not for each element: 40 links are followed and the
            // 41st gives ELOOP, which also ends a link that points to itself.
            if (++links > kMaxLinks)
                return ELOOP;
            // The empty name reads the link held by fd. readlinkat writes no terminator, so the
            // text is taken by its length.
            const ssize_t length = ::readlinkat(fd, "", target, sizeof target - 1);
            if (length < 0)
                return errno;
            if (length == 0)
                return ENOENT;
            const std::string_view text(target, static_cast<size_t>(length));
            if (text[0] == '/') {
                // An absolute target starts afresh, so the folders entered so far are dropped. An
                // empty chain stands for this folder, which is where the rest after the own prefix
                // continues.
                entered.clear();
                if (strip_own_prefix(text, rest)) {
                    PushElements(rest, pending);
                } else if (confined) {
                    return EXDEV;
                } else {
                    const int root = OpenRelative(AT_FDCWD, "/", O_PATH | O_DIRECTORY, 0);
                    if (root < 0)
                        return errno;
                    entered.emplace_back(root);
                    PushElements(text, pending);
                }
            } else {
                PushElements(text, pending);
            }
            continue;
        }
        if (last) {
            out.name = std::move(element);
            break;
        }
        // Only elements with more path behind them get here, and these must be folders to be
        // entered.
        if (!S_ISDIR(st.st_mode))
            return ENOTDIR;
        entered.push_back(std::move(opened));
    }
    // The last folder entered is handed to out, and the others are closed when entered goes out of
    // scope. If none was entered, at borrows this object's descriptor, so the location must not
    // outlive the object.
    if (entered.empty()) {
        out.owned.Reset();
        out.at = folder_.Get();
    } else {
        out.owned = std::move(entered.back());
        out.at = out.owned.Get();
    }
    return 0;
}

int CBeneathFolder::Locate(std::string_view relative, bool followLast, Location& out) const {
    out.owned.Reset();
    out.at = -1;
    out.name.clear();
    if (!folder_.IsOpen())
        return EBADF;
    if (const int invalid = CheckRelativePath(relative); invalid != 0)
        return invalid;
    // The common case: the kernel opens the folder that holds the last element.
    if (UseKernel() && !followLinks_ && IsLastElementName(relative)) {
        const size_t slash = relative.rfind('/');
        const std::string_view last = slash == std::string_view::npos ? relative : relative.substr(slash + 1);
        int at = folder_.Get();
        FileDescriptor parent;
        bool walkDecides = false;
        if (slash != std::string_view::npos && slash > 0) {
            char buffer[PATH_MAX];
            if (!ToCString(relative.substr(0, slash), buffer))
                return ENAMETOOLONG;
            const int fd = OpenAt2(folder_.Get(), buffer, O_PATH | O_DIRECTORY, 0);
            if (fd < 0) {
                const int error = errno;
                if (!WalkDecides(error))
                    return error;
                walkDecides = true;
            } else {
                parent.Reset(fd);
                at = fd;
            }
        }
        if (!walkDecides) {
            std::string name(last);
            struct stat st;
            // A last element that is a link is resolved by the walk.
            if (!followLast || ::fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(st.st_mode)) {
                out.owned = std::move(parent);
                out.at = out.owned.IsOpen() ? out.owned.Get() : folder_.Get();
                out.name = std::move(name);
                return 0;
            }
        }
    }
    return walk(relative, followLast, out);
}

// Every path open of the class except a copy's target ends here. Callers must pass O_EXCL along
// with O_CREAT, as CreateExclusive does: a link at the new name is then refused with EEXIST
// instead of being followed.
int CBeneathFolder::open_located(std::string_view relative, int flags, unsigned mode, FileDescriptor& out) const {
    out.Reset();
    if (!folder_.IsOpen())
        return EBADF;
    if (const int invalid = CheckRelativePath(relative); invalid != 0)
        return invalid;
    char buffer[PATH_MAX];
    if (!ToCString(relative, buffer))
        return ENAMETOOLONG;
    const bool create = (flags & O_CREAT) != 0;
    // No O_NOFOLLOW and no walk: the host resolves links wherever they lead. The ".." check above
    // has already been applied.
    if (followLinks_) {
        const int fd = OpenRelative(folder_.Get(), buffer, flags, mode);
        if (fd < 0)
            return errno;
        out.Reset(fd);
        return 0;
    }
    if (UseKernel()) {
        const int fd = OpenAt2(folder_.Get(), buffer, flags, mode);
        if (fd >= 0) {
            out.Reset(fd);
            return 0;
        }
        const int error = errno;
        // O_CREAT | O_EXCL refuses a link at the last element with EEXIST: only a refusal of
        // the path before it goes to the walk.
        if (!WalkDecides(error))
            return error;
    }
    for (int attempt = 0; attempt < kMaxRetries; ++attempt) {
        Location place;
        // For an existing entry a last link is resolved, so the name found should no longer be a
        // link. For a creation the name is kept as given, so that O_EXCL meets whatever stands
        // there.
        if (const int error = walk(relative, !create, place); error != 0)
            return error;
        // An empty name means the folder at place.at itself, which "." opens.
        const char* name = place.name.empty() ? "." : place.name.c_str();
        const int fd = OpenRelative(place.at, name, flags | O_NOFOLLOW, mode);
        if (fd < 0) {
            // ELOOP: the entry became a link after the walk looked at it; look again.
            if (errno == ELOOP && !create)
                continue;
            return errno;
        }
        FileDescriptor opened(fd);
        if ((flags & O_PATH) != 0) {
            // A path descriptor opens a link itself without complaint.
            struct stat st;
            if (::fstat(fd, &st) != 0)
                return errno;
            if (S_ISLNK(st.st_mode))
                continue;
        }
        out = std::move(opened);
        return 0;
    }
    // Reached only when the entry turned out to be a link again in each of the 8 attempts.
    return ELOOP;
}

int CBeneathFolder::OpenEntry(int folder, std::string_view name, int flags, FileDescriptor& out) {
    out.Reset();
    // O_CREAT and O_TMPFILE would need a mode, and 0 is passed below. O_PATH is refused because,
    // together with O_NOFOLLOW, it would open a link instead of giving ELOOP.
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
        name.find('\0') != std::string_view::npos || (flags & (O_CREAT | O_PATH)) != 0 ||
        (flags & O_TMPFILE) == O_TMPFILE)
        return EINVAL;
    char buffer[PATH_MAX];
    if (!ToCString(name, buffer))
        return ENAMETOOLONG;
    const int fd = OpenRelative(folder, buffer, flags | O_NOFOLLOW, 0);
    if (fd < 0)
        return errno;
    out.Reset(fd);
    return 0;
}

int CBeneathFolder::StatEntry(int folder, std::string_view name, struct stat& st) {
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
        name.find('\0') != std::string_view::npos)
        return EINVAL;
    char buffer[PATH_MAX];
    if (!ToCString(name, buffer))
        return ENAMETOOLONG;
    if (::fstatat(folder, buffer, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno;
    // st is already filled with the link's own record when ELOOP is returned.
    return S_ISLNK(st.st_mode) ? ELOOP : 0;
}

int CBeneathFolder::OpenAt(std::string_view relative, int flags, FileDescriptor& out) const {
    // O_TMPFILE holds the bits of O_DIRECTORY: only all of them ask for a temporary file.
    if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
        out.Reset();
        return EINVAL;
    }
    return open_located(relative, flags, 0, out);
}

// The type is checked on the open descriptor, not on the name, so the file checked is the file the
// caller reads. On any error out holds nothing.
int CBeneathFolder::OpenForReading(std::string_view relative, FileDescriptor& out, struct stat& st) const {
    if (const int error = open_located(relative, O_RDONLY | O_NONBLOCK | O_NOCTTY, 0, out); error != 0)
        return error;
    if (::fstat(out.Get(), &st) != 0) {
        // Saved before Reset, whose close may change errno.
        const int error = errno;
        out.Reset();
        return error;
    }
    if (!S_ISREG(st.st_mode)) {
        out.Reset();
        return S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    }
    return 0;
}

int CBeneathFolder::OpenFolder(std::string_view relative, FileDescriptor& out) const {
    return open_located(relative, O_RDONLY | O_DIRECTORY, 0, out);
}

int CBeneathFolder::OpenFolderHandle(std::string_view relative, FileDescriptor& out, struct stat& st) const {
    if (const int error = open_located(relative, O_PATH | O_DIRECTORY, 0, out); error != 0)
        return error;
    if (::fstat(out.Get(), &st) != 0) {
        const int error = errno;
        out.Reset();
        return error;
    }
    return 0;
}

int CBeneathFolder::Stat(std::string_view relative, struct stat& st, bool followLast) const {
    if (followLast) {
        // A path descriptor needs no read permission on the file, so files the process cannot read
        // still give their record. A dangling link gives ENOENT.
        FileDescriptor fd;
        if (const int error = open_located(relative, O_PATH, 0, fd); error != 0)
            return error;
        return ::fstat(fd.Get(), &st) == 0 ? 0 : errno;
    }
    Location place;
    if (const int error = Locate(relative, false, place); error != 0)
        return error;
    if (place.name.empty())
        return ::fstat(place.at, &st) == 0 ? 0 : errno;
    return ::fstatat(place.at, place.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
}

int CBeneathFolder::CreateExclusive(std::string_view relative, unsigned mode, FileDescriptor& out) const {
    out.Reset();
    if (!IsLastElementName(relative))
        return EINVAL;
    return open_located(relative, O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY, mode, out);
}

// Guards every operation that changes an entry. "a/" is refused although a may exist, and a link
// at the last element is left unresolved so that the link itself is acted on. Success says nothing
// about whether the entry exists; the system call that follows reports that.
int CBeneathFolder::locate_parent(std::string_view relative, Location& out) const {
    if (!IsLastElementName(relative))
        return EINVAL;
    const int error = Locate(relative, false, out);
    if (error == 0 && out.name.empty())
        return EINVAL;
    return error;
}

int CBeneathFolder::MakeFolder(std::string_view relative, unsigned mode) const {
    Location place;
    if (const int error = locate_parent(relative, place); error != 0)
        return error;
    // place must live until the call is done, because it may own the parent's descriptor.
    return ::mkdirat(place.at, place.name.c_str(), mode) == 0 ? 0 : errno;
}

int CBeneathFolder::Unlink(std::string_view relative) const {
    Location place;
    if (const int error = locate_parent(relative, place); error != 0)
        return error;
    return ::unlinkat(place.at, place.name.c_str(), 0) == 0 ? 0 : errno;
}

int CBeneathFolder::RemoveFolder(std::string_view relative) const {
    Location place;
    if (const int error = locate_parent(relative, place); error != 0)
        return error;
    return ::unlinkat(place.at, place.name.c_str(), AT_REMOVEDIR) == 0 ? 0 : errno;
}

int CBeneathFolder::Rename(std::string_view from, std::string_view to, bool noReplace) const {
    return RenameInto(from, *this, to, noReplace);
}

// Each side is located under its own folder's link rules. The source comes first, so its error is
// the one returned when both fail; a missing source shows only in renameat2, as ENOENT.
int CBeneathFolder::RenameInto(std::string_view from, const CBeneathFolder& target, std::string_view to,
                               bool noReplace) const {
    Location source;
    Location destination;
    if (const int error = locate_parent(from, source); error != 0)
        return error;
    if (const int error = target.locate_parent(to, destination); error != 0)
        return error;
    const int result = ::renameat2(source.at, source.name.c_str(), destination.at, destination.name.c_str(),
                                   noReplace ? RENAME_NOREPLACE : 0);
    return result == 0 ? 0 : errno;
}

int CBeneathFolder::CopyContent(int in, int out) {
    bool kernelCopies = true;
    for (;;) {
        if (kernelCopies) {
            // Null offsets make the kernel use and advance both files' own positions. That lets
            // the read and write loop below carry on after a partial copy without repeating or
            // skipping bytes. Each call asks for at most 1 GiB, and the loop runs until 0 marks
            // the end.
            const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, size_t{1} << 30, 0);
            if (n > 0)
                continue;
            if (n == 0)
                return 0;
            if (errno == EINTR)
                continue;
            // Across file systems, on file systems that cannot, or on kernels without the call:
            // the bytes go through this process, from where the kernel stopped.
            if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP)
                return errno;
            // Stays false for the rest of the copy, so the refused call is not repeated for each
            // block.
            kernelCopies = false;
        }
        char buffer[65536];
        ssize_t n;
        do {
            n = ::read(in, buffer, sizeof buffer);
        } while (n < 0 && errno == EINTR);
        if (n < 0)
            return errno;
        if (n == 0)
            return 0;
        // write may take less than asked: if 40000 of 65536 bytes are taken, the next round writes
        // the remaining 25536.
        for (ssize_t done = 0; done < n;) {
            const ssize_t written = ::write(out, buffer + done, static_cast<size_t>(n - done));
            if (written < 0) {
                if (errno == EINTR)
                    continue;
                return errno;
            }
            done += written;
        }
    }
}

int CBeneathFolder::Copy(std::string_view from, std::string_view to) const { return CopyInto(from, *this, to); }

// The source is opened and checked before the target is touched, so a missing or unsuitable source
// creates nothing. Copying a file onto itself gives EEXIST and leaves it as it was.
int CBeneathFolder::CopyInto(std::string_view from, const CBeneathFolder& target, std::string_view to) const {
    FileDescriptor in;
    struct stat st;
    if (const int error = OpenForReading(from, in, st); error != 0)
        return error;
    Location place;
    if (const int error = target.locate_parent(to, place); error != 0)
        return error;
    // O_NONBLOCK came with the reading open (a pipe cannot hold the open); a plain file ignores
    // it.
    const int fd = OpenRelative(place.at, place.name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY,
                                st.st_mode & 0777);
    // Returns before the clean-up below: with EEXIST the entry at that name is not this copy's and
    // must stay.
    if (fd < 0)
        return errno;
    FileDescriptor out(fd);
    int error = CopyContent(in.Get(), out.Get());
    // A copy keeps the file's properties (WebDAV's dead properties live there).
    if (error == 0)
        CopyUserAttributes(in.Get(), out.Get());
    // Closed here and not left to the destructor, which drops the result: some file systems report
    // a failed write only at close. The object holds nothing afterwards, so the descriptor is not
    // closed twice.
    if (error == 0 && out.Close() != 0)
        error = errno;
    if (error != 0)
        ::unlinkat(place.at, place.name.c_str(), 0);
    return error;
}

}  // namespace marlox::fs
