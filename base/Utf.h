#pragma once
// UTF-8 / UTF-16 conversions. The kernel takes UTF-8 bytes; these are used where the program
// counts UTF-16 units (name limits). Ill-formed input (invalid UTF-8, a lone surrogate) becomes
// U+FFFD, one for each maximal ill-formed part, and is not a failure; a destination that is too
// small, or a null argument, is.

#include <cstddef>

namespace marlox {

// capacity in UTF-16 units including the terminator; sourceLength in bytes or -1 for a
// zero-terminated source. Returns 0 or ERR_UNICODE_TRANSLATION (also when too small).
int Utf8ToUtf16(const char* source, char16_t* destination, int capacity, int sourceLength = -1);
// capacity in bytes including the terminator; sourceLength in units or -1.
int Utf16ToUtf8(const char16_t* source, char* destination, int capacity, int sourceLength = -1);
// Bytes needed including the terminator, or -1 for a null source.
int Utf16ToUtf8Length(const char16_t* source, int sourceLength = -1);
// UTF-16 units needed including the terminator, or -1 for a null source.
int Utf8ToUtf16Length(const char* source, int sourceLength = -1);

}  // namespace marlox
