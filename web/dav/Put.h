#pragma once
// PUT (RFC 9110, 9.3.4; RFC 4918, 9.7): creates or replaces a file of the user's tree with the
// request's body, with the rights of the file operations (a new name: create in its folder; an
// existing file: replace). The body (Content-Length or chunked, after "100 Continue" when the
// client waits for it; a Mac's chunked PUT with X-Expected-Entity-Length is one of these) is
// written as it arrives into a temporary file beside the target (fs::CTempCommit) and renamed
// over the target once its last byte is in: a PUT cut short leaves no half file under the real
// name, and the file it would have replaced stays as it was.
//
// Answers: 201 created, 204 replaced, 400, 412 or 423 from the locks and the If header
// (web/dav/WriteCheck.h), 400 Content-Range (a partial PUT is not this method's) or a
// name that cannot be, 403 refused by the access policy, 405 a folder at the name, 409 no folder
// for it, 507 the disk is full; a request without credentials that is refused gets 401.
//
// Ownership and threads: the connection's handlerObject. The resolution, the decision and the
// temporary file's creation run in a pool job, and so does the rename; the body's bytes are
// written from the body source on the worker (page-cache writes, as the page's uploads do).

#include <cstdint>
#include <memory>
#include <string>

#include "base/CDiskFile.h"
#include "base/fs/CTempCommit.h"
#include "base/fs/MappingFolders.h"
#include "http/body/FileSink.h"
#include "net/CBlockingPool.h"
#include "users/VfsNode.h"
#include "web/CHTTPService.h"
#include "web/dav/WriteCheck.h"

namespace marlox {

class DravoHTTP;

void ServePut(DravoHTTP& connection);

class CDavPut final : public CHTTPService, private BodySink {
public:
    explicit CDavPut(DravoHTTP& connection);
    ~CDavPut() override;

    void Start() override;
    void prepared(IoPacket* packet, uint64_t bytes, bool failed);
    void committed(IoPacket* packet, uint64_t bytes, bool failed);

    std::string path;
    std::string userName;
    std::shared_ptr<const VfsNode> root;
    // The locks' and the If header's say (made on the worker, asked in the job).
    std::unique_ptr<WriteCheck> locks;

private:
    bool body_data(std::string_view bytes) override { return sink_.write(bytes); }
    void body_end(BodyOutcome outcome) override;
    bool queue(BlockingJob::Work work, IoHandler handler);
    static uint64_t prepare_job(BlockingJob& job);
    static uint64_t commit_job(BlockingJob& job);
    void prepare();
    void answer_now();

    DravoHTTP& connection_;
    BlockingJob job_;
    fs::MappingFolder folder_;
    fs::CTempCommit commit_;
    CDiskFile file_;
    FileSink sink_{file_, 0};
    bool replaces_ = false;
    LockVerdict verdict_;
    int status_ = 500;
    std::string text_;
};

}  // namespace marlox
