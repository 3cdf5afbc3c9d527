/*
 * Converts between UTF-8 and UTF-16 strictly: one malformed sequence fails the whole conversion,
 * and nothing is replaced or skipped. Each direction has a length function and a converting
 * function that share a decoder, so both accept the same input. The length functions count the
 * terminator and return -1 on failure, so their result is exactly the capacity the converter
 * needs. A negative source length means the source ends at its first zero unit; with an explicit
 * length, zeros inside are converted like other characters.
 */
#include "messages/Utf.h"

#include <cstring>

#include "messages/ResultCodes.h"

namespace marlox {

namespace {

// Decodes one UTF-8 sequence at s (n bytes available); returns its length or 0 when invalid
// (overlong forms, surrogates and code points above U+10FFFF are invalid).
int DecodeUtf8(const unsigned char* s, int n, char32_t& cp) {
    unsigned char c = s[0];
    if (c < 0x80) {
        cp = c;
        return 1;
    }
    int length;
    // The smallest code point that needs this length; a smaller result is an overlong form, such
    // as C0 80, which decodes to 0.
    char32_t minimum;
    if ((c & 0xE0) == 0xC0) {
        length = 2;
        cp = c & 0x1F;
        minimum = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
        length = 3;
        cp = c & 0x0F;
        minimum = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
        length = 4;
        cp = c & 0x07;
        minimum = 0x10000;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the input is invalid, and this test keeps the loop below
    // from reading past n.
    if (n < length)
        return 0;
    for (int i = 1; i < length; ++i) {
        if ((s[i] & 0xC0) != 0x80)
            return 0;
        // Each continuation byte adds six bits: E2 82 AC starts with 2, becomes 0x82, then 0x20AC.
        cp = (cp << 6) | (s[i] & 0x3F);
    }
    if (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    return length;
}

// Decodes one UTF-16 code point; returns the units used or 0 when invalid (lone surrogate).
int DecodeUtf16(const char16_t* s, int n, char32_t& cp) {
    char16_t u = s[0];
    if (u < 0xD800 || u > 0xDFFF) {
        cp = u;
        return 1;
    }
    // A pair must start with a high surrogate (D800 to DBFF) and go on with a low one (DC00 to
    // DFFF); n is tested before s[1] is read.
    if (u >= 0xDC00 || n < 2 || s[1] < 0xDC00 || s[1] > 0xDFFF)
        return 0;
    // For D83D DE00 the high unit gives 0x3D << 10 = 0xF400 and the low one 0x200, which with
    // 0x10000 makes 0x1F600.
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
    int n = sourceLength < 0 ? static_cast<int>(std::strlen(source)) : sourceLength;
    const auto* s = reinterpret_cast<const unsigned char*>(source);
    int units = 0;
    for (int i = 0; i < n;) {
        char32_t cp;
        int used = DecodeUtf8(s + i, n - i, cp);
        if (used == 0)
            return -1;
        i += used;
        units += cp >= 0x10000 ? 2 : 1;
    }
    return units + 1;
}

// Returns 0, or ERR_UNICODE_TRANSLATION for bad arguments, invalid input or too little room. On a
// failure midway the destination holds the units converted so far without a terminator, so it must
// not be read as a string.
int Utf8ToUtf16(const char* source, char16_t* destination, int capacity, int sourceLength) {
    if (source == nullptr || destination == nullptr || capacity <= 0)
        return ERR_UNICODE_TRANSLATION;
    int n = sourceLength < 0 ? static_cast<int>(std::strlen(source)) : sourceLength;
    const auto* s = reinterpret_cast<const unsigned char*>(source);
    int out = 0;
    for (int i = 0; i < n;) {
        char32_t cp;
        int used = DecodeUtf8(s + i, n - i, cp);
        if (used == 0)
            return ERR_UNICODE_TRANSLATION;
        i += used;
        if (cp >= 0x10000) {
            // Both units and the terminator must fit, so a pair is never split: at out = 0 a
            // capacity of 3 is enough and 2 is not.
            if (out + 2 >= capacity)
                return ERR_UNICODE_TRANSLATION;
            // The reverse of DecodeUtf16: 0x1F600 leaves 0xF600, whose upper bits 0x3D give D83D
            // and lower ten bits 0x200 give DE00.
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
        int used = DecodeUtf16(source + i, n - i, cp);
        if (used == 0)
            return -1;
        i += used;
        // These size steps must match those in Utf16ToUtf8, or a buffer sized by this function
        // would not fit.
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
        int used = DecodeUtf16(source + i, n - i, cp);
        if (used == 0)
            return ERR_UNICODE_TRANSLATION;
        i += used;
        int length = cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
        // Using >= keeps one byte free for the terminator.
        if (out + length >= capacity)
            return ERR_UNICODE_TRANSLATION;
        if (length == 1) {
            destination[out++] = static_cast<char>(cp);
        } else {
            unsigned char lead = length == 2 ? 0xC0 : length == 3 ? 0xE0 : 0xF0;
            // The lead byte carries the length mark and the top bits, and the loop adds six bits
            // per byte: 0x20AC gives E2, then 82 and AC.
            destination[out++] = static_cast<char>(lead | (cp >> (6 * (length - 1))));
            for (int k = length - 2; k >= 0; --k)
                destination[out++] = static_cast<char>(0x80 | ((cp >> (6 * k)) & 0x3F));
        }
    }
    destination[out] = 0;
    return 0;
}

}  // namespace marlox
