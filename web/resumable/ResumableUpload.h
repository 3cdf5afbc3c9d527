#pragma once
// Resumable uploads: files sent in several requests, each of which may be cut and sent again
// from where the server's disk says it stopped. One core (base/fs/PartialUploads.h: the partial
// file and its record in the mapping's staging folder) and the protocols on it:
//
//   tus 1.0.0   POST to the destination folder's URL with "Tus-Resumable: 1.0.0",
//               "Upload-Length" (or "Upload-Defer-Length: 1") and the file name in
//               "Upload-Metadata" (filename, base64): 201 with the upload's Location. HEAD of it
//               gives "Upload-Offset", PATCH (application/offset+octet-stream, "Upload-Offset")
//               appends, DELETE removes. Extensions: creation, creation-with-upload,
//               creation-defer-length, termination, expiration ("Upload-Expires"), checksum
//               ("Upload-Checksum", sha1 and sha256; a mismatch is 460 and the bytes of that
//               request are dropped) and concatenation ("Upload-Concat: partial", then
//               "final;URL URL..." joins complete parts into the file). OPTIONS of a folder
//               advertises Tus-Version, Tus-Extension, Tus-Max-Size, Tus-Checksum-Algorithm.
//
//   the IETF draft "Resumable Uploads for HTTP", revision 15 (interop version 10, sent in
//               "Upload-Draft-Interop-Version" with the 104): POST to the destination file's
//               URL with "Upload-Complete" (?1: the body is the whole file; ?0: a first part)
//               and, when known, "Upload-Length": the "104 Upload Resumption Supported" interim
//               answer carries the upload's Location and Upload-Limit before the body is read;
//               the final answer is the file's (201 made, 204 replaced, "Upload-Complete: ?1")
//               or, for a first part, 201 with the Location and "Upload-Complete: ?0". HEAD of
//               the upload gives Upload-Offset, Upload-Complete, Upload-Length and Upload-Limit
//               (max-size when set, max-age: the seconds until it expires); PATCH
//               (application/partial-upload, Upload-Offset, Upload-Complete) appends, DELETE
//               cancels. A wrong offset is 409 with the disk's offset and the problem
//               "https://iana.org/assignments/http-problem-types#mismatching-upload-offset"
//               (expected-offset, provided-offset); lengths that disagree are 400 with
//               "...#inconsistent-upload-length"; an append to a completed upload is 400 with
//               "...#completed-upload". OPTIONS (web/dav's) carries Upload-Limit.
//
// The upload's URL is its folder's URL with "?action=resumable&id=ID" (ID: 32 hexadecimal
// digits, random): the folder names the mapping whose staging folder holds it. A request to it
// with "Tus-Resumable" speaks tus, any other the draft. A POST without the protocols' headers is
// the multipart upload of the pages (web/files/Upload.h), unchanged.
//
// Rights (users/policy/AccessPolicy.h, on the destination's folder): creating needs create
// (file_create or file_write), and replace (file_write) on the file when its name exists;
// appending needs append (file_append) or replace (file_write). An upload belongs to the account
// that made it: any other account, and the guest, get 404 for it, as for an upload that does not
// exist. The file appears under its name only once its last byte is on the disk: the complete
// part is renamed into place in one step (readers see the old file or the new one, never a
// part), and a name taken meanwhile is replaced only with the replace right.
//
// One request at a time acts on an upload: a second PATCH (or DELETE) while one runs gets 409
// with the offset the disk holds, and so does a PATCH whose Upload-Offset is not that offset.
// The answer to an append gives the part's length once its bytes are written (in the page cache:
// a server killed with -9 resumes from there); the bytes go to the disk (fdatasync) when the
// upload completes, before the rename.
//
// Limits (General section of config.ini, read at start): UploadMaxMiB, the largest upload (0:
// no limit; a larger declared length is 413); UploadReserveMiB (1024), the space an upload
// leaves free on its file system (a declared length over what is left is 507);
// UploadIdleSeconds (86400), after which an upload nobody wrote to is removed by the listener's
// timer (the disk work on the blocking pool, never on a worker); UploadPartMiB (64), the size of
// the parts the browse page sends (under the limits of proxies), given to the page.
//
// Threads: a route runs on a worker and gathers the request; the resolution, the record and
// the file's opening run on the blocking pool, the body's bytes are written from the
// connection's receive completions (positional writes, as the multipart upload does), and the
// sync, the checksum's verdict and the final rename on the pool again; the answer goes out from
// a worker. The upload object is the connection's handlerObject; while a job runs it holds a
// pending count on the connection.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/CDiskFile.h"
#include "base/fs/MappingFolders.h"
#include "base/fs/PartialUploads.h"
#include "http/body/BodySink.h"
#include "http/body/FileSink.h"
#include "net/CBlockingPool.h"
#include "users/VfsNode.h"
#include "web/CHTTPService.h"
#include "web/dav/WriteCheck.h"

namespace marlox {

class CHTTP;
class CLoadConfig;
class DravoHTTP;

// --- Settings ---
constexpr int kDefaultUploadReserveMiB = 1024;
constexpr int kDefaultUploadIdleSeconds = 86400;
constexpr int kDefaultUploadPartMiB = 64;
struct UploadLimits {
    int64_t maxBytes = 0;  // 0: none
    int64_t reserveBytes = int64_t{kDefaultUploadReserveMiB} << 20;
    int64_t idleSeconds = kDefaultUploadIdleSeconds;
    int partMiB = kDefaultUploadPartMiB;  // the browse page's parts (UploadPartMiB)
};
UploadLimits CurrentUploadLimits();
// Reads or writes the settings in the selected section (General); written only when changed.
void ConfigureResumableUploads(CLoadConfig& config);

// --- Routes ---
// POST: a tus creation (Tus-Resumable), else the multipart upload.
void ServePost(DravoHTTP& connection);
// The lines of an OPTIONS answer (web/dav's, of any path) that say what the upload protocols
// offer.
void AddResumableOptions(CHTTP& connection);
// The "resumable" action: HEAD, PATCH, DELETE (and OPTIONS) of an upload.
void ServeResumable(DravoHTTP& connection);

// Removes the uploads idle for more than idleSeconds in the staging folders of every mapped
// folder of trees. Blocks on the disk: the pool runs it.
void ExpireUploads(const std::vector<std::shared_ptr<const VfsNode>>& trees, int64_t now, int64_t idleSeconds);

// --- The protocols' small grammars (pure; for the tests too) ---
// Standard base64 (padding optional); false for anything else.
bool DecodeBase64(std::string_view text, std::string& out);
std::string EncodeBase64(std::string_view bytes);
// The value of key in a tus Upload-Metadata list ("key base64,key2 base64,key3"); a key without
// a value gives an empty one. False when key is missing or the list is malformed.
bool MetadataValue(std::string_view metadata, std::string_view key, std::string& value);
// "Upload-Checksum: ALGORITHM BASE64": the algorithm (lower case) and the raw digest.
bool ParseChecksum(std::string_view value, std::string& algorithm, std::string& digest);
// "final;URL URL...": the upload ids the URLs name (their "id" query parameter), in order.
bool ParseConcatFinal(std::string_view value, std::vector<std::string>& ids);
// A decimal length of at most 18 digits, no sign; -1 for anything else.
int64_t ParseLength(std::string_view text);

enum ResumableProtocol : uint8_t { PROTOCOL_TUS = 0, PROTOCOL_DRAFT };

// The draft's Structured Field booleans, "?0" and "?1"; false for anything else.
bool ParseBoolean(std::string_view text, bool& value);

enum ResumableKind : uint8_t {
    RESUMABLE_CREATE = 0,  // a new upload (its first bytes may come with it)
    RESUMABLE_CONCAT,      // a new upload made of complete parts
    RESUMABLE_HEAD,
    RESUMABLE_PATCH,
    RESUMABLE_DELETE,
};

class CResumableUpload final : public CHTTPService, public BodySink {
public:
    CResumableUpload(DravoHTTP& connection, ResumableKind kind);
    ~CResumableUpload() override;

    // Starts the preparing job on the pool; the answer comes from the completions.
    void Start() override;
    void prepared(IoPacket* packet, uint64_t bytes, bool failed);
    void finished(IoPacket* packet, uint64_t bytes, bool failed);

    bool body_data(std::string_view bytes) override;
    void body_end(BodyOutcome outcome) override;

    // The request, gathered on the worker.
    ResumableKind kind;
    ResumableProtocol protocol = PROTOCOL_TUS;
    bool uploadComplete = false;  // the draft's Upload-Complete: ?1
    int64_t contentLength = -1;   // of the request's body; -1 when chunked
    std::string folderPath;       // the destination folder's path in the user's tree
    std::string folderUrl;        // its URL as the client wrote it (for Location)
    std::string id;               // of an existing upload
    std::string userName;         // the principal's; the guest: empty
    std::shared_ptr<const VfsNode> root;
    std::string fileName;
    int64_t length = -1;  // Upload-Length; -1 when not given
    bool deferLength = false;
    bool partial = false;            // Upload-Concat: partial
    bool withBody = false;           // the request's body holds upload bytes
    int64_t offset = -1;             // Upload-Offset of a PATCH
    std::string metadata;            // Upload-Metadata as sent
    std::vector<std::string> parts;  // Upload-Concat: final
    std::string checksumAlgorithm;
    std::string checksumDigest;
    // The locks' and the If header's say on the new file (made on the worker, asked when the
    // upload is made and again when its file is put in place).
    std::unique_ptr<WriteCheck> locks;

private:
    struct Digest;
    static uint64_t prepare_job(BlockingJob& job);
    static uint64_t finish_job(BlockingJob& job);
    void prepare();
    void prepare_create();
    void prepare_concat();
    void prepare_existing();
    void prepare_existing_draft(FileDescriptor& part, int64_t size);
    // Takes the upload for this request's append (one at a time) and opens its part at size.
    void lock_for_append(FileDescriptor& part, int64_t size);
    void finish();
    void finish_draft(int64_t size);
    // Renames the complete part into place (the replace right and the locks decided again now).
    bool complete_upload();
    // The locks let the request write the file (exists: replace it); else verdict_ says why.
    bool locks_allow(bool exists);
    bool start_job(BlockingJob::Work work, void (CResumableUpload::*handler)(IoPacket*, uint64_t, bool));
    void answer(int code, std::string text = std::string());
    void add_line(std::string name, std::string value);
    void add_common_lines();
    // The draft's Upload-Limit value: max-size when a limit is set, max-age the seconds left.
    std::string limit_value();
    // A problem document (RFC 9457) of the draft: its type's last part and title.
    void problem(int code, std::string_view type, std::string_view title, std::string_view members = {});
    void send();
    bool acquire_busy();
    void release_busy();

    DravoHTTP& connection_;
    BlockingJob job_;
    // Resolved on the pool.
    fs::MappingFolder mapping_;
    fs::CUploadStaging staging_;
    fs::UploadRecord record_;
    std::string beneath_;      // the folder, relative to the mapping's folder
    std::string destination_;  // the file, relative to the mapping's folder
    std::string busyKey_;
    CDiskFile file_;
    std::unique_ptr<FileSink> sink_;
    std::unique_ptr<Digest> digest_;
    int64_t startOffset_ = 0;
    bool bodyFailed_ = false;
    // The answer.
    int status_ = 500;
    std::string body_;
    std::vector<std::pair<std::string, std::string>> lines_;
    bool answered_ = false;  // the answer is set: the completion sends it without reading a body
    bool problem_ = false;   // body_ is a problem document
    bool replaced_ = false;  // the completed upload replaced a file
    LockVerdict verdict_;    // a lock's refusal, sent instead of the answer
};

}  // namespace marlox
