#pragma once
// XmlWriter: appends XML to a caller's string, escaping text and attribute values. It keeps no
// tree and allocates nothing beyond the string it appends to, so a long answer (a multistatus of
// thousands of entries) is written piece by piece into a buffer the caller drains and reuses.
//
// The writer never checks that elements nest: the caller writes an end for every start. Names
// are written as given (a prefix the caller declared, "D:response"); text and attribute values
// are escaped. Bytes that XML 1.0 cannot carry at all (C0 controls but tab, line feed and
// carriage return; U+FFFE, U+FFFF; malformed UTF-8) are replaced by U+FFFD so that the
// document stays well-formed whatever a file's name holds.
//
// Threads: none of its own; one writer per caller.

#include <string>
#include <string_view>

namespace marlox {

// Appends text escaped for element content or a double-quoted attribute value (&, <, >, ").
void AppendXmlEscaped(std::string& out, std::string_view text);

class XmlWriter {
public:
    explicit XmlWriter(std::string& out) : out_(out) {}

    // <?xml version="1.0" encoding="utf-8"?> and a line feed.
    void Declaration();
    // "<name" (attributes may follow, then Close or CloseEmpty).
    void Open(std::string_view name);
    // ' name="value"', the value escaped.
    void Attribute(std::string_view name, std::string_view value);
    // ">" after Open and its attributes.
    void Close() { out_.push_back('>'); }
    // "/>" after Open and its attributes.
    void CloseEmpty() { out_.append("/>"); }
    // "<name>".
    void Start(std::string_view name);
    // "</name>".
    void End(std::string_view name);
    // "<name/>".
    void Empty(std::string_view name);
    // "<name>text</name>", the text escaped.
    void Element(std::string_view name, std::string_view text);
    // Escaped text.
    void Text(std::string_view text) { AppendXmlEscaped(out_, text); }
    // Bytes that are already XML (a stored property's element), as they are.
    void Raw(std::string_view xml) { out_.append(xml); }

    std::string& out() { return out_; }

private:
    std::string& out_;
};

}  // namespace marlox
