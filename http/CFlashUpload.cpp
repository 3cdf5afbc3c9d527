#include "http/CFlashUpload.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <unordered_map>

#include "http/CHTTP.h"
#include "messages/MessageCatalog.h"
#include "messages/Report.h"

namespace marlox {

namespace {

constexpr std::string_view kTemporaryPrefix = ".marlox-upload-";
constexpr size_t kTemporaryDigits = 16;

// Folders swept for stale temporary files, with the time of the sweep: a folder is swept at
// most once an hour, so a folder of many files does not cost a full listing per upload.
constexpr int64_t kSweepInterval = int64_t{60} * 60;
constexpr size_t kMaxSweptFolders = 4096;
std::mutex g_sweptLock;
std::unordered_map<std::string, int64_t> g_swept;

bool SweepDue(const std::string& folder, int64_t now) {
    std::lock_guard<std::mutex> guard(g_sweptLock);
    if (g_swept.size() >= kMaxSweptFolders)
        g_swept.clear();
    auto [at, inserted] = g_swept.try_emplace(folder, now);
    if (!inserted) {
        if (now - at->second < kSweepInterval)
            return false;
        at->second = now;
    }
    return true;
}

}  // namespace

CFlashUpload::CFlashUpload(CHTTP& connection_, std::string target_)
    : target(std::move(target_)), connection(connection_) {}

CFlashUpload::~CFlashUpload() { remove_temporary(); }

bool CFlashUpload::IsTemporaryName(std::string_view name) {
    if (name.size() != kTemporaryPrefix.size() + kTemporaryDigits ||
        name.substr(0, kTemporaryPrefix.size()) != kTemporaryPrefix)
        return false;
    return std::all_of(name.begin() + kTemporaryPrefix.size(), name.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

int CFlashUpload::RemoveStaleTemporaries(const std::string& folder, int64_t now, int64_t maxAge) {
    int removed = 0;
    std::error_code error;
    std::filesystem::directory_iterator entries(folder, error);
    if (error)
        return 0;
    for (const std::filesystem::directory_iterator end; entries != end; entries.increment(error)) {
        if (error)
            break;
        const std::filesystem::path& path = entries->path();
        if (!IsTemporaryName(path.filename().native()))
            continue;
        std::error_code statError;
        if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(path, statError)))
            continue;
        FileInfo info;
        if (CDiskFile::GetFileInfo(path.c_str(), info) != 0 || now - info.lastWriteTime <= maxAge)
            continue;
        if (std::filesystem::remove(path, statError))
            ++removed;
    }
    return removed;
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
            if (sink_.write(data))
                return true;
            break;
        case multipart::FilePartScanner::SCAN_END:
            if (sink_.write(data) && commit())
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
    // The file that will be replaced: a symbolic link is written through, a folder refused.
    std::error_code error;
    std::filesystem::path finalPath(target);
    unsigned createMode = 0644;
    const std::filesystem::file_status status = std::filesystem::status(finalPath, error);
    if (status.type() == std::filesystem::file_type::directory)
        return false;
    if (std::filesystem::exists(status)) {
        finalPath = std::filesystem::canonical(finalPath, error);
        if (error)
            return false;
        FileInfo info;
        // The permission bits only: a replaced setuid, setgid or sticky file must not hand its
        // special bits to content written by whoever uploads (now owned by the server's user).
        if (CDiskFile::GetFileInfo(finalPath.c_str(), info) == 0)
            createMode = info.mode & 0777;
    }
    unsigned char random[8];
    if (RAND_bytes(random, sizeof random) != 1)
        return false;
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string name(kTemporaryPrefix);
    for (unsigned char byte : random) {
        name += kDigits[byte >> 4];
        name += kDigits[byte & 0x0f];
    }
    finalTarget_ = finalPath.string();
    const std::string folder = finalPath.parent_path().string();
    const int64_t now = static_cast<int64_t>(std::time(nullptr));
    if (SweepDue(folder, now))
        RemoveStaleTemporaries(folder, now);
    tempPath_ = (finalPath.parent_path() / name).string();
    if (file.Open(tempPath_.c_str(), CDiskFile::MODE_WRITE, CDiskFile::CREATE_ALWAYS, CDiskFile::SHARE_READ,
                  createMode) != 0) {
        tempPath_.clear();
        return false;
    }
    return true;
}

bool CFlashUpload::commit() {
    if (file.Close() != 0)
        return false;
    std::error_code error;
    std::filesystem::rename(tempPath_, finalTarget_, error);
    if (error)
        return false;
    committed_ = true;
    return true;
}

void CFlashUpload::remove_temporary() {
    file.Close();
    if (!committed_ && !tempPath_.empty()) {
        std::error_code error;
        std::filesystem::remove(tempPath_, error);
        tempPath_.clear();
    }
}

}  // namespace marlox
