/*
 * Turns names and text into XML bytes appended to a string the caller owns. Markup is pushed as it
 * is given, while text and attribute values go through one escaping routine, which copies
 * unchanged runs whole and breaks them only for a byte that needs replacing. That routine relies
 * on a strict UTF-8 decoder to tell a character to keep from bytes to replace. No record of open
 * tags is kept, so the order of calls alone decides whether the result is well-formed.
 */
#include "http/xml/XmlWriter.h"

#include <cstdint>

namespace marlox {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// Length of the valid UTF-8 sequence that starts at text[i] (0 when malformed, overlong, a
// surrogate or beyond U+10FFFF), and its code point.
size_t Utf8Sequence(std::string_view text, size_t i, uint32_t& code) {
    // Needs i < text.size(). The code is written even on some paths that return 0, so it means
    // something only after a nonzero length. For example E2 82 AC gives 0x02, then 0x82, then
    // 0x20AC, which is at least 0x800, so the length is 3.
    const auto lead = static_cast<unsigned char>(text[i]);
    size_t length = 0;
    uint32_t minimum = 0;
    if (lead < 0x80) {
        code = lead;
        return 1;
    }
    if ((lead & 0xE0) == 0xC0) {
        length = 2;
        code = lead & 0x1F;
        minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3;
        code = lead & 0x0F;
        minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4;
        code = lead & 0x07;
        minimum = 0x10000;
    } else {
        return 0;
    }
    // Must come before the loop, which reads up to text[i + length - 1].
    if (i + length > text.size()) {
        return 0;
    }
    for (size_t k = 1; k < length; ++k) {
        const auto next = static_cast<unsigned char>(text[i + k]);
        if ((next & 0xC0) != 0x80) {
            return 0;
        }
        code = (code << 6) | (next & 0x3F);
    }
    // Only the finished code point shows an overlong form: C0 AF decodes to 0x2F, below the
    // minimum 0x80 for two bytes.
    if (code < minimum || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
        return 0;
    }
    return length;
}

}  // namespace

// The text must not point into out, since an append may reallocate it. For "a<b", the run "a" and
// "&lt;" are appended at i = 1, plain moves to 2, and the final append adds "b".
void AppendXmlEscaped(std::string& out, std::string_view text) {
    size_t plain = 0;  // start of the run of bytes copied as they are
    size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        std::string_view replacement;
        size_t length = 1;
        switch (c) {
            case '&':
                replacement = "&amp;";
                break;
            case '<':
                replacement = "&lt;";
                break;
            case '>':
                replacement = "&gt;";
                break;
            case '"':
                replacement = "&quot;";
                break;
            case '\r':
                // A bare carriage return would reach the reader as a line feed.
                replacement = "&#13;";
                break;
            default: {
                // Where char is signed, bytes from 0x80 up would compare as negative without this
                // cast.
                const auto byte = static_cast<unsigned char>(c);
                if (byte >= 0x20 && byte < 0x80) {
                    ++i;
                    continue;
                }
                if (c == '\t' || c == '\n') {
                    ++i;
                    continue;
                }
                uint32_t code = 0;
                // Control bytes skip the decoder, which would accept them as valid one-byte
                // sequences.
                length = byte < 0x20 ? 0 : Utf8Sequence(text, i, code);
                if (length != 0 && code != 0xFFFE && code != 0xFFFF) {
                    i += length;
                    continue;
                }
                replacement = kReplacement;
                // A malformed sequence gives up one byte at a time, so a cut E2 82 becomes two
                // replacement characters and a valid character after it survives. U+FFFE keeps its
                // length of 3 and is replaced once.
                if (length == 0) {
                    length = 1;
                }
                break;
            }
        }
        out.append(text.substr(plain, i - plain));
        out.append(replacement);
        i += length;
        plain = i;
    }
    out.append(text.substr(plain));
}

// Must be the first thing written: XML allows nothing before the declaration.
void XmlWriter::Declaration() { out_.append("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"); }

void XmlWriter::Open(std::string_view name) {
    out_.push_back('<');
    out_.append(name);
}

// Belongs between Open and Close or CloseEmpty. The value is put in double quotes, so an
// apostrophe in it needs no escape.
void XmlWriter::Attribute(std::string_view name, std::string_view value) {
    out_.push_back(' ');
    out_.append(name);
    out_.append("=\"");
    AppendXmlEscaped(out_, value);
    out_.push_back('"');
}

void XmlWriter::Start(std::string_view name) {
    out_.push_back('<');
    out_.append(name);
    out_.push_back('>');
}

void XmlWriter::End(std::string_view name) {
    out_.append("</");
    out_.append(name);
    out_.push_back('>');
}

void XmlWriter::Empty(std::string_view name) {
    out_.push_back('<');
    out_.append(name);
    out_.append("/>");
}

// Empty text gives a start and an end tag, not the short form that Empty writes.
void XmlWriter::Element(std::string_view name, std::string_view text) {
    Start(name);
    AppendXmlEscaped(out_, text);
    End(name);
}

}  // namespace marlox
