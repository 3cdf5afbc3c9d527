/*
 * Checks the parsers of resumable upload header values on literal strings, with no connection or
 * file involved. Each test passes accepted texts and compares the results, then passes malformed
 * ones that must be refused. The tests share no state, so they can run in any order.
 */
#include "web/resumable/ResumableUpload.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace marlox {
namespace {

TEST(ResumableGrammar, Base64BothWaysOverEveryLengthAndRefusals) {
    std::string bytes;
    // Lengths 0 to 39 cover each remainder modulo 3, so texts with no, one and two padding
    // characters all occur.
    for (int i = 0; i < 40; ++i) {
        std::string back;
        const std::string text = EncodeBase64(bytes);
        ASSERT_TRUE(DecodeBase64(text, back)) << text;
        EXPECT_EQ(back, bytes);
        // Without its padding too, as some clients send it.
        const std::string bare = text.substr(0, text.find('='));
        // Where the text has no "=", find gives npos and the whole text is decoded a second time.
        ASSERT_TRUE(DecodeBase64(bare, back)) << bare;
        EXPECT_EQ(back, bytes);
        // Appended last, so the first round tests the empty string. The values start at 200, 237
        // and then 274, which wraps to 18, so bytes above 127 are included.
        bytes += static_cast<char>(i * 37 + 200);
    }
    EXPECT_EQ(EncodeBase64("hello.txt"), "aGVsbG8udHh0");
    std::string out;
    // "a" and "abcde" leave one character over a group of four: 6 bits, too few for a byte. The
    // other two hold characters outside the alphabet.
    for (const char* bad : {"a", "ab!c", "a b", "abcde"})
        EXPECT_FALSE(DecodeBase64(bad, out)) << bad;
}

TEST(ResumableGrammar, MetadataPairs) {
    struct Row {
        const char* metadata;
        const char* key;
        bool found;
        const char* value;
    };
    // A key without a value is found with an empty value. In the last row the empty pair between
    // two commas spoils the lookup, although a valid filename follows it.
    const Row rows[] = {
        {"filename aGVsbG8udHh0", "filename", true, "hello.txt"},
        {"type dGV4dA==,filename aGVsbG8udHh0", "filename", true, "hello.txt"},
        {"filename aGVsbG8udHh0, is_secret", "is_secret", true, ""},
        {"type dGV4dA==", "filename", false, ""},
        {"filename !!!", "filename", false, ""},
        {"", "filename", false, ""},
        {"a YQ==,,filename aGVsbG8udHh0", "filename", false, ""},
    };
    for (const Row& row : rows) {
        std::string value;
        EXPECT_EQ(MetadataValue(row.metadata, row.key, value), row.found) << row.metadata;
        if (row.found) {
            EXPECT_EQ(value, row.value) << row.metadata;
        }
    }
}

TEST(ResumableGrammar, ChecksumConcatenationBooleansAndLengths) {
    std::string algorithm;
    std::string digest;
    // The name comes back in lower case, and the digest as raw bytes: 28 Base64 characters with
    // one "=" give 20.
    ASSERT_TRUE(ParseChecksum("SHA1 qvTGHdzF6KLavt4PO0gs2a6pQ00=", algorithm, digest));
    EXPECT_EQ(algorithm, "sha1");
    EXPECT_EQ(digest.size(), 20U);
    for (const char* bad : {"sha1", " qvTG", "sha1 ", "sha1 !!"})
        EXPECT_FALSE(ParseChecksum(bad, algorithm, digest)) << bad;

    std::vector<std::string> ids;
    // Absolute and path-only addresses are both accepted, with id anywhere in the query. The ids
    // must keep the order of the list.
    ASSERT_TRUE(
        ParseConcatFinal("http://h:1/A/?action=resumable&id=0123456789abcdef0123456789abcdef "
                         "/A/?id=fedcba9876543210fedcba9876543210&action=resumable",
                         ids));
    EXPECT_EQ(ids, (std::vector<std::string>{"0123456789abcdef0123456789abcdef", "fedcba9876543210fedcba9876543210"}));
    for (const char* bad : {"", "/A/", "/A/?action=resumable&id=123", "/A/?id=../etc/passwd"})
        EXPECT_FALSE(ParseConcatFinal(bad, ids)) << bad;

    bool flag = false;
    ASSERT_TRUE(ParseBoolean("?1", flag));
    EXPECT_TRUE(flag);
    ASSERT_TRUE(ParseBoolean("?0", flag));
    EXPECT_FALSE(flag);
    for (const char* bad : {"", "?", "?2", "1", "true", "?1 ", "?01"})
        EXPECT_FALSE(ParseBoolean(bad, flag)) << bad;

    EXPECT_EQ(ParseLength("0"), 0);
    EXPECT_EQ(ParseLength("1073741824"), 1073741824);
    EXPECT_EQ(ParseLength("999999999999999999"), 999999999999999999);
    // -1 is the result for a refusal, so a text of "-1" gives it too. The last text exceeds the
    // largest signed 64-bit value, 9223372036854775807.
    for (const char* bad : {"", "-1", "+1", "1 ", "0x10", "9999999999999999999"})
        EXPECT_EQ(ParseLength(bad), -1) << bad;
}

}  // namespace
}  // namespace marlox
