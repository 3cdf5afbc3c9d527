/*
 * Turns request header text into decisions about a file answer, and file facts into the validators
 * sent with it. ParseRange picks the one byte range that can be served or says to send the whole
 * file. FormatEntityTag and FormatHttpDate write a file's tag and date, and EntityTagListMatches
 * and IfRangeMatches later compare what a client sends back with the current ones. Both date
 * directions rest on the same pair of calendar conversions. The functions share nothing but
 * constants, so they may run on several threads at once; results go to the caller's references or
 * buffers.
 */
#include "http/http_range.h"

#include <charconv>
#include <cstring>

namespace marlox {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view TrimBlanks(std::string_view text) {
    while (!text.empty() && IsBlank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && IsBlank(text.back()))
        text.remove_suffix(1);
    return text;
}

// Folds only A to Z, so the result does not depend on the locale; bytes outside ASCII must be
// identical.
bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] + 32) : a[i];
        char y = b[i] >= 'A' && b[i] <= 'Z' ? static_cast<char>(b[i] + 32) : b[i];
        if (x != y)
            return false;
    }
    return true;
}

// All of text as a decimal number; saturates at the largest value. False when text is empty
// or holds anything but digits.
bool ReadNumber(std::string_view text, uint64_t& value) {
    if (text.empty())
        return false;
    value = 0;
    for (char c : text) {
        if (!IsDigit(c))
            return false;
        const auto digit = static_cast<uint64_t>(c - '0');
        // The test runs before the multiplication, so nothing wraps. With value
        // 1844674407370955161, digit 5 gives exactly UINT64_MAX, while digit 6 saturates. Once
        // saturated the value stays there, and later characters are still checked to be digits.
        value = value > (UINT64_MAX - digit) / 10 ? UINT64_MAX : value * 10 + digit;
    }
    return true;
}

// Days since 1970-01-01 of a date of the proleptic Gregorian calendar, and back.
int64_t DaysFromCivil(int64_t year, unsigned month, unsigned day) {
    // Years are counted from March, so January and February belong to the year before and the leap
    // day comes last, where it shifts no other month.
    year -= month <= 2 ? 1 : 0;
    // Rounds down for negative years too, which keeps yearOfEra within 0 to 399. An era is 400
    // years, always 146097 days.
    const int64_t era = (year >= 0 ? year : year - 399) / 400;
    const auto yearOfEra = static_cast<unsigned>(year - era * 400);
    // March counts as month 0. Five months from March have 153 days, and the integer division
    // spreads the 30s and 31s correctly: 6 November is month 8, (153 * 8 + 2) / 5 = 245, plus 6 -
    // 1 gives day 250.
    const unsigned dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const unsigned dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    // 719468 is the distance from 1 March of year 0 to 1970-01-01: that date gives era 4 and
    // dayOfEra 135080, and 4 * 146097 + 135080 - 719468 = 0.
    return era * 146097 + static_cast<int64_t>(dayOfEra) - 719468;
}

void CivilFromDays(int64_t days, int64_t& year, unsigned& month, unsigned& day) {
    days += 719468;
    const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const auto dayOfEra = static_cast<unsigned>(days - era * 146097);
    // Takes the leap days out before dividing by 365. The last term matters only on the final day
    // of an era, 29 February, which would otherwise count as year 400.
    const unsigned yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const unsigned dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const unsigned mp = (5 * dayOfYear + 2) / 153;
    day = dayOfYear - (153 * mp + 2) / 5 + 1;
    month = mp < 10 ? mp + 3 : mp - 9;
    // Undoes the March-based count: January and February belong to the next calendar year.
    year = static_cast<int64_t>(yearOfEra) + era * 400 + (month <= 2 ? 1 : 0);
}

constexpr const char kDayNames[7][4] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kLongDayNames[7] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
constexpr const char kMonthNames[12][4] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// A small reader over a date text: every step answers false when the text does not follow.
struct DateReader {
    std::string_view text;

    // Consumes the text only on a match, so Month and DayName can try one name after another at
    // the same position. Case matters.
    bool Literal(std::string_view expected) {
        if (text.substr(0, expected.size()) != expected)
            return false;
        text.remove_prefix(expected.size());
        return true;
    }
    // Takes exactly count digits. On failure the text is not advanced, but value may hold a
    // partial number.
    bool Digits(size_t count, unsigned& value) {
        if (text.size() < count)
            return false;
        value = 0;
        for (size_t i = 0; i < count; ++i) {
            if (!IsDigit(text[i]))
                return false;
            value = value * 10 + static_cast<unsigned>(text[i] - '0');
        }
        text.remove_prefix(count);
        return true;
    }
    bool Month(unsigned& month) {
        for (unsigned i = 0; i < 12; ++i) {
            if (Literal(kMonthNames[i])) {
                month = i + 1;
                return true;
            }
        }
        return false;
    }
    bool DayName(bool longForm) {
        for (int i = 0; i < 7; ++i) {
            if (Literal(longForm ? std::string_view(kLongDayNames[i]) : std::string_view(kDayNames[i])))
                return true;
        }
        return false;
    }
    bool Time(unsigned& hour, unsigned& minute, unsigned& second) {
        return Digits(2, hour) && Literal(":") && Digits(2, minute) && Literal(":") && Digits(2, second);
    }
};

bool ToSeconds(int64_t year, unsigned month, unsigned day, unsigned hour, unsigned minute, unsigned second,
               int64_t& seconds) {
    static constexpr unsigned kMonthDays[12] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // Second 60 is accepted for a leap second and counts as the first second of the next minute.
    if (month < 1 || month > 12 || day < 1 || day > kMonthDays[month - 1] || hour > 23 || minute > 59 || second > 60)
        return false;
    seconds = DaysFromCivil(year, month, day) * 86400 + int64_t{hour} * 3600 + int64_t{minute} * 60 + second;
    return true;
}

// Splits the next element of a comma-separated list off text (blanks around it removed).
// Empty elements are returned as such; the caller skips them.
std::string_view NextElement(std::string_view& text) {
    const size_t comma = text.find(',');
    std::string_view element = text.substr(0, comma);
    // Each call removes at least the comma or all the text, so a caller looping until text is
    // empty comes to an end.
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    return TrimBlanks(element);
}

// An entity tag: optional "W/", then a quoted string without quotes inside. opaque is the
// tag with its quotes, without the weak prefix.
bool ReadEntityTag(std::string_view text, bool& weak, std::string_view& opaque) {
    weak = text.size() >= 2 && text[0] == 'W' && text[1] == '/';
    if (weak)
        text.remove_prefix(2);
    if (text.size() < 2 || text.front() != '"' || text.back() != '"')
        return false;
    if (text.substr(1, text.size() - 2).find('"') != std::string_view::npos)
        return false;
    opaque = text;
    return true;
}

}  // namespace

// Writes range only for RANGE_PARTIAL. A malformed piece anywhere makes the answer RANGE_WHOLE,
// even after valid ones, because a header that can't be understood is ignored rather than refused.
RangeAnswer ParseRange(std::string_view value, uint64_t size, ByteRange& range) {
    const size_t equals = value.find('=');
    if (equals == std::string_view::npos || !EqualsIgnoringCase(value.substr(0, equals), "bytes"))
        return RANGE_WHOLE;
    std::string_view list = value.substr(equals + 1);
    int pieces = 0;
    int satisfiable = 0;
    ByteRange found;
    while (!list.empty()) {
        const std::string_view piece = NextElement(list);
        if (piece.empty())
            continue;
        ++pieces;
        const size_t dash = piece.find('-');
        if (dash == std::string_view::npos)
            return RANGE_WHOLE;
        uint64_t first = 0;
        uint64_t last = 0;
        ByteRange candidate;
        bool inside;
        if (dash == 0) {  // suffix: the last n bytes
            if (!ReadNumber(piece.substr(1), last))
                return RANGE_WHOLE;
            // With size 1000, "-500" gives bytes 500 to 999 and "-5000" gives the whole 0 to 999.
            // "-0", or any suffix of an empty file, selects nothing.
            inside = last > 0 && size > 0;
            if (inside) {
                candidate.first = last >= size ? 0 : size - last;
                candidate.last = size - 1;
            }
        } else {
            if (!ReadNumber(piece.substr(0, dash), first))
                return RANGE_WHOLE;
            const std::string_view end = piece.substr(dash + 1);
            if (end.empty()) {
                // An open end is the largest number, which the clamp below turns into the last
                // byte of the file.
                last = UINT64_MAX;
            } else if (!ReadNumber(end, last) || last < first) {
                return RANGE_WHOLE;
            }
            // first < size also implies size > 0, so size - 1 can't wrap. With size 1000,
            // "900-1999" becomes 900 to 999 and "1000-" lies outside.
            inside = first < size;
            if (inside) {
                candidate.first = first;
                candidate.last = last >= size ? size - 1 : last;
            }
        }
        if (inside) {
            ++satisfiable;
            found = candidate;
        }
    }
    if (pieces == 0)
        return RANGE_WHOLE;
    // Pieces outside the file don't spoil a good one: for size 1000, "2000-,0-9" is answered with
    // bytes 0 to 9, and "2000-" alone is unsatisfiable.
    if (satisfiable == 0)
        return RANGE_UNSATISFIABLE;
    if (satisfiable > 1)
        return RANGE_WHOLE;
    range = found;
    return RANGE_PARTIAL;
}

// out must have room for kEntityTagSize bytes; the text is not terminated and its length is
// returned. Size 4096, 1 second, 0 nanoseconds and inode 255 give "1000-1.0-ff" with its quotes.
// There is no weak prefix, as IfRangeMatches needs a strong tag.
size_t FormatEntityTag(uint64_t size, int64_t seconds, int64_t nanoseconds, uint64_t inode, char* out) {
    char* p = out;
    char* const end = out + kEntityTagSize;
    *p++ = '"';
    p = std::to_chars(p, end, size, 16).ptr;
    *p++ = '-';
    p = std::to_chars(p, end, static_cast<uint64_t>(seconds), 16).ptr;
    *p++ = '.';
    p = std::to_chars(p, end, static_cast<uint64_t>(nanoseconds), 16).ptr;
    *p++ = '-';
    p = std::to_chars(p, end, inode, 16).ptr;
    *p++ = '"';
    return static_cast<size_t>(p - out);
}

void FormatHttpDate(int64_t seconds, char* out) {
    int64_t days = seconds / 86400;
    int64_t rest = seconds % 86400;
    // Division truncates toward zero, so times before 1970 need a borrowed day: -1 becomes day -1
    // with 86399 seconds left, 23:59:59 on 31 December 1969.
    if (rest < 0) {
        rest += 86400;
        days -= 1;
    }
    int64_t year;
    unsigned month;
    unsigned day;
    CivilFromDays(days, year, month, day);
    // Four-digit years only: a time outside years 0 to 9999 is shown at the nearest end.
    if (year < 0)
        year = 0;
    if (year > 9999)
        year = 9999;
    // The added 7 keeps the remainder positive for days before 1970. Day 9075, 6 November 1994,
    // gives (3 + 7 + 4) % 7 = 0, a Sunday.
    const auto weekday = static_cast<size_t>(((days % 7) + 7 + 4) % 7);  // 1970-01-01 was a Thursday
    const auto hms = static_cast<unsigned>(rest);
    auto two = [](char* at, unsigned value) {
        at[0] = static_cast<char>('0' + value / 10);
        at[1] = static_cast<char>('0' + value % 10);
    };
    std::memcpy(out, kDayNames[weekday], 3);
    // out is a field of kHttpDateLength bytes, never terminated: the copies below end no string.
    std::memcpy(out + 3, ", ", 2);  // NOLINT(bugprone-not-null-terminated-result): see above
    two(out + 5, day);
    out[7] = ' ';
    std::memcpy(out + 8, kMonthNames[month - 1], 3);
    out[11] = ' ';
    two(out + 12, static_cast<unsigned>(year / 100));
    two(out + 14, static_cast<unsigned>(year % 100));
    out[16] = ' ';
    two(out + 17, hms / 3600);
    out[19] = ':';
    two(out + 20, hms / 60 % 60);
    out[22] = ':';
    two(out + 23, hms % 60);
    std::memcpy(out + 25, " GMT", 4);  // NOLINT(bugprone-not-null-terminated-result): see above
}

// Each format starts again with a fresh reader over the whole text; numbers left by a failed
// attempt are overwritten before use. The day name must be a known one but is not compared with
// the date. seconds is set only on success.
bool ParseHttpDate(std::string_view text, int64_t& seconds) {
    unsigned day = 0, month = 0, year = 0, hour = 0, minute = 0, second = 0;
    // IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT"
    DateReader fixed{text};
    if (fixed.DayName(false) && fixed.Literal(", ") && fixed.Digits(2, day) && fixed.Literal(" ") &&
        fixed.Month(month) && fixed.Literal(" ") && fixed.Digits(4, year) && fixed.Literal(" ") &&
        fixed.Time(hour, minute, second) && fixed.Literal(" GMT") && fixed.text.empty())
        return ToSeconds(year, month, day, hour, minute, second, seconds);
    // RFC 850: "Sunday, 06-Nov-94 08:49:37 GMT"; a two-digit year below 70 is in this century.
    DateReader old{text};
    if (old.DayName(true) && old.Literal(", ") && old.Digits(2, day) && old.Literal("-") && old.Month(month) &&
        old.Literal("-") && old.Digits(2, year) && old.Literal(" ") && old.Time(hour, minute, second) &&
        old.Literal(" GMT") && old.text.empty())
        return ToSeconds(year < 70 ? 2000 + year : 1900 + year, month, day, hour, minute, second, seconds);
    // asctime: "Sun Nov  6 08:49:37 1994"
    DateReader ascii{text};
    if (ascii.DayName(false) && ascii.Literal(" ") && ascii.Month(month) && ascii.Literal(" ")) {
        // The first blank was consumed above, so a second one means a day padded to two columns,
        // with a single digit left to read.
        bool dayRead = ascii.Literal(" ") ? ascii.Digits(1, day) : ascii.Digits(2, day);
        if (dayRead && ascii.Literal(" ") && ascii.Time(hour, minute, second) && ascii.Literal(" ") &&
            ascii.Digits(4, year) && ascii.text.empty())
            return ToSeconds(year, month, day, hour, minute, second, seconds);
    }
    return false;
}

// Weak comparison: the "W/" prefix is ignored on both sides, so W/"a" matches "a". An element that
// is no entity tag ends the search without a match.
bool EntityTagListMatches(std::string_view value, std::string_view tag) {
    value = TrimBlanks(value);
    if (value == "*")
        return true;
    bool tagWeak;
    std::string_view tagOpaque;
    if (!ReadEntityTag(tag, tagWeak, tagOpaque))
        return false;
    while (!value.empty()) {
        const std::string_view element = NextElement(value);
        if (element.empty())
            continue;
        bool weak;
        std::string_view opaque;
        if (!ReadEntityTag(element, weak, opaque))
            return false;
        if (opaque == tagOpaque)
            return true;
    }
    return false;
}

// Stricter than EntityTagListMatches, because the client will join the bytes to a part it already
// holds: a weak tag never matches, and a date must equal the modification time to the second, not
// merely be later.
bool IfRangeMatches(std::string_view value, std::string_view tag, int64_t modifiedSeconds) {
    value = TrimBlanks(value);
    if (!value.empty() && (value.front() == '"' || value.substr(0, 2) == "W/")) {
        bool weak;
        std::string_view opaque;
        return ReadEntityTag(value, weak, opaque) && !weak && opaque == tag;
    }
    int64_t date;
    return ParseHttpDate(value, date) && date == modifiedSeconds;
}

}  // namespace marlox
