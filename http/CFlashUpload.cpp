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

constexpr std::string_view kContentDisposition = "Content-Disposition: ";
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

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
bool IsLineBreakByte(char c) { return c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
bool IsTokenByte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

int64_t SkipToken(const char* data, int64_t p, int64_t end) {
    int64_t q = p;
    while (q < end && IsTokenByte(data[q]))
        ++q;
    return q;
}

// Matches the part header at p, within [p, end):
//   "Content-Disposition: " TOKEN *("; " TOKEN "=" SPACES DQUOTE *(not DQUOTE) DQUOTE SPACES) linebreak
// with the backtracking of a regular expression: the most repetitions after which a line break
// can still be matched, the greedy SPACES giving back bytes from their end. Returns the end of
// the match (-1 when none) and the name of the last repetition (empty when there is none).
int64_t MatchPartHeader(const char* data, int64_t p, int64_t end, std::string_view& lastName) {
    lastName = {};
    if (end - p < static_cast<int64_t>(kContentDisposition.size()) ||
        std::memcmp(data + p, kContentDisposition.data(), kContentDisposition.size()) != 0)
        return -1;
    int64_t q = p + static_cast<int64_t>(kContentDisposition.size());
    const int64_t tokenEnd = SkipToken(data, q, end);
    if (tokenEnd == q)
        return -1;
    q = tokenEnd;
    // Without repetition the line break must follow the token at once.
    int64_t matchEnd = -1;
    if (q < end && IsLineBreakByte(data[q]))
        matchEnd = (data[q] == '\r' && q + 1 < end && data[q + 1] == '\n') ? q + 2 : q + 1;
    while (end - q >= 2 && data[q] == ';' && data[q + 1] == ' ') {
        int64_t r = q + 2;
        const int64_t nameEnd = SkipToken(data, r, end);
        if (nameEnd == r || nameEnd >= end || data[nameEnd] != '=')
            break;
        const std::string_view name(data + r, static_cast<size_t>(nameEnd - r));
        r = nameEnd + 1;
        while (r < end && IsSpace(data[r]))
            ++r;
        if (r >= end || data[r] != '"')
            break;
        const void* quote = std::memchr(data + r + 1, '"', static_cast<size_t>(end - r - 1));
        if (quote == nullptr)
            break;
        r = static_cast<const char*>(quote) - data + 1;
        const int64_t spacesStart = r;
        while (r < end && IsSpace(data[r]))
            ++r;
        // The line break is the last line-break byte of the trailing spaces (the greedy run
        // gives back everything after it).
        for (int64_t k = r - 1; k >= spacesStart; --k) {
            if (IsLineBreakByte(data[k])) {
                matchEnd = k + 1;
                lastName = name;
                break;
            }
        }
        q = r;
    }
    return matchEnd;
}

}  // namespace

CFlashUpload::CFlashUpload(CHTTP& connection_, std::string target_)
    : target(std::move(target_)), connection(connection_) {}

CFlashUpload::~CFlashUpload() {
    file.Close();
    if (!committed_ && !tempPath_.empty()) {
        std::error_code error;
        std::filesystem::remove(tempPath_, error);
    }
}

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

bool CFlashUpload::ParseBoundary(std::string_view contentType, std::string& out) {
    static constexpr std::string_view kType = "multipart/form-data;";
    static constexpr std::string_view kBoundary = "boundary=";
    if (contentType.substr(0, kType.size()) != kType)
        return false;
    size_t p = kType.size();
    while (p < contentType.size() && IsSpace(contentType[p]))
        ++p;
    if (contentType.substr(p, kBoundary.size()) != kBoundary)
        return false;
    out.assign(contentType.substr(p + kBoundary.size()));
    return true;
}

int64_t CFlashUpload::FindFileData(const char* data, int64_t begin, int64_t end, std::string_view delimiter) {
    if (begin >= end)
        return -1;
    const std::string_view body(data + begin, static_cast<size_t>(end - begin));
    for (size_t at = body.find(delimiter); at != std::string_view::npos; at = body.find(delimiter, at + 1)) {
        const int64_t headerStart = begin + static_cast<int64_t>(at + delimiter.size()) + 2;
        if (headerStart >= end)
            continue;
        std::string_view name;
        const int64_t headerEnd = MatchPartHeader(data, headerStart, end, name);
        if (headerEnd < 0 || name != "filename")
            continue;
        const void* cr = std::memchr(data + headerEnd, '\r', static_cast<size_t>(end - headerEnd));
        if (cr == nullptr)
            return -1;
        const int64_t c = static_cast<const char*>(cr) - data;
        if (end - c >= 4 && std::memcmp(data + c + 1, "\n\r\n", 3) == 0)
            return c + 4;
        return -1;
    }
    return -1;
}

int64_t CFlashUpload::FindClosingDelimiter(const char* data, int64_t length, std::string_view boundary) {
    const std::string_view text(data, static_cast<size_t>(length));
    for (size_t at = text.find("--", 1); at != std::string_view::npos; at = text.find("--", at + 1)) {
        if (!IsLineBreakByte(text[at - 1]))
            continue;
        if (text.substr(at + 2, boundary.size()) != boundary || at + 2 + boundary.size() > text.size())
            continue;
        if (text[at - 1] == '\n' && at >= 2 && text[at - 2] == '\r')
            return static_cast<int64_t>(at - 2);
        return static_cast<int64_t>(at - 1);
    }
    return -1;
}

int CFlashUpload::Start(const char* newTarget) {
    if (newTarget != nullptr)
        target = newTarget;
    if (target.empty())
        return 1;

    // The file that will be replaced: a symbolic link is written through, a folder refused.
    std::error_code error;
    std::filesystem::path finalPath(target);
    unsigned createMode = 0644;
    const std::filesystem::file_status status = std::filesystem::status(finalPath, error);
    if (status.type() == std::filesystem::file_type::directory)
        return 1;
    if (std::filesystem::exists(status)) {
        finalPath = std::filesystem::canonical(finalPath, error);
        if (error)
            return 1;
        FileInfo info;
        // The permission bits only: a replaced setuid, setgid or sticky file must not hand its
        // special bits to content written by whoever uploads (now owned by the server's user).
        if (CDiskFile::GetFileInfo(finalPath.c_str(), info) == 0)
            createMode = info.mode & 0777;
    }
    unsigned char random[8];
    if (RAND_bytes(random, sizeof random) != 1)
        return 1;
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string name = ".marlox-upload-";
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
        return 1;
    }

    const int64_t length = connection.content_length();
    if (length <= 0)
        return 1;
    const int64_t head = connection.head_length();
    remaining = length > INT64_MAX - head ? INT64_MAX : length + head;
    const http_header_option* contentType = connection.request.FindHeader("Content-Type");
    if (contentType == nullptr || connection.is_chunked_request())
        return 1;
    if (!ParseBoundary(contentType->value, boundary))
        return 1;
    delimiterLength = static_cast<uint32_t>(boundary.size() + 4);
    done = false;
    return seek_file_data() ? 0 : 1;
}

bool CFlashUpload::seek_file_data() {
    const std::string delimiter = "--" + boundary;
    const std::string_view buffered = connection.buffered();
    const auto inBuffer = static_cast<int64_t>(buffered.size());
    const int64_t end = std::min(remaining, inBuffer);
    const int64_t dataStart = FindFileData(buffered.data(), connection.head_length(), end, delimiter);
    if (dataStart >= 0) {
        begin_writing(dataStart);
        return true;
    }
    if (inBuffer >= remaining || inBuffer >= CHTTP::kHeaderBufferSize) {
        ReportMessage(HttpCatalog, HttpMsg::ERR_HTTP_HEADER_OVERFLOW);
        ReportMessage(HttpCatalog, HttpMsg::ERR_HTTP_FLASH_UPLOAD);
        return false;
    }
    if (!receive_more(&CFlashUpload::read_part_event)) {
        ReportMessage(HttpCatalog, HttpMsg::ERR_HTTP_FLASH_UPLOAD);
        return false;
    }
    return true;
}

bool CFlashUpload::receive_more(void (CFlashUpload::*handler)(IoPacket*, uint64_t, bool)) {
    const int64_t expected = remaining - static_cast<int64_t>(connection.buffered().size());
    // The receive runs on the connection's socket (whose count covers it); the receiver counts
    // it too, so that it cannot be deleted while the receive may still call it.
    auto pending = PendingOperation::Begin(*this);
    if (connection.receive(expected, IoHandlerOf(handler), this) != 0)
        return false;
    pending.HandOver();
    return true;
}

void CFlashUpload::read_part_event(IoPacket* /*packet*/, uint64_t bytes, bool failed) {
    auto completing = PendingOperation::Adopt(*this);  // the receive's count, released last
    if (failed || bytes == 0) {
        fail();
    } else {
        connection.received(bytes);
        if (!seek_file_data())
            fail();
    }
}

void CFlashUpload::begin_writing(int64_t dataStart) {
    // The head and the part's preamble leave the buffer; the file data is at its front.
    connection.consume_header();
    connection.consume(dataStart - connection.head_length());
    remaining -= dataStart;
    write_loop(0);
}

void CFlashUpload::write_file_event(IoPacket* /*packet*/, uint64_t bytes, bool failed) {
    auto completing = PendingOperation::Adopt(*this);  // the receive's count, released last
    if (failed || bytes == 0)
        fail();
    else
        write_loop(bytes);
}

bool CFlashUpload::write_out(int64_t count) {
    if (count > 0 &&
        file.Write(connection.buffered().data(), static_cast<uint32_t>(count)) != static_cast<uint32_t>(count))
        return false;
    connection.consume(count);
    remaining -= count;
    return true;
}

void CFlashUpload::write_loop(uint64_t bytes) {
    connection.received(bytes);
    const int64_t inBuffer = static_cast<int64_t>(connection.buffered().size());
    if (!done && inBuffer >= static_cast<int64_t>(delimiterLength)) {
        const int64_t n = FindClosingDelimiter(connection.buffered().data(), std::min(inBuffer, remaining), boundary);
        if (n >= 0) {
            if (!write_out(n) || !commit()) {
                ReportMessage(HttpCatalog, HttpMsg::ERR_HTTP_FLASH_UPLOAD);
                fail();
                return;
            }
            done = true;
        } else {
            // The last delimiter-length bytes stay: the delimiter may be split between two
            // receives.
            const int64_t count = inBuffer - static_cast<int64_t>(delimiterLength);
            if (!write_out(count)) {
                ReportMessage(HttpCatalog, HttpMsg::ERR_HTTP_FLASH_UPLOAD);
                fail();
                return;
            }
        }
    }
    const auto left = static_cast<int64_t>(connection.buffered().size());
    if (!done) {
        // The whole body is here and holds no closing delimiter: the upload is cut off.
        if (left >= remaining || !receive_more(&CFlashUpload::write_file_event))
            fail();
        return;
    }
    if (left < remaining) {
        // The end of the part and the closing "--" are still to come.
        connection.consume(left);
        remaining -= left;
        if (!receive_more(&CFlashUpload::write_file_event))
            fail();
        return;
    }
    // What follows the body stays for the next request.
    connection.consume(remaining);
    remaining = 0;
    connection.end_of_body();
    connection.start_response(200, "OK");
    connection.add_connection_close();
    connection.send_header(true);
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

void CFlashUpload::fail() {
    file.Close();
    if (!committed_ && !tempPath_.empty()) {
        std::error_code error;
        std::filesystem::remove(tempPath_, error);
        tempPath_.clear();
    }
    connection.RequestDestroy();
}

}  // namespace marlox
