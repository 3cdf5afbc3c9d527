#pragma once
// PartialUploads: the uploads that arrive in several requests (the resumable protocols, web/
// resumable/) kept on the disk until they are complete.
//
// Where: each mapping's real folder has one staging folder, ".marlox-partial" (mode 0700), made
// on the first upload into the mapping. It lies on the file system of the mapping's folder, so
// that completing an upload into a folder of that file system is one rename, never a copy (a
// destination on another file system mounted below the mapping is copied under a temporary name
// and renamed, CTempCommit). The resolution of the users' trees refuses that name as it refuses
// a trash folder, and listings hide it (a dot name), so no page, ZIP or WebDAV client sees it. The
// multipart upload's sweep of stale temporary files (".marlox-upload-*") never looks inside it.
//
// An upload is two files there, named by its id (32 lower-case hexadecimal digits, random):
//   ID.part   the bytes received so far. Its length is the upload's offset: a server stopped or
//             killed resumes where the disk says, losing at most what was not yet written.
//   ID.info   the record (UploadRecord, "key=value" lines), written under a temporary name
//             (ID.info.new) and renamed over the old one, so it is always whole.
// A completed upload keeps its record (complete=1) and loses its part, which became the file;
// the record lets a client ask again and hear that the upload is complete, until it expires.
//
// Expiry: an upload whose part (or, once complete, whose record) was last written more than the
// idle time ago is removed with its record (Expire), and so are parts without a record and
// records without a part, left by a process killed between two steps.
//
// Errors are values (0 or an errno value). Ownership and threads: a CUploadStaging owns the
// descriptor of its staging folder; its operations are const and may run on any thread, but two
// writers of one upload must be kept apart by the caller (web/resumable keeps one request per
// upload at a time). Every call blocks on the disk: the blocking pool runs them.

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/FileDescriptor.h"
#include "base/fs/CBeneathFolder.h"

namespace marlox::fs {

constexpr std::string_view kStagingFolderName = ".marlox-partial";
constexpr size_t kUploadIdDigits = 32;

// The staging folder's name: never a name of the users' trees.
bool IsStagingName(std::string_view name);
// An id of the form above.
bool IsUploadId(std::string_view id);

struct UploadRecord {
    std::string owner;     // the login name of the account that made it; empty: the guest
    std::string folder;    // the destination's folder, relative to the mapping's folder
    std::string name;      // the destination's name in it; empty for a part of a concatenation
    int64_t length = -1;   // the final length; -1 while the client has not said it
    int64_t created = 0;   // seconds since the epoch
    bool partial = false;  // a part of a concatenation: never renamed anywhere
    bool complete = false;
    bool replace = false;  // the destination may be replaced (decided when the upload was made)
    std::string protocol;  // "tus" or "draft"
    std::string metadata;  // the client's own description, kept as sent (one line)
};

// The record as text, and back; Parse is false for a text that is not a record.
std::string FormatRecord(const UploadRecord& record);
bool ParseRecord(std::string_view text, UploadRecord& record);

class CUploadStaging {
public:
    // Opens the staging folder of mapping (made when create and missing). ENOENT when missing
    // and not create.
    int Open(const CBeneathFolder& mapping, bool create);
    bool IsOpen() const { return folder_.IsOpen(); }
    int Descriptor() const { return folder_.Get(); }

    // Makes a new upload: an id, its empty part (mode 0644 before the umask) open for writing
    // in part, and its record.
    int Create(const UploadRecord& record, std::string& id, FileDescriptor& part) const;
    int ReadRecord(std::string_view id, UploadRecord& record) const;
    int WriteRecord(std::string_view id, const UploadRecord& record) const;
    // The part open for reading and writing, and its length (the offset).
    int OpenPart(std::string_view id, FileDescriptor& part, int64_t& length) const;
    // Cuts the part back to length (a rejected append).
    static int Truncate(int part, int64_t length);
    // Writes what the part holds to the disk (fdatasync).
    static int Sync(int part);
    // Free bytes for an unprivileged writer on the staging folder's file system.
    int FreeBytes(uint64_t& bytes) const;
    // Removes the upload (part and record; either may be missing already).
    int Remove(std::string_view id) const;

    // The part of id becomes the file destination (relative to mapping): renamed over an
    // existing file when replace, else created (EEXIST when the name was taken meanwhile). An
    // existing file's permission bits go to the new content (never setuid, setgid or sticky).
    // The record then says complete.
    int Complete(std::string_view id, const CBeneathFolder& mapping, std::string_view destination, bool replace) const;
    // Makes the upload id from the parts, in order (each a complete part of this folder): its
    // part holds their bytes one after the other. The parts stay (the caller removes them).
    int Concatenate(std::string_view id, const std::vector<std::string>& parts) const;

    // Removes what was idle for more than idleSeconds before now (see the header's
    // introduction); returns how many uploads went.
    int Expire(int64_t now, int64_t idleSeconds) const;
    // The time the upload was last written (its part, else its record): for the expiry date
    // a protocol announces. 0 or errno.
    int LastWritten(std::string_view id, int64_t& when) const;

private:
    FileDescriptor folder_;
};

}  // namespace marlox::fs
