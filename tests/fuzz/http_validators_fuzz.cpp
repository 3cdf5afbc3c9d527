// libFuzzer target: the validators of file answers: the "Range" header, HTTP dates in their
// three forms, entity-tag lists ("If-None-Match") and "If-Range".
//
// Input: 16 bytes that give a file size, a modification time and an inode (each from 8, 4 and
// 4 bytes), then the header value.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "http/http_range.h"

namespace {

// A failed check names its line before the fuzzer keeps the input.
void Check(bool condition, unsigned line = __builtin_LINE()) {
    if (!condition) {
        std::fprintf(stderr, "check failed at line %u\n", line);
        std::abort();
    }
}

template <class T>
T Take(const uint8_t* data) {
    T value;
    std::memcpy(&value, data, sizeof value);
    return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace marlox;
    if (size < 16)
        return 0;
    // Sizes up to 2^40 keep the suffix and open ranges interesting.
    const uint64_t fileSize = Take<uint64_t>(data) & ((uint64_t{1} << 40) - 1);
    // Times from 1970 to about 2106: the range the formatted date can spell.
    const int64_t modified = Take<uint32_t>(data + 8);
    const uint64_t inode = Take<uint32_t>(data + 12);
    const std::string_view value(reinterpret_cast<const char*>(data) + 16, size - 16);

    ByteRange range;
    switch (ParseRange(value, fileSize, range)) {
        case RANGE_PARTIAL:
            Check(range.first <= range.last && range.last < fileSize);
            break;
        case RANGE_UNSATISFIABLE:
        case RANGE_WHOLE:
            break;
        default:
            Check(false);
    }

    // A date that parses formats to a text that parses to the same time.
    int64_t seconds = 0;
    if (ParseHttpDate(value, seconds) && seconds >= 0 && seconds < (int64_t{1} << 32)) {
        char text[kHttpDateLength];
        FormatHttpDate(seconds, text);
        int64_t again = -1;
        Check(ParseHttpDate(std::string_view(text, kHttpDateLength), again) && again == seconds);
    }
    // The file's own date and tag are what If-Range and If-None-Match match.
    char date[kHttpDateLength];
    FormatHttpDate(modified, date);
    const std::string_view dateText(date, kHttpDateLength);
    int64_t parsed = -1;
    Check(ParseHttpDate(dateText, parsed) && parsed == modified);
    char tag[kEntityTagSize];
    const size_t tagLength = FormatEntityTag(fileSize, modified, static_cast<int64_t>(inode % 1000000000), inode, tag);
    Check(tagLength > 2 && tagLength <= kEntityTagSize && tag[0] == '"' && tag[tagLength - 1] == '"');
    const std::string_view tagText(tag, tagLength);
    Check(IfRangeMatches(tagText, tagText, modified));
    Check(IfRangeMatches(dateText, tagText, modified));
    Check(!IfRangeMatches("W/" + std::string(tagText), tagText, modified));
    Check(EntityTagListMatches(tagText, tagText));
    Check(EntityTagListMatches("W/" + std::string(tagText), tagText));
    // The fuzzed value against the file's tag: any answer, no crash; and a list that matches
    // goes on matching with another tag in front.
    const bool listed = EntityTagListMatches(value, tagText);
    if (listed && value != "*" && !value.empty() && value.front() == '"')
        Check(EntityTagListMatches("\"other\", " + std::string(value), tagText));
    (void)IfRangeMatches(value, tagText, modified);
    return 0;
}
