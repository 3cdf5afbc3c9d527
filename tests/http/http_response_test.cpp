/*
 * Checks the building blocks of a response: the content type chosen for a file name, the header
 * composed line by line in a caller's buffer, and the reason phrase for a status code. The Append
 * functions share a buffer and a running length that starts at 0; each adds its line at that
 * position and moves the length on, so the order of calls is the order of the lines. A line that
 * does not fit returns false and leaves the length as it was.
 */
#include "http/http_response.h"

#include <gtest/gtest.h>

#include <utility>

#include <string>
#include <vector>

namespace marlox {
namespace {

TEST(mime_type_for, Cases) {
    // Case matters: "photo.JPG" gets the fallback application/octet-stream, as does a name ending
    // in a dot. A name without a dot, even an empty one, is text/plain.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"photo.jpg", "image/jpeg"},
        {"photo.JPG", "application/octet-stream"},
        {"README", "text/plain"},
        {"archive.tar.gz", "application/x-compressed"},
        {"song.mp3", "video/mpeg"},
        {"page.wsdl", "text/xml"},
        {"x.html", "text/html"},
        {"x.shtml", "text/html"},
        {"x.z", "application/x-compress"},
        {"x.Z", "application/octet-stream"},
        {"x.ram", "audio/x-pn-realaudio"},
        {"x.jpe", "image/jpeg"},
        {"x.mov", "video/quicktime"},
        {"icon.svg", "image/svg+xml"},
        {"clip.webm", "video/webm"},
        {"clip.mp4", "video/mp4"},
        {"notes.md", "text/markdown"},
        {"clip.MP4", "application/octet-stream"},
        {"x.", "application/octet-stream"},
        {"/srv/my.music/README", "application/octet-stream"},  // the folder's dot counts
        {"", "text/plain"},
    };
    for (const auto& [name, type] : cases)
        EXPECT_STREQ(mime_type_for(name), type.c_str()) << name;
}

TEST(ResponseHeader, ComposesLinesInOrder) {
    char buffer[kResponseHeaderSize];
    int length = 0;
    ASSERT_TRUE(AppendStatusLine(buffer, length, 301, "Redirection"));
    ASSERT_TRUE(AppendHeaderLine(buffer, length, "Location", "/DozaVorarav.html"));
    ASSERT_TRUE(AppendHeaderLine(buffer, length, "Content-Length", int64_t{0}));
    ASSERT_TRUE(AppendEndOfHeader(buffer, length));
    // The length marks the end of the header, so the string is built from it and not from a
    // terminating zero.
    EXPECT_EQ(std::string(buffer, static_cast<size_t>(length)),
              "HTTP/1.1 301 Redirection\r\nLocation: /DozaVorarav.html\r\nContent-Length: 0\r\n\r\n");
}

TEST(ResponseHeader, ContentLengthIs64Bit) {
    char buffer[kResponseHeaderSize];
    int length = 0;
    // 5 GiB, or 5 * 2^30. Cut to 32 bits it would be printed as 1073741824.
    ASSERT_TRUE(AppendHeaderLine(buffer, length, "Content-Length", int64_t{5368709120}));
    EXPECT_EQ(std::string(buffer, static_cast<size_t>(length)), "Content-Length: 5368709120\r\n");
}

// Nothing is ever written past the buffer: a line that does not fit is refused whole.
TEST(ResponseHeader, RefusesWhatDoesNotFit) {
    // The 64 extra bytes are guards: a write past the limit changes a '#' and is caught by the
    // loop at the end, while still landing in memory the test owns.
    std::vector<char> storage(kResponseHeaderSize + 64, '#');
    char* buffer = storage.data();
    int length = 0;
    ASSERT_TRUE(AppendStatusLine(buffer, length, 301, "Redirection"));
    const int before = length;
    // "Location: " + value + CRLF exactly fills the buffer.
    std::string value(static_cast<size_t>(kResponseHeaderSize - before - 12), 'a');
    std::string tooLong = value + "b";
    EXPECT_FALSE(AppendHeaderLine(buffer, length, "Location", tooLong));
    // An unchanged length lets a caller carry on with a shorter line, as the next call does.
    EXPECT_EQ(length, before);
    EXPECT_TRUE(AppendHeaderLine(buffer, length, "Location", value));
    EXPECT_EQ(length, kResponseHeaderSize);
    EXPECT_FALSE(AppendEndOfHeader(buffer, length));
    EXPECT_EQ(length, kResponseHeaderSize);
    for (size_t i = kResponseHeaderSize; i < storage.size(); ++i)
        ASSERT_EQ(storage[i], '#');
}

// The same limit for a smaller buffer: every Append stops at the capacity it is given, whatever
// kind of line it writes.
TEST(ResponseHeader, RefusesWhatDoesNotFitTheGivenCapacity) {
    // At 40 the sums are easy to follow: 17 bytes of status line, then "X: ", 18 times 'v' and
    // CRLF make 23, which is exactly 40.
    for (int capacity : {512, 100, 40}) {
        SCOPED_TRACE(capacity);
        std::vector<char> storage(static_cast<size_t>(capacity) + 64, '#');
        char* buffer = storage.data();
        int length = 0;
        ASSERT_TRUE(AppendStatusLine(buffer, length, 200, "OK", capacity));  // 17 bytes
        EXPECT_FALSE(AppendStatusLine(buffer, length, 200, std::string(static_cast<size_t>(capacity), 'r'), capacity));
        EXPECT_FALSE(AppendHeaderLine(buffer, length, "X", int64_t{1}, 17));  // as full as its capacity says
        EXPECT_EQ(length, 17);
        // "X: " + value + CRLF exactly fills the buffer; one byte more is refused whole.
        const std::string value(static_cast<size_t>(capacity - length - 5), 'v');
        EXPECT_FALSE(AppendHeaderLine(buffer, length, "X", value + "w", capacity));
        EXPECT_EQ(length, 17);
        EXPECT_TRUE(AppendHeaderLine(buffer, length, "X", value, capacity));
        EXPECT_EQ(length, capacity);
        EXPECT_FALSE(AppendHeaderLine(buffer, length, "Y", int64_t{7}, capacity));
        EXPECT_FALSE(AppendEndOfHeader(buffer, length, capacity));
        EXPECT_EQ(length, capacity);
        // Also shows that the refused attempts left nothing behind among the accepted lines.
        EXPECT_EQ(std::string(buffer, static_cast<size_t>(length)), "HTTP/1.1 200 OK\r\nX: " + value + "\r\n");
        for (size_t i = static_cast<size_t>(capacity); i < storage.size(); ++i)
            ASSERT_EQ(storage[i], '#');
    }
}

// The phrases of the answers of WebDAV, the resumable uploads and the file operations, and the
// fallback for a code without one.
TEST(ReasonPhrase, NamesEachAnsweredCodeAndFallsBackToTheServerError) {
    // The fallback does not look at the class of the code: 299 is in the success range and still
    // gets the server error phrase.
    const std::pair<int, const char*> table[] = {
        {200, "OK"},
        {201, "Created"},
        {204, "No Content"},
        {207, "Multi-Status"},
        {400, "Bad Request"},
        {404, "Not Found"},
        {409, "Conflict"},
        {412, "Precondition Failed"},
        {413, "Content Too Large"},
        {423, "Locked"},
        {424, "Failed Dependency"},
        {460, "Checksum Mismatch"},
        {507, "Insufficient Storage"},
        {299, "Internal Server Error"},
        {0, "Internal Server Error"},
    };
    // Compares the characters; EXPECT_EQ on two char pointers would compare addresses.
    for (const auto& [code, phrase] : table)
        EXPECT_STREQ(ReasonPhrase(code), phrase) << code;
}

}  // namespace
}  // namespace marlox
