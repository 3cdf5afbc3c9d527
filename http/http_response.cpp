#include "http/http_response.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <initializer_list>
#include <iterator>

namespace marlox {

namespace {

// Appends the pieces in order, or nothing when they do not all fit.
bool AppendPieces(char* buffer, int& length, int capacity, std::initializer_list<std::string_view> pieces) {
    size_t total = 0;
    for (std::string_view piece : pieces)
        total += piece.size();
    // The sign and order tests come first so that capacity - length cannot be negative when it is
    // cast to size_t. With capacity 100 and length 90, pieces of 11 bytes are refused and length
    // stays 90; 10 bytes fit exactly.
    if (length < 0 || length > capacity || total > static_cast<size_t>(capacity - length))
        return false;
    char* out = buffer + length;
    for (std::string_view piece : pieces) {
        // An empty view may hold a null pointer, which memcpy must not be given even for zero
        // bytes.
        if (!piece.empty())
            std::memcpy(out, piece.data(), piece.size());
        out += piece.size();
    }
    // The cast loses nothing, as total was checked against an int difference.
    length += static_cast<int>(total);
    return true;
}

struct MimeEntry {
    std::string_view extension;
    const char* type;
};

constexpr MimeEntry kMimeTable[] = {
    {".html", "text/html"},
    {".htm", "text/html"},
    {".shtml", "text/html"},
    {".css", "text/css"},
    {".js", "text/javascript"},
    {".wsdl", "text/xml"},
    {".xml", "text/xml"},
    {".txt", "text/plain"},
    {".mdb", "application/msaccess"},
    {".xls", "application/msexcel"},
    {".doc", "application/msword"},
    {".exe", "application/octet-stream"},
    {".pdf", "application/pdf"},
    {".rtf", "application/rtf"},
    {".tgz", "application/x-compressed"},
    {".gz", "application/x-compressed"},
    {".z", "application/x-compress"},
    {".swf", "application/x-shockwave-flash"},
    {".tar", "application/x-tar"},
    {".rar", "application/x-rar-compressed"},
    {".zip", "application/x-zip-compressed"},
    {".ra", "audio/x-pn-realaudio"},
    {".ram", "audio/x-pn-realaudio"},
    {".wav", "audio/x-wav"},
    {".gif", "image/gif"},
    {".jpeg", "image/jpeg"},
    {".jpe", "image/jpeg"},
    {".jpg", "image/jpeg"},
    {".png", "image/png"},
    {".avi", "video/avi"},
    {".mp3", "video/mpeg"},
    {".mpeg", "video/mpeg"},
    {".mpg", "video/mpeg"},
    {".qt", "video/quicktime"},
    {".mov", "video/quicktime"},
    // Types the browsing page shows in place; without them a browser gets octet-stream and
    // could only offer a download.
    {".svg", "image/svg+xml"},
    {".webp", "image/webp"},
    {".ico", "image/x-icon"},
    {".mp4", "video/mp4"},
    {".m4v", "video/mp4"},
    {".webm", "video/webm"},
    {".ogv", "video/ogg"},
    {".ogg", "audio/ogg"},
    {".oga", "audio/ogg"},
    {".opus", "audio/ogg"},
    {".m4a", "audio/mp4"},
    {".flac", "audio/flac"},
    {".md", "text/markdown"},
    {".json", "application/json"},
};
// Adding or removing a row means changing this number too; the sorted copy sizes itself.
static_assert(std::size(kMimeTable) == 49);

// The table ordered by extension, made at compile time: every file answer looks its type up, and
// a binary search takes six comparisons where a scan of the table took up to 49.
constexpr auto kMimeByExtension = [] {
    std::array<MimeEntry, std::size(kMimeTable)> sorted{};
    std::copy(std::begin(kMimeTable), std::end(kMimeTable), sorted.begin());
    std::sort(sorted.begin(), sorted.end(),
              [](const MimeEntry& a, const MimeEntry& b) { return a.extension < b.extension; });
    return sorted;
}();
// Sorting puts equal extensions side by side, so comparing neighbours finds any duplicate. With
// one, the lookup could return either row's type.
static_assert(std::adjacent_find(kMimeByExtension.begin(), kMimeByExtension.end(),
                                 [](const MimeEntry& a, const MimeEntry& b) { return a.extension == b.extension; }) ==
                  kMimeByExtension.end(),
              "an extension appears twice in the type table");

}  // namespace

// With code 206 and reason "Partial Content" this adds 30 bytes, CRLF included. An empty reason
// still leaves the space after the code.
bool AppendStatusLine(char* buffer, int& length, int code, std::string_view reason, int capacity) {
    char digits[16];
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, code);
    (void)ec;
    return AppendPieces(
        buffer, length, capacity,
        {"HTTP/1.1 ", std::string_view(digits, static_cast<size_t>(end - digits)), " ", reason, "\r\n"});
}

bool AppendHeaderLine(char* buffer, int& length, std::string_view name, std::string_view value, int capacity) {
    return AppendPieces(buffer, length, capacity, {name, ": ", value, "\r\n"});
}

bool AppendHeaderLine(char* buffer, int& length, std::string_view name, int64_t value, int capacity) {
    // The longest int64_t takes 20 characters with its sign, so the conversion cannot run out of
    // room.
    char digits[24];
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
    (void)ec;
    return AppendHeaderLine(buffer, length, name, std::string_view(digits, static_cast<size_t>(end - digits)),
                            capacity);
}

bool AppendEndOfHeader(char* buffer, int& length, int capacity) {
    return AppendPieces(buffer, length, capacity, {"\r\n"});
}

const char* ReasonPhrase(int status) {
    switch (status) {
        case 100:
            return "Continue";
        case 104:
            return "Upload Resumption Supported";
        case 200:
            return "OK";
        case 201:
            return "Created";
        case 204:
            return "No Content";
        case 206:
            return "Partial Content";
        case 207:
            return "Multi-Status";
        case 304:
            return "Not Modified";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 409:
            return "Conflict";
        case 410:
            return "Gone";
        case 411:
            return "Length Required";
        case 412:
            return "Precondition Failed";
        case 413:
            return "Content Too Large";
        case 415:
            return "Unsupported Media Type";
        case 416:
            return "Range Not Satisfiable";
        case 417:
            return "Expectation Failed";
        case 422:
            return "Unprocessable Content";
        case 423:
            return "Locked";
        case 424:
            return "Failed Dependency";
        case 429:
            return "Too Many Requests";
        case 460:
            return "Checksum Mismatch";
        case 501:
            return "Not Implemented";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        case 507:
            return "Insufficient Storage";
        default:
            return "Internal Server Error";
    }
}

// Only the part from the last dot counts, so "a.tar.gz" is looked up as ".gz". Case matters:
// ".HTML" is not in the table and gives octet-stream. The result is a string literal, which the
// caller must not free.
const char* mime_type_for(std::string_view fileName) {
    size_t dot = fileName.rfind('.');
    if (dot == std::string_view::npos)
        return "text/plain";
    const std::string_view extension = fileName.substr(dot);
    const auto found =
        std::lower_bound(kMimeByExtension.begin(), kMimeByExtension.end(), extension,
                         [](const MimeEntry& entry, std::string_view wanted) { return entry.extension < wanted; });
    // lower_bound gives the first entry not below the wanted one, which need not be equal: ".mpa"
    // lands on ".mpeg" and is rejected here. ".zzz" sorts after every entry, so the end test must
    // precede the dereference.
    return found != kMimeByExtension.end() && found->extension == extension ? found->type : "application/octet-stream";
}

}  // namespace marlox
