#include "http/multipart/MultipartScan.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace marlox::multipart {
namespace {

TEST(MultipartBoundary, ContentTypeTable) {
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
        std::string boundary = "unchanged";
        const bool ok = ParseBoundary(c.value, boundary);
        if (c.boundary == nullptr) {
            EXPECT_FALSE(ok) << c.value;
        } else {
            EXPECT_TRUE(ok) << c.value;
            EXPECT_EQ(boundary, c.boundary) << c.value;
        }
    }
}

const std::string kFilePart =
    "--B\r\nContent-Disposition: form-data; name=\"file\"; filename=\"x.bin\"\r\n"
    "Content-Type: application/octet-stream\r\n\r\n";

int64_t Find(const std::string& body, int64_t end = -1) {
    return FindFileData(body.data(), 0, end < 0 ? static_cast<int64_t>(body.size()) : end, "--B");
}

TEST(MultipartScan, FilePartTable) {
    const std::string plainField = "--B\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\nhello\r\n";
    struct Case {
        std::string body;
        int64_t data;  // offset of the file data, -1 when not recognised
    };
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

TEST(MultipartScan, EveryPrefixFindsTheDataOrNothing) {
    const std::string body =
        "--B\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\nhello\r\n" + kFilePart + "DATA";
    const int64_t data = static_cast<int64_t>(body.size() - 4);
    for (int64_t end = 0; end <= static_cast<int64_t>(body.size()); ++end) {
        const int64_t found = Find(body, end);
        if (end >= data)
            EXPECT_EQ(found, data) << end;
        else
            EXPECT_EQ(found, -1) << end;
    }
}

TEST(MultipartScan, ScanStartsAtTheGivenOffset) {
    const std::string head = "POST /x HTTP/1.1\r\n\r\n";
    const std::string body = head + kFilePart + "DATA";
    EXPECT_EQ(FindFileData(body.data(), static_cast<int64_t>(head.size()), static_cast<int64_t>(body.size()), "--B"),
              static_cast<int64_t>(head.size() + kFilePart.size()));
}

TEST(MultipartDelimiter, ClosingDelimiterTable) {
    struct Case {
        std::string data;
        int64_t at;
    };
    const Case cases[] = {
        {"abc\r\n--B--\r\n", 3}, {"abc\n--B", 3},          {"abc\r--B", 3},    {"abc\v--B", 3},
        {"abc\f--B", 3},         {"\r\n--B", 0},           {"abc--B", -1},     {"--B", -1},
        {"abc\r\n--", -1},       {"abc\r\n--A\r\n--B", 8}, {"a\r\n--Bxyz", 1}, {std::string("a\0b\r\n--B", 8), 3},
    };
    for (const Case& c : cases)
        EXPECT_EQ(FindClosingDelimiter(c.data.data(), static_cast<int64_t>(c.data.size()), "B"), c.at) << c.data;
}

// What the scanner answers for a body given in pieces: the file's bytes, and whether (and
// where) it ended or failed.
struct ScanOutcome {
    std::string file;
    bool ended = false;
    bool failed = false;
    bool operator==(const ScanOutcome&) const = default;
};

ScanOutcome Scan(const std::vector<std::string>& pieces, size_t preambleLimit = 4096) {
    FilePartScanner scanner("B", preambleLimit);
    ScanOutcome out;
    for (const std::string& piece : pieces) {
        std::string_view data;
        const FilePartScanner::Result result = scanner.Feed(piece, data);
        if (result == FilePartScanner::SCAN_DATA || result == FilePartScanner::SCAN_END)
            out.file.append(data);
        if (result == FilePartScanner::SCAN_NEED_MORE || result == FilePartScanner::SCAN_AFTER_END) {
            EXPECT_TRUE(data.empty());
        }
        if (result == FilePartScanner::SCAN_END) {
            EXPECT_FALSE(out.ended);
            out.ended = true;
        }
        if (result == FilePartScanner::SCAN_AFTER_END) {
            EXPECT_TRUE(out.ended);
        }
        if (result == FilePartScanner::SCAN_ERROR) {
            out.failed = true;
            break;
        }
    }
    return out;
}

TEST(FilePartScanner, TableOfBodies) {
    const std::string field = "--B\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\nhello\r\n";
    const std::string data = "line one\r\n--C is not the end\r\n-B nor --B\r\n";
    struct Case {
        const char* label;
        std::string body;
        ScanOutcome outcome;
    };
    const std::vector<Case> cases = {
        {"file part alone", kFilePart + data + "\r\n--B--\r\n", {data, true, false}},
        {"after a plain field", field + kFilePart + data + "\r\n--B--\r\n", {data, true, false}},
        {"empty file", kFilePart + "\r\n--B--\r\n", {"", true, false}},
        {"a LF before the delimiter", kFilePart + "ab\n--B", {"ab", true, false}},
        {"bytes after the end are ignored", kFilePart + "ab\r\n--B--\r\n--B\r\nmore", {"ab", true, false}},
        {"no closing delimiter: all but the kept tail", kFilePart + "0123456789", {"01234", false, false}},
        {"no file part", field + "--B--\r\n", {"", false, false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(Scan({c.body}), c.outcome);
        // Split in two anywhere, and given byte by byte: the same file. (Without a closing
        // delimiter the kept tail is the same too: it is always the last 5 bytes.)
        for (size_t cut = 0; cut <= c.body.size(); ++cut)
            ASSERT_EQ(Scan({c.body.substr(0, cut), c.body.substr(cut)}), c.outcome) << cut;
        std::vector<std::string> bytes;
        for (char ch : c.body)
            bytes.emplace_back(1, ch);
        EXPECT_EQ(Scan(bytes), c.outcome);
    }
}

// The preamble is kept up to its limit: the file part must begin within it.
TEST(FilePartScanner, PreambleLimit) {
    const std::string body = kFilePart + "ab\r\n--B";
    EXPECT_TRUE(Scan({body}, kFilePart.size() + 1).ended);
    EXPECT_TRUE(Scan({body}, kFilePart.size()).ended);  // found in the bytes that reach the limit
    const ScanOutcome early = Scan({kFilePart.substr(0, 20), kFilePart.substr(20)}, 20);
    EXPECT_TRUE(early.failed);
    EXPECT_TRUE(early.file.empty());
    EXPECT_TRUE(Scan({std::string(100, 'x')}, 100).failed);
    EXPECT_FALSE(Scan({std::string(99, 'x')}, 100).failed);
}

}  // namespace
}  // namespace marlox::multipart
