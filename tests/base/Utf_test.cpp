/*
 * Checks conversion between UTF-8 and UTF-16 in both directions, along with the functions that
 * compute the needed buffer size. Two helpers call the converters with a buffer of a chosen
 * capacity and turn the outcome into a string, so that the tests can compare tables of input and
 * expected output. Ill-formed text must convert with replacement characters, while a short buffer,
 * a null pointer or a zero capacity must give an error code.
 */
#include "base/Utf.h"

#include <gtest/gtest.h>

#include <string>

#include "base/ResultCodes.h"

namespace marlox {
namespace {

std::u16string ToUtf16(const std::string& text, int capacity = 64, int* result = nullptr) {
    // The buffer is filled with a non-zero unit so that a forgotten terminator shows: the filler
    // would then stay in the returned string and the comparison would fail.
    std::u16string out(static_cast<size_t>(capacity), u'\xAAAA');
    int r = Utf8ToUtf16(text.data(), out.data(), capacity, static_cast<int>(text.size()));
    if (result != nullptr)
        *result = r;
    if (r != 0)
        return u"<failed>";
    // Cuts at the first zero unit, so this helper cannot show text that holds a zero character
    // itself.
    out.resize(std::char_traits<char16_t>::length(out.c_str()));
    return out;
}

std::string ToUtf8(const std::u16string& text, int capacity = 64, int* result = nullptr) {
    std::string out(static_cast<size_t>(capacity), '\xAA');
    int r = Utf16ToUtf8(text.data(), out.data(), capacity, static_cast<int>(text.size()));
    if (result != nullptr)
        *result = r;
    if (r != 0)
        return "<failed>";
    out.resize(std::char_traits<char>::length(out.c_str()));
    return out;
}

TEST(UtfTest, WellFormedTextConvertsBothWays) {
    struct Row {
        std::string utf8;
        std::u16string utf16;
    } rows[] = {
        {"", u""},
        {"abc", u"abc"},
        {"\xC3\xA9t\xC3\xA9", u"\u00E9t\u00E9"},
        {"\xE2\x82\xAC", u"\u20AC"},
        {"\xEF\xBF\xBF", u"\uFFFF"},
        {"\xF0\x9F\x98\x80", u"\U0001F600"},  // a surrogate pair in UTF-16
        {"\xF4\x8F\xBF\xBF", u"\U0010FFFF"},  // the last code point
        {"a\xF0\x90\x80\x80z", u"a\U00010000z"},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(ToUtf16(row.utf8), row.utf16) << row.utf8;
        EXPECT_EQ(ToUtf8(row.utf16), row.utf8) << row.utf8;
        // The length functions count the terminator: the four-byte emoji gives 2 + 1 = 3 units,
        // and the empty string gives 1. Without a size argument they read up to the zero.
        EXPECT_EQ(Utf8ToUtf16Length(row.utf8.c_str()), static_cast<int>(row.utf16.size()) + 1);
        EXPECT_EQ(Utf16ToUtf8Length(row.utf16.c_str()), static_cast<int>(row.utf8.size()) + 1);
    }
}

// Ill-formed input is replaced by U+FFFD, one per maximal ill-formed part; it is not a failure.
TEST(UtfTest, IllFormedUtf8BecomesReplacementCharacters) {
    // The count of U+FFFD depends on how far a sequence could still be valid. E2 82 is a correct
    // start, so both bytes become one replacement; after E0 the byte 80 is not allowed, so E0, 80
    // and AF are replaced one by one.
    struct Row {
        std::string utf8;
        std::u16string utf16;
    } rows[] = {
        {"a\x80z", u"a\uFFFDz"},                            // lone continuation byte
        {"\xC0\xAF", u"\uFFFD\uFFFD"},                      // overlong form of '/'
        {"\xE0\x80\xAF", u"\uFFFD\uFFFD\uFFFD"},            // overlong three-byte form
        {"\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},            // encoded high surrogate
        {"\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
        {"\xE2\x82", u"\uFFFD"},                            // truncated at the end
        {"\xE2\x82z", u"\uFFFDz"},                          // truncated before an ASCII byte
        {"\xF0\x9F\x98", u"\uFFFD"},
        {"\xFF", u"\uFFFD"},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(ToUtf16(row.utf8), row.utf16);
        EXPECT_EQ(Utf8ToUtf16Length(row.utf8.data(), static_cast<int>(row.utf8.size())),
                  static_cast<int>(row.utf16.size()) + 1);
    }
}

TEST(UtfTest, LoneSurrogatesBecomeReplacementCharacters) {
    // Each lone surrogate is one unit but becomes the three bytes EF BF BD. In the last row the
    // low surrogate comes before the high one, so they form no pair and give two replacements.
    const std::u16string rows[] = {
        std::u16string(1, u'\xD83D'),
        std::u16string(1, u'\xDE00'),
        std::u16string({u'a', u'\xD83D', u'b'}),
        std::u16string({u'\xDE00', u'\xD83D'}),
    };
    const std::string expected[] = {
        "\xEF\xBF\xBD",
        "\xEF\xBF\xBD",
        "a\xEF\xBF\xBD"
        "b",
        "\xEF\xBF\xBD\xEF\xBF\xBD",
    };
    for (size_t i = 0; i < std::size(rows); ++i) {
        EXPECT_EQ(ToUtf8(rows[i]), expected[i]) << i;
        EXPECT_EQ(Utf16ToUtf8Length(rows[i].data(), static_cast<int>(rows[i].size())),
                  static_cast<int>(expected[i].size()) + 1);
    }
}

TEST(UtfTest, ADestinationTooSmallForTheTerminatorFails) {
    int result = 0;
    // "é€" is two UTF-16 units plus the terminator, five UTF-8 bytes plus the terminator.
    EXPECT_EQ(ToUtf16("\xC3\xA9\xE2\x82\xAC", 3, &result), u"\u00E9\u20AC");
    EXPECT_EQ(result, 0);
    // Both units would fit in a capacity of 2, but the terminator would not, and that alone makes
    // the call fail.
    ToUtf16("\xC3\xA9\xE2\x82\xAC", 2, &result);
    EXPECT_EQ(result, ERR_UNICODE_TRANSLATION);
    // A surrogate pair does not fit in the last free unit.
    ToUtf16("\xF0\x9F\x98\x80", 2, &result);
    EXPECT_EQ(result, ERR_UNICODE_TRANSLATION);

    EXPECT_EQ(ToUtf8(u"\u00E9\u20AC", 6, &result), "\xC3\xA9\xE2\x82\xAC");
    EXPECT_EQ(result, 0);
    ToUtf8(u"\u00E9\u20AC", 5, &result);
    EXPECT_EQ(result, ERR_UNICODE_TRANSLATION);
    ToUtf8(u"\u00E9", 2, &result);  // a two-byte sequence is never cut
    EXPECT_EQ(result, ERR_UNICODE_TRANSLATION);
}

TEST(UtfTest, NullArgumentsAndZeroCapacityFail) {
    char16_t wide[4];
    char narrow[4];
    EXPECT_EQ(Utf8ToUtf16(nullptr, wide, 4), ERR_UNICODE_TRANSLATION);
    EXPECT_EQ(Utf8ToUtf16("a", nullptr, 4), ERR_UNICODE_TRANSLATION);
    EXPECT_EQ(Utf8ToUtf16("a", wide, 0), ERR_UNICODE_TRANSLATION);
    EXPECT_EQ(Utf16ToUtf8(nullptr, narrow, 4), ERR_UNICODE_TRANSLATION);
    EXPECT_EQ(Utf16ToUtf8(u"a", narrow, 0), ERR_UNICODE_TRANSLATION);
    // -1 cannot be confused with a real length, since even empty text counts 1 for its terminator.
    EXPECT_EQ(Utf16ToUtf8Length(nullptr), -1);
    EXPECT_EQ(Utf8ToUtf16Length(nullptr), -1);
}

TEST(UtfTest, ZeroTerminatedSourcesStopAtTheTerminator) {
    char16_t wide[8];
    // No source size is passed, so the zero inside the literal ends the text and "cd" is not
    // converted. The assertion stops the test on failure, before the uninitialised buffer is read.
    ASSERT_EQ(Utf8ToUtf16("ab\0cd", wide, 8), 0);
    EXPECT_EQ(std::u16string(wide), u"ab");
    char narrow[8];
    ASSERT_EQ(Utf16ToUtf8(u"xy", narrow, 8), 0);
    EXPECT_STREQ(narrow, "xy");
}

}  // namespace
}  // namespace marlox
