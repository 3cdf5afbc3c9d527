/*
 * Checks the static helpers of the upload receiver without any connection: the boundary is taken
 * from a Content-Type value, the scanners then look for the file part's data and the closing
 * delimiter in strings held in memory, and the cleanup runs on a real temporary folder. The
 * scanners return offsets into the buffer, or -1, so most cases are tables of an input and the
 * expected offset. The tests share only the constant file-part header and the small search
 * wrapper, and may run in any order.
 */
#include "http/CFlashUpload.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <string>

#include "tests/support/TestSupport.h"

namespace marlox {
namespace {

TEST(FlashUploadBoundary, ContentTypeTable) {
    struct Case {
        const char* value;
        const char* boundary;  // null: refused
    };
    const Case cases[] = {
        {"multipart/form-data; boundary=abc", "abc"},
        {"multipart/form-data;boundary=----x-1", "----x-1"},
        {"multipart/form-data;  \tboundary=\"q w\"", "\"q w\""},  // quotes kept
        {"multipart/form-data; boundary=", ""},
        {"multipart/form-data; charset=utf-8; boundary=abc", nullptr},  // another parameter first
        {"multipart/form-data", nullptr},
        {"Multipart/form-data; boundary=abc", nullptr},
        {"text/plain; boundary=abc", nullptr},
        {" multipart/form-data; boundary=abc", nullptr},
    };
    for (const Case& c : cases) {
        // Preset so that the empty boundary case proves the function wrote its result: a parse
        // that succeeded but left the string alone would still read "unchanged".
        std::string boundary = "unchanged";
        const bool ok = CFlashUpload::ParseBoundary(c.value, boundary);
        if (c.boundary == nullptr) {
            EXPECT_FALSE(ok) << c.value;
        } else {
            EXPECT_TRUE(ok) << c.value;
            EXPECT_EQ(boundary, c.boundary) << c.value;
        }
    }
}

// Ends with the empty line, so its size is also the offset of the data appended to it.
const std::string kFilePart =
    "--B\r\nContent-Disposition: form-data; name=\"file\"; filename=\"x.bin\"\r\n"
    "Content-Type: application/octet-stream\r\n\r\n";

// A negative end means the whole body; a smaller end hides the rest, as if it had not arrived yet.
int64_t Find(const std::string& body, int64_t end = -1) {
    return CFlashUpload::FindFileData(body.data(), 0, end < 0 ? static_cast<int64_t>(body.size()) : end, "--B");
}

TEST(FlashUploadScan, FilePartTable) {
    const std::string plainField = "--B\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\nhello\r\n";
    struct Case {
        std::string body;
        int64_t data;  // offset of the file data, -1 when not recognised
    };
    // The literal offsets count from the start of the body. For 58: 5 bytes of delimiter line, 45
    // of Content-Disposition ending in a single LF, 6 of "A: 1" with its CR LF, then 2 for the
    // empty line. The 62 case adds three blanks and a CR.
    const Case cases[] = {
        {kFilePart + "DATA\r\n--B--\r\n", static_cast<int64_t>(kFilePart.size())},
        // A plain field first: its delimiter fails the test, the file part's passes.
        {plainField + kFilePart + "DATA\r\n--B--\r\n", static_cast<int64_t>(plainField.size() + kFilePart.size())},
        // filename must be the last parameter.
        {"--B\r\nContent-Disposition: form-data; filename=\"x\"; name=\"file\"\r\nContent-Type: a/b\r\n\r\nDATA", -1},
        // Exactly one more header line before the empty line.
        {"--B\r\nContent-Disposition: form-data; name=\"file\"; filename=\"x\"\r\n\r\nDATA", -1},
        {"--B\r\nContent-Disposition: form-data; name=\"file\"; filename=\"x\"\r\nA: 1\r\nB: 2\r\n\r\nDATA", -1},
        // The header must follow the delimiter's line break at once, with this exact case.
        {"--B\r\ncontent-disposition: form-data; filename=\"x\"\r\nA: 1\r\n\r\nDATA", -1},
        {"--B\r\n Content-Disposition: form-data; filename=\"x\"\r\nA: 1\r\n\r\nDATA", -1},
        // A single LF ends the Content-Disposition line too.
        {"--B\r\nContent-Disposition: form-data; filename=\"x\"\nA: 1\r\n\r\nDATA", 58},
        // Blanks around the value are allowed.
        {"--B\r\nContent-Disposition: form-data; filename= \"x\"  \r\nA: 1\r\n\r\nDATA", 62},
        {"no delimiter here", -1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Find(c.body), c.data) << c.body;
}

TEST(FlashUploadScan, EveryPrefixFindsTheDataOrNothing) {
    const std::string body =
        "--B\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\nhello\r\n" + kFilePart + "DATA";
    const int64_t data = static_cast<int64_t>(body.size() - 4);
    // The answer changes exactly at end == data: the header is then complete, and the offset is
    // returned although no data byte is there yet. Before that, the empty line inside the plain
    // field must not be mistaken for the file's.
    for (int64_t end = 0; end <= static_cast<int64_t>(body.size()); ++end) {
        const int64_t found = Find(body, end);
        if (end >= data)
            EXPECT_EQ(found, data) << end;
        else
            EXPECT_EQ(found, -1) << end;
    }
}

// The result counts from the start of the buffer, not from the scan's start, so the 20 bytes of
// the request head are part of it.
TEST(FlashUploadScan, ScanStartsAtTheGivenOffset) {
    const std::string head = "POST /x HTTP/1.1\r\n\r\n";
    const std::string body = head + kFilePart + "DATA";
    EXPECT_EQ(CFlashUpload::FindFileData(body.data(), static_cast<int64_t>(head.size()),
                                         static_cast<int64_t>(body.size()), "--B"),
              static_cast<int64_t>(head.size() + kFilePart.size()));
}

TEST(FlashUploadDelimiter, ClosingDelimiterTable) {
    struct Case {
        std::string data;
        // Offset of the line break before the dashes, not of the dashes, or -1.
        int64_t at;
    };
    // A delimiter at the very start has no line break before it and is not found. What follows the
    // boundary is not examined, so "--Bxyz" matches. The string with a zero byte needs its
    // explicit length of 8, or it would end after "a".
    const Case cases[] = {
        {"abc\r\n--B--\r\n", 3}, {"abc\n--B", 3},          {"abc\r--B", 3},    {"abc\v--B", 3},
        {"abc\f--B", 3},         {"\r\n--B", 0},           {"abc--B", -1},     {"--B", -1},
        {"abc\r\n--", -1},       {"abc\r\n--A\r\n--B", 8}, {"a\r\n--Bxyz", 1}, {std::string("a\0b\r\n--B", 8), 3},
    };
    // The boundary is passed bare here, while FindFileData takes it with its leading dashes.
    for (const Case& c : cases)
        EXPECT_EQ(CFlashUpload::FindClosingDelimiter(c.data.data(), static_cast<int64_t>(c.data.size()), "B"), c.at)
            << c.data;
}

TEST(FlashUploadTemporaries, TheHiddenNameForm) {
    // Sixteen lowercase hexadecimal digits after the prefix; the refused names include 15 digits,
    // 17 digits, uppercase and a "g".
    EXPECT_TRUE(CFlashUpload::IsTemporaryName(".marlox-upload-0123456789abcdef"));
    for (const char* other :
         {".marlox-upload-0123456789abcde", ".marlox-upload-0123456789abcdef0", ".marlox-upload-0123456789ABCDEF",
          ".marlox-upload-0123456789abcdeg", "marlox-upload-0123456789abcdef", ".marlox-upload-", "photo.jpg"})
        EXPECT_FALSE(CFlashUpload::IsTemporaryName(other)) << other;
}

// Only plain files of the temporary form older than the age go; a fresh one (an upload under
// way), other names, links and folders stay.
TEST(FlashUploadTemporaries, StaleOnesAreRemoved) {
    namespace fs = std::filesystem;
    test::TempDir dir;
    const std::string stale = ".marlox-upload-00000000000000aa";
    const std::string fresh = ".marlox-upload-00000000000000bb";
    const std::string folder = ".marlox-upload-00000000000000cc";
    const std::string link = ".marlox-upload-00000000000000dd";
    dir.Write(stale, "cut off");
    dir.Write(fresh, "in progress");
    dir.Write("photo.jpg", "user file");
    dir.Write(".marlox-upload-note", "user file");
    fs::create_directory(dir.File(folder));
    // The target is made old below, so a check that followed the link would see an old plain file.
    fs::create_symlink(dir.File("photo.jpg"), dir.File(link));
    const auto twoDaysAgo = fs::file_time_type::clock::now() - std::chrono::hours(48);
    // Ages are set after all writing, since a later write would make a file fresh again.
    for (const std::string& name : {stale, std::string("photo.jpg"), std::string(".marlox-upload-note"), folder})
        fs::last_write_time(dir.File(name), twoDaysAgo);
    const auto now = static_cast<int64_t>(std::time(nullptr));

    EXPECT_EQ(CFlashUpload::RemoveStaleTemporaries(dir.Path(), now), 1);
    EXPECT_FALSE(fs::exists(dir.File(stale)));
    for (const std::string& name : {fresh, std::string("photo.jpg"), std::string(".marlox-upload-note"), folder})
        EXPECT_TRUE(fs::exists(dir.File(name))) << name;
    // Looks at the link itself; exists() would follow it to photo.jpg.
    EXPECT_TRUE(fs::is_symlink(dir.File(link)));
    // With a shorter age the fresh one counts as stale too; a missing folder removes nothing.
    EXPECT_EQ(CFlashUpload::RemoveStaleTemporaries(dir.Path(), now + 10, 5), 1);
    EXPECT_FALSE(fs::exists(dir.File(fresh)));
    EXPECT_EQ(CFlashUpload::RemoveStaleTemporaries(dir.File("missing"), now), 0);
}

}  // namespace
}  // namespace marlox
