#include "http/CFlashUpload.h"

#include <cerrno>
#include <cstring>
#include <ctime>

#include "http/CHTTP.h"
#include "messages/MessageCatalog.h"
#include "messages/Report.h"

namespace marlox {

CFlashUpload::CFlashUpload(CHTTP& connection_, std::string target_)
    : target(std::move(target_)), connection(connection_) {}

CFlashUpload::~CFlashUpload() { remove_temporary(); }

bool CFlashUpload::IsTemporaryName(std::string_view name) { return fs::CTempCommit::IsTemporaryName(name); }

int CFlashUpload::RemoveStaleTemporaries(const std::string& folder, int64_t now, int64_t maxAge) {
    fs::CBeneathFolder opened;
    if (opened.Open(folder, true) != 0)
        return 0;
    return fs::CTempCommit::RemoveStaleTemporaries(opened.Descriptor(), now, maxAge);
}

void CFlashUpload::SetMapping(const fs::MappedPath& mapped) {
    mappingFolder_ = mapped.IsBeneath() ? *mapped.folder : std::string();
    beneath_ = mapped.IsBeneath() ? std::string(mapped.relative) : std::string();
    followLinks_ = mapped.followLinks;
}

int CFlashUpload::Start(const char* newTarget) {
    if (newTarget != nullptr)
        target = newTarget;
    if (target.empty() || !open_temporary())
        return 1;
    if (connection.body_framing() == CHTTP::FRAMING_NONE)
        return 1;
    const http_header_option* contentType = connection.request.FindHeader("Content-Type");
    if (contentType == nullptr)
        return 1;
    std::string boundary;
    if (!multipart::ParseBoundary(contentType->value, boundary))
        return 1;
    // The part's head and everything before it must fit in the request buffer beside the
    // request's head, as when the body was scanned there.
    scanner_ = std::make_unique<multipart::FilePartScanner>(
        std::move(boundary), static_cast<size_t>(CHTTP::kHeaderBufferSize - connection.head_length()));
    connection.read_body(*this, INT64_MAX);
    return 0;
}

bool CFlashUpload::body_data(std::string_view bytes) {
    std::string_view data;
    switch (scanner_->Feed(bytes, data)) {
        case multipart::FilePartScanner::SCAN_NEED_MORE:
        case multipart::FilePartScanner::SCAN_AFTER_END:
            return true;
        case multipart::FilePartScanner::SCAN_DATA:
        case multipart::FilePartScanner::SCAN_END:  // the commit waits for the body's end (body_end)
            if (sink_.write(data))
                return true;
            break;
        case multipart::FilePartScanner::SCAN_ERROR:
            ReportMessage(HttpCatalog, HttpMsg::ERR_HTTP_HEADER_OVERFLOW);
            break;
    }
    ReportMessage(HttpCatalog, HttpMsg::ERR_HTTP_FLASH_UPLOAD);
    remove_temporary();
    return false;
}

void CFlashUpload::body_end(BodyOutcome outcome) {
    if (outcome != BODY_COMPLETE) {
        remove_temporary();
        return;
    }
    if (!scanner_->ended()) {
        // The whole body is here and holds no closing delimiter: the upload is cut off.
        if (!scanner_->in_file())
            ReportMessage(HttpCatalog, HttpMsg::ERR_HTTP_HEADER_OVERFLOW);
        ReportMessage(HttpCatalog, HttpMsg::ERR_HTTP_FLASH_UPLOAD);
        fail();
        return;
    }
    // The flush to the disk may take a while for a large file: it never holds up a worker. A
    // server without its pool (unit tests) commits here.
    // The connection stays until the completion has answered on it.
    PendingOperation connectionHold = PendingOperation::Begin(connection);
    if (CBlockingPool::Call(*this, commitJob_, &CFlashUpload::commit_work, this,
                            IoHandlerOf(&CFlashUpload::commit_done))) {
        connectionHold.HandOver();
    } else {
        if (!commit()) {
            ReportMessage(HttpCatalog, HttpMsg::ERR_HTTP_FLASH_UPLOAD);
            fail();
            return;
        }
        answer_complete();
    }
}

uint64_t CFlashUpload::commit_work(BlockingJob& job) {
    auto* upload = static_cast<CFlashUpload*>(job.context);
    if (upload->commit())
        return 1;
    job.failed = true;
    job.ov.error = EIO;
    return 0;
}

void CFlashUpload::commit_done(IoPacket* /*packet*/, uint64_t bytes, bool failed) {
    const PendingOperation connectionHold = PendingOperation::Adopt(connection);
    if (failed || bytes == 0) {
        ReportMessage(HttpCatalog, HttpMsg::ERR_HTTP_FLASH_UPLOAD);
        fail();
        return;
    }
    answer_complete();
}

void CFlashUpload::answer_complete() {
    connection.start_response(200, "OK");
    connection.add_connection_close();
    connection.send_header(true);
}

void CFlashUpload::fail() {
    remove_temporary();
    connection.RequestDestroy();
}

// ---------------------------------------------------------------------------------------------
// The temporary file and its commit

bool CFlashUpload::open_temporary() {
    const auto now = static_cast<int64_t>(std::time(nullptr));
    if (!mappingFolder_.empty()) {
        int error = 0;
        const fs::MappingFolder folder = fs::OpenMappingFolder(mappingFolder_, followLinks_, error);
        return folder && commit_.Begin(*folder, beneath_, file, now) == 0;
    }
    // A target reached by its real path alone (a mapped file itself): in its own folder, links
    // followed, as the administrator mapped it.
    const size_t slash = target.rfind('/');
    if (slash == std::string::npos || slash + 1 == target.size())
        return false;
    fs::CBeneathFolder folder;
    if (folder.Open(slash == 0 ? std::string("/") : target.substr(0, slash), true) != 0)
        return false;
    return commit_.Begin(folder, std::string_view(target).substr(slash + 1), file, now) == 0;
}

bool CFlashUpload::commit() { return commit_.Commit(file) == 0; }

void CFlashUpload::remove_temporary() { commit_.Abandon(file); }

}  // namespace marlox
