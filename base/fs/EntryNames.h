#pragma once
// The names a client may give to a new file or folder, checked where a name enters the server
// (an upload's target, a new folder, the destination of a move or a copy, a rename), and the
// names a listing may show of what the disk already holds.
//
// A name that enters is one element: not empty, not "." or "..", no "/" and no "\\" (Windows
// clients and the browse page take it for a separator), no control character (U+0000 to U+001F,
// U+007F, and the C1 controls U+0080 to U+009F, which no XML 1.0 document can carry and which a
// terminal interprets), well-formed UTF-8 (no overlong form such as C0 AE for ".", no surrogate,
// nothing above U+10FFFF), and at most 255 bytes (the file systems' limit).
//
// A listing meets names made by other programs. One that cannot be written into an XML answer
// or a ZIP entry name as it is (a control character, ill-formed UTF-8) is left out of listings
// and archives, so that one such name never spoils the answer for the rest of the folder; a "\\"
// on the disk is a plain character there and is shown.
//
// Plain functions of their arguments; any thread.

#include <string_view>

namespace marlox::fs {

// Why a new name is refused (a sentence for the client), or nullptr when it may be given.
const char* EntryNameProblem(std::string_view name);

// Whether a name found on the disk may appear in a listing or an archive.
bool IsListableName(std::string_view name);

// Whether text is well-formed UTF-8.
bool IsWellFormedUtf8(std::string_view text);

}  // namespace marlox::fs
