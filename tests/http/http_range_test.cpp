/*
 * Checks byte-range parsing, entity tags, HTTP dates and the comparisons behind conditional
 * requests by feeding literal inputs and comparing exact results. Most tests walk a table of
 * inputs and expected outputs and print the failing input. The formatting functions write into a
 * caller's buffer sized by a constant, and the tests build strings from it with an explicit
 * length, not counting on a terminator. The tests share no state.
 */
#include "http/http_range.h"

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

namespace marlox {
namespace {

// One Range header with the file size and the expected result. Both positions are inclusive, and
// the rows put zeros there when the answer carries no range, since those positions are not
// compared.
struct RangeCase {
    const char* value;
    uint64_t size;
    RangeAnswer answer;
    uint64_t first;  // for RANGE_PARTIAL
    uint64_t last;
};

TEST(ParseRange, Cases) {
    // With this size the last byte sits at UINT64_MAX - 1, so a start too large for 64 bits must
    // stay unsatisfiable and must neither wrap around nor be cut down to a position inside the
    // file.
    const uint64_t kMax = UINT64_MAX;
    const std::vector<RangeCase> cases = {
        // one range
        {"bytes=0-0", 100, RANGE_PARTIAL, 0, 0},
        {"bytes=99-99", 100, RANGE_PARTIAL, 99, 99},
        {"bytes=10-19", 100, RANGE_PARTIAL, 10, 19},
        {"bytes=10-", 100, RANGE_PARTIAL, 10, 99},
        {"bytes=90-500", 100, RANGE_PARTIAL, 90, 99},
        {"bytes=-1", 100, RANGE_PARTIAL, 99, 99},
        {"bytes=-30", 100, RANGE_PARTIAL, 70, 99},
        {"bytes=-500", 100, RANGE_PARTIAL, 0, 99},
        {"BYTES=1-2", 100, RANGE_PARTIAL, 1, 2},
        {"bytes= 3-4 ", 100, RANGE_PARTIAL, 3, 4},
        {"bytes=0-99999999999999999999999", 100, RANGE_PARTIAL, 0, 99},
        {"bytes=4294967290-4294967305", 6442450944, RANGE_PARTIAL, 4294967290, 4294967305},
        {"bytes=-99999999999999999999999", 7, RANGE_PARTIAL, 0, 6},
        // empty list elements are allowed around a range
        {"bytes=,5-6,", 100, RANGE_PARTIAL, 5, 6},
        // several ranges: the whole file, unless only one of them is inside it
        {"bytes=0-1,5-6", 100, RANGE_WHOLE, 0, 0},
        {"bytes=0-1, 0-1", 100, RANGE_WHOLE, 0, 0},
        {"bytes=0-1,500-600", 100, RANGE_PARTIAL, 0, 1},
        {"bytes=500-600,-3", 100, RANGE_PARTIAL, 97, 99},
        // nothing inside the file
        {"bytes=100-", 100, RANGE_UNSATISFIABLE, 0, 0},
        {"bytes=100-200", 100, RANGE_UNSATISFIABLE, 0, 0},
        {"bytes=200-300,150-", 100, RANGE_UNSATISFIABLE, 0, 0},
        {"bytes=-0", 100, RANGE_UNSATISFIABLE, 0, 0},
        {"bytes=0-0", 0, RANGE_UNSATISFIABLE, 0, 0},
        {"bytes=-5", 0, RANGE_UNSATISFIABLE, 0, 0},
        {"bytes=99999999999999999999999-", kMax, RANGE_UNSATISFIABLE, 0, 0},
        // not understood: ignored as a whole
        {"", 100, RANGE_WHOLE, 0, 0},
        {"bytes=", 100, RANGE_WHOLE, 0, 0},
        {"bytes=,", 100, RANGE_WHOLE, 0, 0},
        {"bytes=5", 100, RANGE_WHOLE, 0, 0},
        {"bytes=-", 100, RANGE_WHOLE, 0, 0},
        {"bytes=5-4", 100, RANGE_WHOLE, 0, 0},
        {"bytes=a-4", 100, RANGE_WHOLE, 0, 0},
        {"bytes=1-2x", 100, RANGE_WHOLE, 0, 0},
        {"bytes=+1-2", 100, RANGE_WHOLE, 0, 0},
        {"bytes=1 -2", 100, RANGE_WHOLE, 0, 0},
        {"bytes=0-1,5-4", 100, RANGE_WHOLE, 0, 0},
        {"bytes=0-1,x", 100, RANGE_WHOLE, 0, 0},
        {"bytes 0-1", 100, RANGE_WHOLE, 0, 0},
        {"items=0-1", 100, RANGE_WHOLE, 0, 0},
        {"bytesx=0-1", 100, RANGE_WHOLE, 0, 0},
    };
    for (const RangeCase& c : cases) {
        // These start values match no row, so a partial answer that leaves the range unwritten
        // fails the comparison below.
        ByteRange range{12345, 67890};
        const RangeAnswer answer = ParseRange(c.value, c.size, range);
        EXPECT_EQ(answer, c.answer) << c.value;
        if (c.answer == RANGE_PARTIAL && answer == c.answer) {
            EXPECT_EQ(range.first, c.first) << c.value;
            EXPECT_EQ(range.last, c.last) << c.value;
            // Both ends count: 10-19 is 19 - 10 + 1 = 10 bytes.
            EXPECT_EQ(range.Length(), c.last - c.first + 1) << c.value;
        }
    }
}

TEST(EntityTag, FromSizeTimeAndInode) {
    char tag[kEntityTagSize];
    // The parts are lower-case hexadecimal without padding: 1024 gives 400, 1700000000 gives
    // 6553f100 and 123456789 gives 75bcd15. The quotes belong to the tag and count in the returned
    // length.
    const size_t length = FormatEntityTag(1024, 1700000000, 123456789, 0x1234abcd, tag);
    EXPECT_EQ(std::string(tag, length), "\"400-6553f100.75bcd15-1234abcd\"");
    // The longest tag fits.
    const size_t longest = FormatEntityTag(UINT64_MAX, INT64_MAX, 999999999, UINT64_MAX, tag);
    // The widest values need 16 digits each for size, seconds and inode and 8 for the nanoseconds,
    // with three separators and two quotes: 61 characters.
    EXPECT_LE(longest, kEntityTagSize);
    EXPECT_EQ(tag[0], '"');
    EXPECT_EQ(tag[longest - 1], '"');
    // Any change of the three gives another tag.
    char other[kEntityTagSize];
    for (auto [size, seconds, nanos, inode] :
         {std::tuple<uint64_t, int64_t, int64_t, uint64_t>{1025, 1700000000, 123456789, 0x1234abcd},
          {1024, 1700000001, 123456789, 0x1234abcd},
          {1024, 1700000000, 123456788, 0x1234abcd},
          {1024, 1700000000, 123456789, 0x1234abce}}) {
        const size_t n = FormatEntityTag(size, seconds, nanos, inode, other);
        EXPECT_NE(std::string(other, n), std::string(tag, length));
    }
}

TEST(HttpDate, FormatsImfFixdate) {
    // The rows include a leap day in a year divisible by 400 and -1, one second before the epoch,
    // which has to round down to the previous day and not toward zero.
    const std::vector<std::pair<int64_t, std::string>> cases = {
        {0, "Thu, 01 Jan 1970 00:00:00 GMT"},         {784111777, "Sun, 06 Nov 1994 08:49:37 GMT"},
        {951782400, "Tue, 29 Feb 2000 00:00:00 GMT"}, {4102444799, "Thu, 31 Dec 2099 23:59:59 GMT"},
        {-1, "Wed, 31 Dec 1969 23:59:59 GMT"},
    };
    for (const auto& [seconds, text] : cases) {
        char out[kHttpDateLength];
        FormatHttpDate(seconds, out);
        EXPECT_EQ(std::string(out, kHttpDateLength), text) << seconds;
        int64_t back = 0;
        EXPECT_TRUE(ParseHttpDate(text, back)) << text;
        EXPECT_EQ(back, seconds) << text;
    }
}

TEST(HttpDate, ReadsTheThreeFormsAndRefusesOthers) {
    // Two-digit years must land in the right century: 94 is read as 1994 and 00 as 2000. The third
    // form pads a one-digit day with a space, hence the two spaces before the 6.
    const std::vector<std::pair<std::string, int64_t>> good = {
        {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},   {"Sunday, 06-Nov-94 08:49:37 GMT", 784111777},
        {"Sun Nov  6 08:49:37 1994", 784111777},        {"Tue, 29 Feb 2000 00:00:00 GMT", 951782400},
        {"Tuesday, 29-Feb-00 00:00:00 GMT", 951782400},
    };
    for (const auto& [text, seconds] : good) {
        int64_t value = 0;
        EXPECT_TRUE(ParseHttpDate(text, value)) << text;
        EXPECT_EQ(value, seconds) << text;
    }
    // The near misses break one detail of a valid form, such as a missing or different zone, a day
    // without its padding, a trailing space, day 32 or hour 24.
    for (const char* bad :
         {"", "Sun, 06 Nov 1994 08:49:37", "Sun, 06 Nov 1994 08:49:37 UTC", "Sun, 6 Nov 1994 08:49:37 GMT",
          "Sun, 06 Nov 1994 08:49:37 GMT ", "Sun, 32 Nov 1994 08:49:37 GMT", "Sun, 06 Foo 1994 08:49:37 GMT",
          "Sun, 06 Nov 1994 24:00:00 GMT", "Sun Nov 6 08:49:37 1994", "784111777", "\"abc\""}) {
        int64_t value = 0;
        EXPECT_FALSE(ParseHttpDate(bad, value)) << bad;
    }
}

TEST(EntityTagList, WeakComparison) {
    const std::string tag = "\"400-1-2\"";
    // The W/ prefix is ignored here but must be upper case, a lone star matches whatever the tag
    // is, and a member counts only with both of its quotes.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"\"400-1-2\"", true},
        {"W/\"400-1-2\"", true},
        {"*", true},
        {" * ", true},
        {"\"x\", \"400-1-2\"", true},
        {"\"x\",W/\"400-1-2\" , \"y\"", true},
        {"\"400-1-3\"", false},
        {"400-1-2", false},
        {"\"x\", 400-1-2", false},
        {"\"400-1-2", false},
        {"", false},
        {"w/\"400-1-2\"", false},
    };
    for (const auto& [value, matches] : cases)
        EXPECT_EQ(EntityTagListMatches(value, tag), matches) << value;
}

TEST(IfRange, StrongTagOrExactDate) {
    const std::string tag = "\"400-1-2\"";
    const int64_t modified = 784111777;
    // A date has to equal the modification time to the second: 08:49:37 is 784111777, and one
    // second later or earlier both refuse the range.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"\"400-1-2\"", true},
        {" \"400-1-2\" ", true},
        {"W/\"400-1-2\"", false},  // a weak tag never allows a range
        {"\"400-1-3\"", false},
        {"Sun, 06 Nov 1994 08:49:37 GMT", true},
        {"Sun, 06 Nov 1994 08:49:38 GMT", false},
        {"Sun, 06 Nov 1994 08:49:36 GMT", false},
        {"yesterday", false},
        {"", false},
    };
    for (const auto& [value, matches] : cases)
        EXPECT_EQ(IfRangeMatches(value, tag, modified), matches) << value;
}

}  // namespace
}  // namespace marlox
