#pragma once
// Byte ranges and validators of file answers: the "Range" header, the entity tag and the
// HTTP date of a file, and the tests of "If-None-Match", "If-Modified-Since" and "If-Range".
// Plain functions on texts and caller-owned buffers; no allocation, no I/O, no lock.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace marlox {

// An inclusive span of byte positions, first <= last < the file's size.
struct ByteRange {
    uint64_t first = 0;
    uint64_t last = 0;
    uint64_t Length() const { return last - first + 1; }
};

enum RangeAnswer : uint8_t {
    RANGE_WHOLE,          // no usable range: the whole file with 200
    RANGE_PARTIAL,        // one range: 206 with that range
    RANGE_UNSATISFIABLE,  // no range starts inside the file: 416
};

// Reads the value of a "Range" header for a file of size bytes. Only the "bytes" unit is
// understood; a value of another unit, or one that breaks the grammar anywhere (an empty
// range list, a range whose last position is before its first, a number that is not one), is
// ignored as a whole (RANGE_WHOLE), as a header this server does not understand. Of a valid
// list, the ranges that start inside the file count (a suffix range counts when the file is
// not empty): none gives RANGE_UNSATISFIABLE, exactly one gives RANGE_PARTIAL with that range
// cut to the file, two or more give RANGE_WHOLE. Numbers too large for 64 bits are taken as
// the largest value.
RangeAnswer ParseRange(std::string_view value, uint64_t size, ByteRange& range);

// The strong entity tag of a file, with its quotes, from its size, modification time and
// inode: '"' size '-' seconds.nanoseconds '-' inode '"' in lower-case hexadecimal. out must
// hold kEntityTagSize bytes; the length written is returned.
inline constexpr size_t kEntityTagSize = 64;
size_t FormatEntityTag(uint64_t size, int64_t seconds, int64_t nanoseconds, uint64_t inode, char* out);

// The IMF-fixdate of a time in seconds since the epoch, "Sun, 06 Nov 1994 08:49:37 GMT"
// (always kHttpDateLength bytes). out must hold kHttpDateLength bytes.
inline constexpr size_t kHttpDateLength = 29;
void FormatHttpDate(int64_t seconds, char* out);
// Reads an HTTP date in any of its three forms (IMF-fixdate, the obsolete RFC 850 form with a
// two-digit year, and the asctime form). False when the text is none of them.
bool ParseHttpDate(std::string_view text, int64_t& seconds);

// "If-None-Match": true when the value is "*" or a list holding an entity tag equal to tag by
// the weak comparison (a "W/" prefix on either side is ignored). A value that breaks the list
// grammar matches nothing.
bool EntityTagListMatches(std::string_view value, std::string_view tag);
// "If-Range": true when the value is an entity tag strongly equal to tag (a weak tag never is)
// or an HTTP date equal to the file's modification time in whole seconds.
bool IfRangeMatches(std::string_view value, std::string_view tag, int64_t modifiedSeconds);

}  // namespace marlox
