/*
 * Decodes UTF-8 one code point at a time and judges names by the result. DecodeOne is the single
 * place that decides what is well-formed; CheckText and IsWellFormedUtf8 walk a text with it, and
 * CheckText also stops at control characters. EntryNameProblem puts its tests of form and
 * separators before that walk, while IsListableName relies on the walk alone. There is no shared
 * state.
 */
#include "base/fs/EntryNames.h"

#include <cstdint>

namespace marlox::fs {

namespace {

constexpr size_t kMaxNameBytes = 255;

// Decodes the UTF-8 sequence at text[at]: its code point and length, or false for an ill-formed
// sequence (the shortest form only, no surrogates, nothing above U+10FFFF).
bool DecodeOne(std::string_view text, size_t at, char32_t& code, size_t& length) {
    const auto lead = static_cast<unsigned char>(text[at]);
    char32_t minimum;
    if (lead < 0x80) {
        code = lead;
        length = 1;
        return true;
    }
    // For C3 A9 the lead leaves 3, and the loop below makes (3 << 6) | 0x29 = 0xE9.
    if (lead >= 0xC2 && lead <= 0xDF) {
        code = lead & 0x1Fu;
        length = 2;
        minimum = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        code = lead & 0x0Fu;
        length = 3;
        minimum = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        code = lead & 0x07u;
        length = 4;
        minimum = 0x10000;
    } else {
        return false;
    }
    // Callers keep at below text.size(), so the subtraction cannot wrap; a sequence cut off by the
    // end is refused before its missing bytes are read.
    if (text.size() - at < length)
        return false;
    for (size_t i = 1; i < length; ++i) {
        const auto next = static_cast<unsigned char>(text[at + i]);
        if ((next & 0xC0u) != 0x80u)
            return false;
        code = (code << 6) | (next & 0x3Fu);
    }
    // E0 80 AF decodes to 0x2F, below the minimum 0x800, and ED A0 80 to the surrogate 0xD800:
    // both are refused here, not by their lead bytes.
    return code >= minimum && code <= 0x10FFFF && !(code >= 0xD800 && code <= 0xDFFF);
}

bool IsControl(char32_t code) { return code < 0x20 || (code >= 0x7F && code <= 0x9F); }

enum TextFault : uint8_t { TEXT_OK = 0, TEXT_CONTROL, TEXT_ILL_FORMED };

TextFault CheckText(std::string_view text) {
    for (size_t at = 0; at < text.size();) {
        char32_t code;
        size_t length;
        if (!DecodeOne(text, at, code, length))
            return TEXT_ILL_FORMED;
        if (IsControl(code))
            return TEXT_CONTROL;
        at += length;
    }
    return TEXT_OK;
}

}  // namespace

bool IsWellFormedUtf8(std::string_view text) {
    for (size_t at = 0; at < text.size();) {
        char32_t code;
        size_t length;
        if (!DecodeOne(text, at, code, length))
            return false;
        at += length;
    }
    return true;
}

const char* EntryNameProblem(std::string_view name) {
    if (name.empty())
        return "The name is empty.";
    if (name == "." || name == "..")
        return "The names \".\" and \"..\" cannot be given to a file or a folder.";
    if (name.find('/') != std::string_view::npos)
        return "A name cannot hold \"/\".";
    if (name.find('\\') != std::string_view::npos)
        return "A name cannot hold \"\\\".";
    // Tested before CheckText, which would report a NUL as a control character.
    if (name.find('\0') != std::string_view::npos)
        return "A name cannot hold a NUL byte.";
    switch (CheckText(name)) {
        case TEXT_CONTROL:
            return "A name cannot hold a control character (such as a line break or a tab).";
        case TEXT_ILL_FORMED:
            return "A name must be UTF-8 text.";
        case TEXT_OK:
            break;
    }
    // Counted in bytes: 128 two-byte letters make 256 and are refused.
    if (name.size() > kMaxNameBytes)
        return "The name is longer than the file system allows (255 bytes).";
    return nullptr;
}

bool IsListableName(std::string_view name) { return CheckText(name) == TEXT_OK; }

}  // namespace marlox::fs
