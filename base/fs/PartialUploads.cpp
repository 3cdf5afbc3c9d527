/*
 * Keeps unfinished uploads in a staging folder inside the mapping, each as a content file and a
 * small text record that share a random hexadecimal id. Open must succeed first, since the other
 * file operations act relative to the folder_ descriptor it sets. Create makes both files,
 * OpenPart gives the descriptor through which content is added, and Complete moves the content to
 * its destination and marks the record complete. The record outlives the content, so a finished
 * upload can still be looked up until Remove or Expire deletes it. Errors are returned as errno
 * values, while Expire returns a count.
 */
#include "base/fs/PartialUploads.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <set>

#include "base/CDiskFile.h"
#include "base/fs/CTempCommit.h"

namespace marlox::fs {

namespace {

// Both record names lie in the same folder as the part, so a new record can replace the old one
// with a single rename.
constexpr std::string_view kPartSuffix = ".part";
constexpr std::string_view kRecordSuffix = ".info";
constexpr std::string_view kNewRecordSuffix = ".info.new";

bool IsHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

std::string PartName(std::string_view id) { return std::string(id) + std::string(kPartSuffix); }
std::string RecordName(std::string_view id) { return std::string(id) + std::string(kRecordSuffix); }

int RandomId(std::string& id) {
    // kUploadIdDigits has to be even: each byte gives two digits (0xa7 becomes "a7"), and
    // IsUploadId refuses an id of any other length.
    unsigned char random[kUploadIdDigits / 2];
    size_t got = 0;
    // getrandom may be interrupted or deliver fewer bytes than asked, so the loop goes on from
    // where it stopped.
    while (got < sizeof random) {
        const ssize_t n = ::getrandom(random + got, sizeof random - got, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        got += static_cast<size_t>(n);
    }
    static constexpr char kDigits[] = "0123456789abcdef";
    id.clear();
    for (const unsigned char byte : random) {
        id += kDigits[byte >> 4];
        id += kDigits[byte & 0x0f];
    }
    return 0;
}

// Names and folders may hold any byte but NUL: "%", CR and LF are escaped so that a record
// stays one field per line.
std::string Escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        if (c == '%')
            out += "%25";
        else if (c == '\n')
            out += "%0A";
        else if (c == '\r')
            out += "%0D";
        else
            out += c;
    }
    return out;
}

// Undoes Escape and decodes just the three codes it writes; any other "%" stays as it is. Since
// Escape turns "%" itself into "%25", a name that really holds "%0A" is stored as "%250A" and
// comes back unchanged, not as a line end.
std::string Unescape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            const std::string_view code = text.substr(i + 1, 2);
            if (code == "25" || code == "0A" || code == "0D") {
                out += code == "25" ? '%' : (code == "0A" ? '\n' : '\r');
                i += 2;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

// The whole text must be a number: "12x" stops before the end and an empty value has no digits, so
// both are refused, as is a number that overflows int64_t.
bool ParseInt(std::string_view text, int64_t& value) {
    const char* end = text.data() + text.size();
    auto [at, error] = std::from_chars(text.data(), end, value);
    return error == std::errc() && at == end;
}

int WriteAll(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        // write may take only a part of the text; the rest goes round again.
        text.remove_prefix(static_cast<size_t>(n));
    }
    return 0;
}

int ReadAll(int fd, std::string& out) {
    char buffer[4096];
    out.clear();
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        if (n == 0)
            return 0;
        out.append(buffer, static_cast<size_t>(n));
        // Tested after each block, so an oversized file costs at most one buffer more than 1 MiB
        // of memory before it is refused.
        if (out.size() > (size_t{1} << 20))
            return EFBIG;  // no record is that long
    }
}

// A link is reported as the link itself, so its target can neither supply the time nor make the
// entry look missing.
int StatEntry(int folder, const std::string& name, struct stat& st) {
    return ::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
}

}  // namespace

bool IsStagingName(std::string_view name) { return name == kStagingFolderName; }

// The gate before an id becomes part of a file name: with lower-case hex digits alone it can hold
// no "/" or "..", so the names built from it stay in the staging folder. Upper-case digits are
// refused, which leaves one spelling per id.
bool IsUploadId(std::string_view id) {
    return id.size() == kUploadIdDigits && std::all_of(id.begin(), id.end(), IsHexDigit);
}

// Each text field goes through Escape, because a raw line end in a name would start a new field
// when ParseRecord reads it back. Numbers and flags need no escaping.
std::string FormatRecord(const UploadRecord& record) {
    std::string text = "owner=" + Escape(record.owner) + "\n";
    text += "folder=" + Escape(record.folder) + "\n";
    text += "name=" + Escape(record.name) + "\n";
    text += "length=" + std::to_string(record.length) + "\n";
    text += "created=" + std::to_string(record.created) + "\n";
    text += std::string("partial=") + (record.partial ? "1" : "0") + "\n";
    text += std::string("complete=") + (record.complete ? "1" : "0") + "\n";
    text += std::string("replace=") + (record.replace ? "1" : "0") + "\n";
    text += "protocol=" + Escape(record.protocol) + "\n";
    text += "metadata=" + Escape(record.metadata) + "\n";
    return text;
}

// Accepts the fields in any order; when a key is repeated the last value stands. The record is
// reset first and filled as lines are read, so after a false return it may be half filled and must
// not be used.
bool ParseRecord(std::string_view text, UploadRecord& record) {
    record = UploadRecord();
    // The views point into the caller's text, which stays in place while remove_prefix moves only
    // the local view.
    std::set<std::string_view> seen;
    while (!text.empty()) {
        const size_t end = text.find('\n');
        if (end == std::string_view::npos)
            return false;  // a record always ends with a line end: a cut one is not a record
        const std::string_view line = text.substr(0, end);
        text.remove_prefix(end + 1);
        // Split at the first "=", so a value may hold more of them: "name=a=b" gives the name
        // "a=b".
        const size_t equals = line.find('=');
        if (equals == std::string_view::npos)
            return false;
        const std::string_view key = line.substr(0, equals);
        const std::string_view value = line.substr(equals + 1);
        seen.insert(key);
        if (key == "owner") {
            record.owner = Unescape(value);
        } else if (key == "folder") {
            record.folder = Unescape(value);
        } else if (key == "name") {
            record.name = Unescape(value);
        } else if (key == "length") {
            if (!ParseInt(value, record.length) || record.length < -1)
                return false;
        } else if (key == "created") {
            if (!ParseInt(value, record.created))
                return false;
        } else if (key == "partial" || key == "complete" || key == "replace") {
            if (value != "0" && value != "1")
                return false;
            bool& flag = key == "partial" ? record.partial : (key == "complete" ? record.complete : record.replace);
            flag = value == "1";
        } else if (key == "protocol") {
            record.protocol = Unescape(value);
        } else if (key == "metadata") {
            record.metadata = Unescape(value);
        }
        // Other keys come from a later version: kept out, not refused.
    }
    // These three keys must be present; the other fields keep the defaults of UploadRecord when
    // their line is absent.
    return seen.count("owner") != 0 && seen.count("length") != 0 && seen.count("complete") != 0;
}

// Finds the staging folder, or makes it when create is set. folder_ changes only on success, so a
// failed call leaves an earlier descriptor in place. The descriptor is O_PATH: it serves as a base
// for openat and its kin but cannot be read, which is why Expire opens "." through it.
int CUploadStaging::Open(const CBeneathFolder& mapping, bool create) {
    FileDescriptor folder;
    int error = mapping.OpenAt(kStagingFolderName, O_PATH | O_DIRECTORY | O_NOFOLLOW, folder);
    if (error == ENOENT && create) {
        error = mapping.MakeFolder(kStagingFolderName, 0700);
        // EEXIST means that another request made the folder between the two calls, which is as
        // good as having made it here.
        if (error == 0 || error == EEXIST)
            error = mapping.OpenAt(kStagingFolderName, O_PATH | O_DIRECTORY | O_NOFOLLOW, folder);
    }
    if (error != 0)
        return error;
    // A link at the staging folder's name (made by someone with access to the share's folder)
    // is never followed: the folder must be a real folder of the mapping's own.
    struct stat st;
    if (::fstat(folder.Get(), &st) != 0)
        return errno;
    if (!S_ISDIR(st.st_mode))
        return ENOTDIR;
    folder_ = std::move(folder);
    return 0;
}

// O_EXCL reserves the id: if the part's name is already taken, another id is drawn, up to four
// times. The part comes before the record, and when the record can't be written the part is
// removed again, so a failed call leaves no upload behind under that id.
int CUploadStaging::Create(const UploadRecord& record, std::string& id, FileDescriptor& part) const {
    for (int attempt = 0; attempt < 4; ++attempt) {
        if (const int error = RandomId(id); error != 0)
            return error;
        const std::string name = PartName(id);
        const int fd = ::openat(folder_.Get(), name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd < 0) {
            if (errno == EEXIST)
                continue;
            return errno;
        }
        part.Reset(fd);
        const int error = WriteRecord(id, record);
        if (error != 0) {
            part.Reset();
            (void)::unlinkat(folder_.Get(), name.c_str(), 0);
        }
        return error;
    }
    return EEXIST;
}

// An id of the wrong form is answered like an unknown upload, with ENOENT; a file that is there
// but doesn't parse gives EINVAL.
int CUploadStaging::ReadRecord(std::string_view id, UploadRecord& record) const {
    if (!IsUploadId(id))
        return ENOENT;
    const std::string name = RecordName(id);
    const FileDescriptor fd(::openat(folder_.Get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.IsOpen())
        return errno;
    std::string text;
    if (const int error = ReadAll(fd.Get(), text); error != 0)
        return error;
    return ParseRecord(text, record) ? 0 : EINVAL;
}

// Writes the record under a second name, flushes it and renames it over the old one, so a reader
// finds either the old record or the new one, never a half-written file. The flush must come
// before the rename, or a crash could leave the final name on content that never reached the disk.
int CUploadStaging::WriteRecord(std::string_view id, const UploadRecord& record) const {
    if (!IsUploadId(id))
        return EINVAL;
    const std::string fresh = std::string(id) + std::string(kNewRecordSuffix);
    const FileDescriptor fd(
        ::openat(folder_.Get(), fresh.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.IsOpen())
        return errno;
    int error = WriteAll(fd.Get(), FormatRecord(record));
    if (error == 0 && ::fdatasync(fd.Get()) != 0)
        error = errno;
    if (error == 0 && ::renameat(folder_.Get(), fresh.c_str(), folder_.Get(), RecordName(id).c_str()) != 0)
        error = errno;
    if (error != 0)
        (void)::unlinkat(folder_.Get(), fresh.c_str(), 0);
    return error;
}

// The file's size is the count of bytes received so far, so length is taken from the file and not
// from the record. part and length are set only on success.
int CUploadStaging::OpenPart(std::string_view id, FileDescriptor& part, int64_t& length) const {
    if (!IsUploadId(id))
        return ENOENT;
    const std::string name = PartName(id);
    FileDescriptor fd(::openat(folder_.Get(), name.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.IsOpen())
        return errno;
    struct stat st;
    if (::fstat(fd.Get(), &st) != 0)
        return errno;
    if (!S_ISREG(st.st_mode))
        return EINVAL;
    length = static_cast<int64_t>(st.st_size);
    part = std::move(fd);
    return 0;
}

int CUploadStaging::Truncate(int part, int64_t length) { return ::ftruncate(part, length) == 0 ? 0 : errno; }

// fdatasync also writes a changed file size, which a later OpenPart relies on to report the right
// length; it may leave out the times.
int CUploadStaging::Sync(int part) { return ::fdatasync(part) == 0 ? 0 : errno; }

int CUploadStaging::FreeBytes(uint64_t& bytes) const {
    struct statvfs st;
    if (::fstatvfs(folder_.Get(), &st) != 0)
        return errno;
    // f_bavail counts the blocks open to unprivileged users, in units of f_frsize: 1000 blocks of
    // 4096 bytes give 4096000.
    bytes = static_cast<uint64_t>(st.f_bavail) * static_cast<uint64_t>(st.f_frsize);
    return 0;
}

// A missing file is no error, so a completed upload, whose part has moved away, is removed with 0,
// and so is one removed before. Of two failures the first is returned.
int CUploadStaging::Remove(std::string_view id) const {
    if (!IsUploadId(id))
        return ENOENT;
    int error = 0;
    if (::unlinkat(folder_.Get(), PartName(id).c_str(), 0) != 0 && errno != ENOENT)
        error = errno;
    // The record goes last: until then the upload is still known.
    if (::unlinkat(folder_.Get(), RecordName(id).c_str(), 0) != 0 && errno != ENOENT && error == 0)
        error = errno;
    return error;
}

// Puts the part at destination below mapping, by a rename where possible and by a copy across file
// systems. An existing file gives EEXIST unless replace is set, and a folder gives EISDIR even
// then. These checks come before anything is moved, so such a refusal leaves the part in place.
int CUploadStaging::Complete(std::string_view id, const CBeneathFolder& mapping, std::string_view destination,
                             bool replace) const {
    UploadRecord record;
    if (const int error = ReadRecord(id, record); error != 0)
        return error;
    const std::string part = PartName(id);
    CBeneathFolder::Location place;
    int error = mapping.Locate(destination, true, place);
    if (error != 0)
        return error;
    if (place.name.empty())
        return EINVAL;
    struct stat existing;
    const bool exists = ::fstatat(place.at, place.name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0;
    if (exists && !replace)
        return EEXIST;
    if (exists && S_ISDIR(existing.st_mode))
        return EISDIR;
    if (exists) {
        // The new content keeps the replaced file's permission bits, never its special ones.
        const FileDescriptor fd(::openat(folder_.Get(), part.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        // Done before the rename, so the file never appears at its destination with the wrong
        // bits; a mode of 0640 on the old file gives 0640 on the new one. A failure here doesn't
        // stop the upload.
        if (fd.IsOpen())
            (void)::fchmod(fd.Get(), existing.st_mode & 0777);
    }
    // Another process may create the name after the check above; RENAME_NOREPLACE then makes the
    // kernel refuse the rename instead of overwriting that file.
    unsigned flags = replace ? 0U : RENAME_NOREPLACE;
    if (::renameat2(folder_.Get(), part.c_str(), place.at, place.name.c_str(), flags) != 0) {
        error = errno;
        if (error != EXDEV)
            return error;
        // The destination lies on another file system mounted below the mapping: a copy under
        // a temporary name there, renamed into place, then the part goes.
        const FileDescriptor in(::openat(folder_.Get(), part.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        if (!in.IsOpen())
            return errno;
        CTempCommit commit;
        CDiskFile out;
        error = commit.Begin(mapping, destination, out, 0);
        if (error == 0)
            error = CBeneathFolder::CopyContent(in.Get(), out.Descriptor());
        // The copy is flushed before Commit gives it its final name, and the part is unlinked only
        // after that, so a failed copy leaves the part available.
        if (error == 0 && out.Sync() != 0)
            error = EIO;
        if (error != 0) {
            commit.Abandon(out);
            return error;
        }
        if ((error = commit.Commit(out)) != 0)
            return error;
        (void)::unlinkat(folder_.Get(), part.c_str(), 0);
    }
    // The folder entry of the new name is made durable with it.
    if (const int folderFd = ::openat(place.at, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); folderFd >= 0) {
        // fsync goes through a descriptor opened for reading just for this; if it can't be had,
        // the upload still counts as done.
        const FileDescriptor owned(folderFd);
        (void)::fsync(owned.Get());
    }
    // Marked only once the file is in place, so complete in a record never runs ahead of the move.
    // An error from this write therefore comes after the destination has its new content.
    record.complete = true;
    return WriteRecord(id, record);
}

// Fills the part of id with the content of the parts in the order given; it relies on CopyContent
// writing at the current position of out, so parts of 3 and 5 bytes give 8. Truncating first lets
// a failed call be repeated from the start. The source parts are left for the caller to remove.
int CUploadStaging::Concatenate(std::string_view id, const std::vector<std::string>& parts) const {
    FileDescriptor out;
    int64_t length = 0;
    if (const int error = OpenPart(id, out, length); error != 0)
        return error;
    if (const int error = Truncate(out.Get(), 0); error != 0)
        return error;
    for (const std::string& source : parts) {
        FileDescriptor in;
        int64_t inLength = 0;
        if (const int error = OpenPart(source, in, inLength); error != 0)
            return error;
        if (const int error = CBeneathFolder::CopyContent(in.Get(), out.Get()); error != 0)
            return error;
    }
    return Sync(out.Get());
}

// Falls back to the record's time once the part is gone, as after Complete. Only ENOENT leads
// there; any other error is returned and when stays untouched.
int CUploadStaging::LastWritten(std::string_view id, int64_t& when) const {
    if (!IsUploadId(id))
        return ENOENT;
    struct stat st;
    int error = StatEntry(folder_.Get(), PartName(id), st);
    if (error == ENOENT)
        error = StatEntry(folder_.Get(), RecordName(id), st);
    if (error == 0)
        when = static_cast<int64_t>(st.st_mtime);
    return error;
}

// Removes uploads not written to for more than idleSeconds and returns how many went. The part's
// time decides while there is one, so an upload that keeps receiving data stays however old its
// record is. A folder that can't be listed gives 0.
int CUploadStaging::Expire(int64_t now, int64_t idleSeconds) const {
    const int fd = ::openat(folder_.Get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    DIR* listing = ::fdopendir(fd);
    if (listing == nullptr) {
        const FileDescriptor owned(fd);
        return 0;
    }
    // The ids are gathered before anything is deleted, so the listing isn't changed while it is
    // read, and the set joins the files of one upload into a single entry.
    std::set<std::string> ids;
    while (const dirent* entry = ::readdir(listing)) {
        const std::string_view name(entry->d_name);
        if (name.size() > kUploadIdDigits && IsUploadId(name.substr(0, kUploadIdDigits)))
            ids.insert(std::string(name.substr(0, kUploadIdDigits)));
    }
    ::closedir(listing);
    int removed = 0;
    for (const std::string& id : ids) {
        struct stat part;
        struct stat record;
        const bool hasPart = StatEntry(folder_.Get(), PartName(id), part) == 0;
        const bool hasRecord = StatEntry(folder_.Get(), RecordName(id), record) == 0;
        const struct stat& written = hasPart ? part : record;
        // The age must exceed the limit: with now 1000 and idleSeconds 100, a file written at 900
        // stays and one written at 899 goes. If neither file could be examined, the first test
        // keeps the unset times from being read.
        const bool idle = (hasPart || hasRecord) && now - static_cast<int64_t>(written.st_mtime) > idleSeconds;
        // A record being rewritten left its new copy; one alone is stale like any other file.
        struct stat fresh;
        const std::string freshName = id + std::string(kNewRecordSuffix);
        // Checked before the idle test, so a stale copy goes even when its upload is still active.
        if (StatEntry(folder_.Get(), freshName, fresh) == 0 && now - static_cast<int64_t>(fresh.st_mtime) > idleSeconds)
            (void)::unlinkat(folder_.Get(), freshName.c_str(), 0);
        if (!idle)
            continue;
        if (Remove(id) == 0)
            ++removed;
    }
    return removed;
}

}  // namespace marlox::fs
