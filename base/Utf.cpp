/*
 * Converts text between UTF-8 and UTF-16 one code point at a time. A decoder turns the next
 * sequence into a code point and reports how far to advance; the caller then either encodes that
 * code point or adds up its encoded size. Because the length functions and the converters share
 * the same decoders, they agree on ill-formed input too, so a length result is exactly the
 * smallest capacity with which the matching converter succeeds. Nothing is allocated and no state
 * is kept between calls.
 */
#include "base/Utf.h"

#include <cstring>

#include "base/ResultCodes.h"

namespace marlox {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one UTF-8 sequence at s (n > 0 bytes available) into cp and returns the bytes used.
// An ill-formed sequence decodes as U+FFFD and uses its longest well-formed prefix (at least
// one byte), so that each maximal ill-formed part becomes one U+FFFD: overlong forms, encoded
// surrogates, code points above U+10FFFF and truncated sequences are replaced.
int DecodeUtf8(const unsigned char* s, int n, char32_t& cp) {
    const unsigned char c = s[0];
    if (c < 0x80) {
        cp = c;
        return 1;
    }
    int length;
    // Four lead bytes narrow this range. After E0 a second byte below A0 would encode a value
    // under 0x800, and after F0 one below 90 a value under 0x10000, both overlong. After ED a byte
    // above 9F would give a surrogate, and after F4 one above 8F a value past U+10FFFF.
    unsigned char low = 0x80;  // range of the second byte
    unsigned char high = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        length = 2;
        cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        length = 3;
        cp = c & 0x0F;
        if (c == 0xE0)
            low = 0xA0;
        else if (c == 0xED)
            high = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        length = 4;
        cp = c & 0x07;
        if (c == 0xF0)
            low = 0x90;
        else if (c == 0xF4)
            high = 0x8F;
    } else {
        // Continuation bytes without a lead, C0 and C1 (only overlong forms) and F5 to FF end up
        // here.
        cp = kReplacement;
        return 1;
    }
    for (int i = 1; i < length; ++i) {
        const unsigned char lo = i == 1 ? low : 0x80;
        const unsigned char hi = i == 1 ? high : 0xBF;
        // The length test comes first so that no byte past n is read. The offending byte is not
        // consumed and starts the next sequence: E2 82 41 gives U+FFFD for two bytes, then the
        // letter A.
        if (i >= n || s[i] < lo || s[i] > hi) {
            cp = kReplacement;
            return i;
        }
        cp = (cp << 6) | (s[i] & 0x3F);
    }
    return length;
}

// Decodes one UTF-16 code point and returns the units used; a lone surrogate decodes as
// U+FFFD.
int DecodeUtf16(const char16_t* s, int n, char32_t& cp) {
    const char16_t u = s[0];
    if (u < 0xD800 || u > 0xDFFF) {
        cp = u;
        return 1;
    }
    // Only the lone surrogate is consumed, so the unit after it is decoded by itself.
    if (u >= 0xDC00 || n < 2 || s[1] < 0xDC00 || s[1] > 0xDFFF) {
        cp = kReplacement;
        return 1;
    }
    // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = U+1F600.
    cp = 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (s[1] - 0xDC00);
    return 2;
}

int Utf16Length(const char16_t* s) {
    int n = 0;
    while (s[n] != 0)
        ++n;
    return n;
}

}  // namespace

int Utf8ToUtf16Length(const char* source, int sourceLength) {
    if (source == nullptr)
        return -1;
    // A negative length means zero-terminated; with an explicit length, embedded zero bytes are
    // converted like other characters.
    int n = sourceLength < 0 ? static_cast<int>(std::strlen(source)) : sourceLength;
    const auto* s = reinterpret_cast<const unsigned char*>(source);
    int units = 0;
    for (int i = 0; i < n;) {
        // ASCII, the whole of most paths, is one unit a byte.
        if (s[i] < 0x80) {
            ++units;
            ++i;
            continue;
        }
        char32_t cp;
        i += DecodeUtf8(s + i, n - i, cp);
        units += cp >= 0x10000 ? 2 : 1;
    }
    return units + 1;
}

int Utf8ToUtf16(const char* source, char16_t* destination, int capacity, int sourceLength) {
    if (source == nullptr || destination == nullptr || capacity <= 0)
        return ERR_UNICODE_TRANSLATION;
    int n = sourceLength < 0 ? static_cast<int>(std::strlen(source)) : sourceLength;
    const auto* s = reinterpret_cast<const unsigned char*>(source);
    int out = 0;
    for (int i = 0; i < n;) {
        char32_t cp;
        i += DecodeUtf8(s + i, n - i, cp);
        if (cp >= 0x10000) {
            // Leaves room for the terminator: a single pair needs capacity 3. On this failure the
            // destination keeps the units written so far, without a terminator.
            if (out + 2 >= capacity)
                return ERR_UNICODE_TRANSLATION;
            cp -= 0x10000;
            destination[out++] = static_cast<char16_t>(0xD800 + (cp >> 10));
            destination[out++] = static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
        } else {
            if (out + 1 >= capacity)
                return ERR_UNICODE_TRANSLATION;
            destination[out++] = static_cast<char16_t>(cp);
        }
    }
    destination[out] = 0;
    return 0;
}

int Utf16ToUtf8Length(const char16_t* source, int sourceLength) {
    if (source == nullptr)
        return -1;
    int n = sourceLength < 0 ? Utf16Length(source) : sourceLength;
    int bytes = 0;
    for (int i = 0; i < n;) {
        char32_t cp;
        i += DecodeUtf16(source + i, n - i, cp);
        bytes += cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
    }
    return bytes + 1;
}

int Utf16ToUtf8(const char16_t* source, char* destination, int capacity, int sourceLength) {
    if (source == nullptr || destination == nullptr || capacity <= 0)
        return ERR_UNICODE_TRANSLATION;
    int n = sourceLength < 0 ? Utf16Length(source) : sourceLength;
    int out = 0;
    for (int i = 0; i < n;) {
        char32_t cp;
        i += DecodeUtf16(source + i, n - i, cp);
        int length = cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
        if (out + length >= capacity)
            return ERR_UNICODE_TRANSLATION;
        if (length == 1) {
            destination[out++] = static_cast<char>(cp);
        } else {
            // The lead byte carries the top bits and each later byte six more: U+20AC becomes E2
            // 82 AC.
            unsigned char lead = length == 2 ? 0xC0 : length == 3 ? 0xE0 : 0xF0;
            destination[out++] = static_cast<char>(lead | (cp >> (6 * (length - 1))));
            for (int k = length - 2; k >= 0; --k)
                destination[out++] = static_cast<char>(0x80 | ((cp >> (6 * k)) & 0x3F));
        }
    }
    destination[out] = 0;
    return 0;
}

}  // namespace marlox
