#pragma once
// CFlashUpload: receives the file part of a multipart/form-data POST body (Content-Length or
// chunked) through the connection's body source and streams it to disk, without keeping the
// request in memory. The multipart scanning is http/multipart/MultipartScan.h.
//
// The file is written to a temporary file beside the target (a hidden name in the same folder)
// and renamed over the target only once the part's closing delimiter arrived; an upload that
// fails or is cut off leaves an existing target untouched and removes its temporary file. An
// existing target keeps its permission bits (never setuid, setgid or sticky); a symbolic link
// that stays inside the target's mapping is written through (the file it names is replaced), one
// that leads out of it refuses the upload unless the mapping follows links. Before the first
// upload into a folder in an hour, temporary files of earlier uploads that were cut off by the
// end of the process are removed from it. The temporary file and its commit are fs::CTempCommit
// (base/fs/), used by open_temporary, commit and remove_temporary. The commit (the content
// flushed to the disk, the rename, the folder flushed) runs in the pool for blocking work once
// the whole body is in, and the answer follows its completion: "200 OK" means the file is on the
// disk under its name.
//
// The answer of a complete upload is "200 OK" with "Connection: close" and no body, as it has
// always been: the connection ends after it. A client that asked for "100-continue" gets it
// once the upload is accepted (Start), before the body is read.
//
// Ownership and threads: the connection owns the receiver (its handlerObject) and deletes it
// with RequestDestroy; the receiver refers to the connection for its whole life. The body
// source runs the receiver's body_data and body_end on the connection's receive completions,
// one at a time, so its state is touched by one worker at a time and the connection reads no
// other request meanwhile. Body sizes are 64-bit.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/CDiskFile.h"
#include "base/fs/CTempCommit.h"
#include "base/fs/MappingFolders.h"
#include "http/body/BodySink.h"
#include "http/body/FileSink.h"
#include "http/multipart/MultipartScan.h"
#include "net/CAsyncIO.h"
#include "net/CBlockingPool.h"

namespace marlox {

class CHTTP;

class CFlashUpload : public CAsyncIO, public BodySink {
public:
    CFlashUpload(CHTTP& connection, std::string target);
    // Closes the file; removes the temporary file when the upload did not complete.
    ~CFlashUpload() override;

    // Starts receiving the body: 0 under way (or already over: the body may be all there),
    // 1 cannot start (no target, the target is a folder or its folder cannot take the
    // temporary file, no body, no Content-Type, not multipart/form-data). A non-null target
    // replaces the one given at construction.
    int Start(const char* newTarget = nullptr);
    // Where the target lies below its mapping's folder (the resolution's MappedPath), before
    // Start: the temporary file and the commit act beneath that folder, never through a link
    // leading out of it (unless the mapping follows links). Without it, or for a target that is
    // a mapped file itself, they act in the target's own folder, links followed.
    void SetMapping(const fs::MappedPath& mapped);

    // The body source's calls.
    bool body_data(std::string_view bytes) override;
    void body_end(BodyOutcome outcome) override;

    // The temporary files of uploads that never finished (the process was killed in the
    // middle) stay behind under their hidden names. Removes from folder every plain file whose
    // name has that form (".marlox-upload-" and 16 lower-case hexadecimal digits), that no
    // upload holds (its lock is free) and that was last written at least maxAge seconds before
    // now; returns how many went. Links, folders and every other name are left alone.
    static constexpr int64_t kStaleTemporaryAge = fs::CTempCommit::kStaleTemporaryAge;
    static int RemoveStaleTemporaries(const std::string& folder, int64_t now, int64_t maxAge = kStaleTemporaryAge);
    // True for a name of the temporary-file form above.
    static bool IsTemporaryName(std::string_view name);

    std::string target;
    CDiskFile file;
    CHTTP& connection;

private:
    // Ends the upload without an answer: the temporary file goes, the connection ends.
    void fail();
    // The commit in the pool, and its completion on a worker: the answer, or fail.
    static uint64_t commit_work(BlockingJob& job);
    void commit_done(IoPacket* packet, uint64_t bytes, bool failed);
    void answer_complete();

    // The temporary file: opened beside the target, renamed over it, or removed.
    bool open_temporary();
    bool commit();
    void remove_temporary();

    std::unique_ptr<multipart::FilePartScanner> scanner_;
    FileSink sink_{file, 0};
    std::string mappingFolder_;  // the target's mapping folder (SetMapping), empty when none
    std::string beneath_;        // the target's path below it
    bool followLinks_ = false;
    fs::CTempCommit commit_;
    BlockingJob commitJob_;
};

}  // namespace marlox
