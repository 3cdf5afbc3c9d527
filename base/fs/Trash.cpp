/*
 * Moves deleted items into a trash folder, then lists, restores or purges them there. FindTrash
 * chooses the folder, and the path it yields is what MoveToTrash, ListTrash, RestoreFromTrash and
 * RemoveFromTrash take. An item and its info share one name, so InfoPath and FilesPath find both
 * halves from it, and TrashInfoText and ParseTrashInfo turn a record into the info's text and
 * back. The info exists before the item arrives and goes after the item has left, so an
 * interrupted step leaves an info without an item rather than an unexplained item. What is kept
 * between calls lies on the disk, except the home trash's path, which IsInHomeTrash reads once.
 * The last functions judge paths by their text alone.
 */
#include "base/fs/Trash.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "base/fs/FolderTrees.h"

namespace marlox::fs {

namespace {

constexpr std::string_view kInfoSuffix = ".trashinfo";
// The "=" is part of both keys, so the prefix comparison in ParseTrashInfo matches only the whole
// key.
constexpr std::string_view kByKey = "X-Marlox-DeletedBy=";
constexpr std::string_view kVirtualKey = "X-Marlox-Path=";
// The largest info ReadTrashItem loads, in bytes; the file's size is checked against it before
// memory is taken.
constexpr size_t kLongestInfo = 65536;

// Makes every folder of path that is missing (mode 0700); 0 when path is a folder then.
int MakeFolders(const std::string& path) {
    // Goes from the top down, since mkdir makes one level at a time: "/a/b" makes "/a", then
    // "/a/b". The search starts at 1 to step over the leading slash.
    for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
        const std::string prefix = path.substr(0, slash);
        if (!prefix.empty() && ::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST)
            return errno;
        if (slash == std::string::npos)
            break;
    }
    // EEXIST above is also what mkdir says of a plain file, so only this check tells whether the
    // path ended up as a folder.
    struct stat st;
    if (::stat(path.c_str(), &st) != 0)
        return errno;
    return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
}

// A folder of the trash that must be this account's own: made (0700) when missing with create.
int OwnFolder(const std::string& path, bool create) {
    if (create && ::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
        return errno;
    // lstat does not follow a link, so a link to a folder fails the S_ISDIR test and is refused
    // with EPERM, as is a folder of another account.
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0)
        return errno;
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid())
        return EPERM;
    return 0;
}

// The outer folder comes first because the other two are made inside it. Without create nothing is
// made, and a missing folder gives ENOENT.
int MakeTrashFolders(const std::string& trash, bool create) {
    if (const int error = OwnFolder(trash, create); error != 0)
        return error;
    if (const int error = OwnFolder(trash + "/files", create); error != 0)
        return error;
    return OwnFolder(trash + "/info", create);
}

// The ranges are spelled out so that the answer does not depend on the locale; bytes from 0x80 up
// are encoded.
bool Unreserved(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.' || c == '~';
}

std::string Encode(std::string_view text, bool keepSlash) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (const char ch : text) {
        // Where char is signed, a byte from 0x80 up would be negative and the shift below would
        // give a negative index. As unsigned, 0xC3 becomes "%C3".
        const auto c = static_cast<unsigned char>(ch);
        if (Unreserved(c) || (keepSlash && c == '/')) {
            out += ch;
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

// Takes both cases, though Encode writes capitals, because other programs write info files too. -1
// marks a character that is no digit.
int HexDigit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// The name an item gets in the trash before it is made unique: its last element, shortened at a
// character's boundary so that the info's name (with ".trashinfo" and a counter) fits in a
// folder entry.
std::string TrashBaseName(std::string_view relative) {
    const size_t slash = relative.rfind('/');
    std::string name(slash == std::string_view::npos ? relative : relative.substr(slash + 1));
    // With a NAME_MAX of 255 this is 255 - 10 - 8 = 237 bytes. The 8 spare bytes hold the longest
    // counter MoveToTrash adds, ".9999", which takes 5.
    constexpr size_t kLongest = NAME_MAX - kInfoSuffix.size() - 8;
    if (name.size() > kLongest) {
        size_t cut = kLongest;
        // In UTF-8 a byte of the form 10xxxxxx continues a character. If a three-byte character
        // fills bytes 236 to 238, name[237] is such a byte, so the cut moves back to 236 and the
        // whole character goes.
        while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80)
            --cut;
        name.resize(cut);
    }
    return name;
}

// write may take fewer bytes than asked, so the rest is offered again until nothing is left; a
// call interrupted by a signal is repeated.
int WriteAll(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        text.remove_prefix(static_cast<size_t>(n));
    }
    return 0;
}

std::string InfoPath(std::string_view name) {
    std::string path = "info/";
    path += name;
    path += kInfoSuffix;
    return path;
}

std::string FilesPath(std::string_view name) {
    std::string path = "files/";
    path += name;
    return path;
}

}  // namespace

std::string EncodeTrashPath(std::string_view path) { return Encode(path, true); }

// Decodes in one pass and does not look at its own output again, so "%2520" gives "%20". A "%"
// without two hexadecimal digits after it stays as it is: "100%" comes back unchanged.
std::string DecodeTrashPath(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && HexDigit(text[i + 1]) >= 0 && HexDigit(text[i + 2]) >= 0) {
            out += static_cast<char>(HexDigit(text[i + 1]) * 16 + HexDigit(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

std::string TrashInfoText(const TrashRecord& record) {
    const auto when = static_cast<time_t>(record.deleted);
    struct tm local {};
    ::localtime_r(&when, &local);
    char date[32];
    std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &local);
    std::string text = "[Trash Info]\nPath=";
    // The encoding also turns a line break in a name into "%0A", so a name cannot end its line and
    // start another key.
    text += EncodeTrashPath(record.path);
    text += "\nDeletionDate=";
    text += date;
    text += '\n';
    // Both of the server's keys are written or neither: without a deleter the virtual path is left
    // out too.
    if (!record.by.empty()) {
        text += kByKey;
        text += Encode(record.by, false);
        text += '\n';
        text += kVirtualKey;
        text += EncodeTrashPath(record.virtualPath);
        text += '\n';
    }
    return text;
}

// Reads line by line and skips keys it does not know. If a key is repeated, the later value
// replaces the earlier one. out is written only on success, so a caller's record survives a failed
// parse.
bool ParseTrashInfo(std::string_view text, TrashRecord& out) {
    TrashRecord record;
    bool inGroup = false;
    bool hasPath = false;
    bool hasDate = false;
    while (!text.empty()) {
        const size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        if (!line.empty() && line.front() == '[') {
            if (inGroup)
                break;  // the group ended
            // Groups before the wanted one are passed over; once inside it, the next line starting
            // with "[" ends the reading.
            inGroup = line == "[Trash Info]";
            continue;
        }
        if (!inGroup)
            continue;
        if (line.substr(0, 5) == "Path=") {
            record.path = DecodeTrashPath(line.substr(5));
            hasPath = !record.path.empty();
        } else if (line.substr(0, 13) == "DeletionDate=") {
            const std::string date(line.substr(13));
            struct tm local {};
            if (std::sscanf(date.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d", &local.tm_year, &local.tm_mon, &local.tm_mday,
                            &local.tm_hour, &local.tm_min, &local.tm_sec) == 6) {
                // struct tm counts years from 1900 and months from 0, so 2024-03 becomes 124 and
                // 2. The -1 for tm_isdst lets mktime work out whether summer time applied on that
                // day.
                local.tm_year -= 1900;
                local.tm_mon -= 1;
                local.tm_isdst = -1;
                const time_t when = std::mktime(&local);
                hasDate = when != static_cast<time_t>(-1);
                record.deleted = static_cast<int64_t>(when);
            }
        } else if (line.substr(0, kByKey.size()) == kByKey) {
            record.by = DecodeTrashPath(line.substr(kByKey.size()));
        } else if (line.substr(0, kVirtualKey.size()) == kVirtualKey) {
            record.virtualPath = DecodeTrashPath(line.substr(kVirtualKey.size()));
        }
    }
    if (!hasPath || !hasDate)
        return false;
    out = std::move(record);
    return true;
}

// A relative value counts as unset. FindTrash takes the empty result to mean that there is no home
// trash and goes straight to the mount's own.
std::string DataHome() {
    const char* xdg = std::getenv("XDG_DATA_HOME");
    if (xdg != nullptr && xdg[0] == '/')
        return xdg;
    const char* home = std::getenv("HOME");
    if (home != nullptr && home[0] == '/')
        return std::string(home) + "/.local/share";
    return std::string();
}

// Climbs one parent at a time while the device stays the same. With a disk mounted at /mnt/usb,
// "/mnt/usb/a/b" goes to "/mnt/usb/a" and "/mnt/usb", and stops there because "/mnt" is on another
// device. The starting path's own device is not checked; the caller vouches for it.
std::string TopDirectory(const std::string& path, dev_t device) {
    std::string top = path;
    while (top.size() > 1) {
        const size_t slash = top.rfind('/');
        const std::string parent = slash == 0 ? std::string("/") : top.substr(0, slash);
        struct stat st;
        if (::stat(parent.c_str(), &st) != 0 || st.st_dev != device)
            break;
        top = parent;
    }
    return top;
}

int TopdirTrash(const std::string& topdir, bool create, std::string& trash) {
    // For the root the base is empty, so that the names below start with "/.Trash" and not
    // "//.Trash".
    const std::string base = topdir == "/" ? std::string() : topdir;
    const std::string uid = std::to_string(::getuid());
    // A shared trash the administrator made: a real folder (not a link) with the sticky bit.
    struct stat st;
    const std::string shared = base + "/.Trash";
    if (::lstat(shared.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) != 0) {
        const std::string own = shared + "/" + uid;
        // A failure here is not final: the account's own folder beside the shared one is tried
        // next. For uid 1000 that is ".Trash/1000" first, then ".Trash-1000".
        if (MakeTrashFolders(own, create) == 0) {
            trash = own;
            return 0;
        }
    }
    const std::string own = base + "/.Trash-" + uid;
    if (const int error = MakeTrashFolders(own, create); error != 0)
        return error;
    trash = own;
    return 0;
}

int FindTrash(const std::string& realPath, dev_t device, const std::string& dataHome, bool create, std::string& trash) {
    if (!dataHome.empty()) {
        struct stat st;
        // The result is ignored because the stat below decides: if the data home still cannot be
        // reached, the trash of the mount is used.
        if (create)
            (void)MakeFolders(dataHome);
        if (::stat(dataHome.c_str(), &st) == 0 && st.st_dev == device) {
            const std::string home = dataHome + "/Trash";
            // Once the data home is on the item's device, an error here is returned; there is no
            // second try at the top of the mount.
            if (const int error = MakeTrashFolders(home, create); error != 0)
                return error;
            trash = home;
            return 0;
        }
    }
    return TopdirTrash(TopDirectory(realPath, device), create, trash);
}

int MoveToTrash(const CBeneathFolder& folder, std::string_view relative, const std::string& trash,
                const TrashRecord& record, std::string& name) {
    CBeneathFolder bin;
    if (const int error = bin.Open(trash); error != 0)
        return error;
    // Empty when relative is empty or ends in a slash, which leaves no last element to name the
    // item by.
    const std::string base = TrashBaseName(relative);
    if (base.empty())
        return EINVAL;
    const std::string text = TrashInfoText(record);
    // Tries "a.txt", then "a.txt.2", up to "a.txt.9999", and gives up with EEXIST. Creating the
    // info exclusively is what claims a name, so two deletes running at once cannot both take it.
    for (int n = 1; n < 10000; ++n) {
        const std::string candidate = n == 1 ? base : base + "." + std::to_string(n);
        const std::string info = InfoPath(candidate);
        FileDescriptor fd;
        int error = bin.CreateExclusive(info, 0600, fd);
        if (error == EEXIST)
            continue;
        if (error != 0)
            return error;
        error = WriteAll(fd.Get(), text);
        // The info must be on the disk before the item moves; otherwise a crash could leave an
        // item in the trash with no record of where it came from. Close is checked too, since a
        // write error may only show there.
        if (error == 0 && ::fsync(fd.Get()) != 0)
            error = errno;
        if (error == 0 && fd.Close() != 0)
            error = errno;
        if (error == 0) {
            error = folder.RenameInto(relative, bin, FilesPath(candidate), true);
            if (error == 0) {
                name = candidate;
                return 0;
            }
        }
        (void)bin.Unlink(info);
        // An item of that name without its info (left by another program): the next name.
        if (error != EEXIST)
            return error;
    }
    return EEXIST;
}

// Fills out only when the info parses and the item itself can be examined. An info without its
// item therefore gives an error, which is how ListTrash comes to skip it.
int ReadTrashItem(const std::string& trash, std::string_view name, TrashItem& out) {
    CBeneathFolder bin;
    if (const int error = bin.Open(trash); error != 0)
        return error;
    FileDescriptor fd;
    struct stat st;
    if (const int error = bin.OpenForReading(InfoPath(name), fd, st); error != 0)
        return error;
    if (static_cast<uint64_t>(st.st_size) > kLongestInfo)
        return EFBIG;
    std::string text(static_cast<size_t>(st.st_size), '\0');
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::read(fd.Get(), text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        // A file that became shorter since its size was taken ends the loop early; the text is
        // then cut to what was read.
        if (n <= 0)
            break;
        done += static_cast<size_t>(n);
    }
    text.resize(done);
    TrashItem item;
    if (!ParseTrashInfo(text, item.record))
        return EINVAL;
    struct stat itemStat;
    if (const int error = bin.Stat(FilesPath(name), itemStat, false); error != 0)
        return error;
    item.name = std::string(name);
    item.folder = S_ISDIR(itemStat.st_mode);
    // Only a regular file has a size here. A folder reports 0, not the total of its contents.
    item.size = S_ISREG(itemStat.st_mode) ? static_cast<uint64_t>(itemStat.st_size) : 0;
    out = std::move(item);
    return 0;
}

// Adds to out without clearing it. An item that cannot be read is left out and does not fail the
// listing.
int ListTrash(const std::string& trash, std::vector<TrashItem>& out) {
    CBeneathFolder bin;
    if (const int error = bin.Open(trash); error != 0)
        return error;
    std::vector<FolderEntry> infos;
    if (const int error = ListEntries(bin, "info", infos); error != 0)
        return error;
    for (const FolderEntry& entry : infos) {
        const std::string_view file = entry.name;
        // The "<=" also drops a file named just ".trashinfo", which would give an empty item name.
        // "a.txt.trashinfo" gives "a.txt".
        if (entry.type != S_IFREG || file.size() <= kInfoSuffix.size() ||
            file.substr(file.size() - kInfoSuffix.size()) != kInfoSuffix)
            continue;
        TrashItem item;
        if (ReadTrashItem(trash, file.substr(0, file.size() - kInfoSuffix.size()), item) == 0)
            out.push_back(std::move(item));
    }
    return 0;
}

int RestoreFromTrash(const std::string& trash, std::string_view name, const CBeneathFolder& target,
                     std::string_view relative) {
    CBeneathFolder bin;
    if (const int error = bin.Open(trash); error != 0)
        return error;
    // The item moves first: if the rename fails, for instance because the name is taken, the info
    // is still there and the item can be restored later.
    if (const int error = bin.RenameInto(FilesPath(name), target, relative, true); error != 0)
        return error;
    (void)bin.Unlink(InfoPath(name));
    return 0;
}

int RemoveFromTrash(const std::string& trash, std::string_view name) {
    CBeneathFolder bin;
    if (const int error = bin.Open(trash); error != 0)
        return error;
    // An item already gone is no error, so an info left alone can be cleared with the same call,
    // and removing a name twice succeeds. If the tree cannot be removed, the info stays and the
    // call can be repeated.
    const int error = RemoveTree(bin, FilesPath(name));
    if (error != 0 && error != ENOENT)
        return error;
    // The info goes last: until then the item is still known as deleted.
    const int infoError = bin.Unlink(InfoPath(name));
    return infoError == ENOENT ? 0 : infoError;
}

// At least one digit must follow the dash: ".Trash-1000" is a trash name, ".Trash-" and
// ".Trash-1000x" are not.
bool IsTrashName(std::string_view name) {
    if (name == ".Trash")
        return true;
    if (name.substr(0, 7) != ".Trash-" || name.size() == 7)
        return false;
    for (const char c : name.substr(7)) {
        if (c < '0' || c > '9')
            return false;
    }
    return true;
}

namespace {

// The character after the prefix must be a slash, so "/home/a/Trash2" is not below
// "/home/a/Trash". An empty folder matches nothing, which covers a process without a data home.
bool IsAtOrBelow(std::string_view path, std::string_view folder) {
    return !folder.empty() && path.substr(0, folder.size()) == folder &&
           (path.size() == folder.size() || path[folder.size()] == '/');
}

}  // namespace

bool IsInHomeTrash(std::string_view path) {
    // Set on the first call, and the language makes that initialisation safe between threads.
    // Later changes to the environment have no effect here.
    static const std::string home = [] {
        const std::string dataHome = DataHome();
        return dataHome.empty() ? dataHome : dataHome + "/Trash";
    }();
    return IsAtOrBelow(path, home);
}

bool IsInTrash(std::string_view path, std::string_view dataHome) {
    if (!dataHome.empty() && IsAtOrBelow(path, std::string(dataHome) + "/Trash"))
        return true;
    // Tests one element at a time. In "/mnt/.Trash-1000/files/a" the leading slash gives an empty
    // first element, which is no trash name; "mnt" fails as well and ".Trash-1000" matches.
    while (!path.empty()) {
        const size_t slash = path.find('/');
        if (IsTrashName(path.substr(0, slash)))
            return true;
        if (slash == std::string_view::npos)
            break;
        path.remove_prefix(slash + 1);
    }
    return false;
}

}  // namespace marlox::fs
