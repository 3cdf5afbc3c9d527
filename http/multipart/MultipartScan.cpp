#include "http/multipart/MultipartScan.h"

#include <cstring>

namespace marlox::multipart {

namespace {

constexpr std::string_view kContentDisposition = "Content-Disposition: ";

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

bool ParseBoundary(std::string_view contentType, std::string& out) {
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

int64_t FindFileData(const char* data, int64_t begin, int64_t end, std::string_view delimiter) {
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

int64_t FindClosingDelimiter(const char* data, int64_t length, std::string_view boundary) {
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

FilePartScanner::FilePartScanner(std::string boundary, size_t preambleLimit)
    : boundary_(std::move(boundary)),
      delimiter_("--" + boundary_),
      keep_(boundary_.size() + 4),
      preambleLimit_(preambleLimit) {}

FilePartScanner::Result FilePartScanner::Feed(std::string_view bytes, std::string_view& data) {
    data = {};
    pending_.erase(0, answered_);
    answered_ = 0;
    switch (state_) {
        case STATE_ENDED:
            return SCAN_AFTER_END;
        case STATE_FAILED:
            return SCAN_ERROR;
        case STATE_PREAMBLE: {
            pending_.append(bytes);
            const auto size = static_cast<int64_t>(pending_.size());
            const int64_t start = FindFileData(pending_.data(), 0, size, delimiter_);
            if (start < 0) {
                if (pending_.size() >= preambleLimit_) {
                    state_ = STATE_FAILED;
                    return SCAN_ERROR;
                }
                return SCAN_NEED_MORE;
            }
            pending_.erase(0, static_cast<size_t>(start));
            state_ = STATE_FILE;
            break;
        }
        case STATE_FILE:
            pending_.append(bytes);
            break;
    }
    if (pending_.size() < keep_)
        return SCAN_NEED_MORE;
    const int64_t end = FindClosingDelimiter(pending_.data(), static_cast<int64_t>(pending_.size()), boundary_);
    if (end >= 0) {
        state_ = STATE_ENDED;
        data = std::string_view(pending_).substr(0, static_cast<size_t>(end));
        answered_ = pending_.size();
        return SCAN_END;
    }
    answered_ = pending_.size() - keep_;
    if (answered_ == 0)
        return SCAN_NEED_MORE;
    data = std::string_view(pending_).substr(0, answered_);
    return SCAN_DATA;
}

}  // namespace marlox::multipart
