#pragma once
// XmlDocument: a request body (a PROPFIND, PROPPATCH or LOCK body) parsed by libxml2 into a tree
// that XmlElement views walk. Elements are named by their namespace and local name, never by
// the prefix a client chose ("DAV:" "prop" whether it was written <D:prop>, <prop xmlns="DAV:">
// or <x:prop xmlns:x="DAV:">).
//
// What a body may do is bounded before and while it is parsed: a body longer than the limit is
// refused unread; the parser loads nothing from the network or the disk, substitutes no entity
// and refuses a document type declaration outright (RFC 4918 lets a server refuse them, and
// none of a WebDAV client's bodies carries one), so neither an external entity nor an
// entity expanding into millions of bytes can reach it; libxml2's own depth limit (256 levels)
// stands. libxml2 prints nothing: its errors stay in the parser context, and those it reports
// elsewhere (an encoding it cannot convert) go to a handler that drops them.
//
// Threads: a document belongs to one caller; any number of documents may be parsed at once
// (libxml2 is initialised once, the first time). XmlElement views are valid while their
// document lives and is not parsed again.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

using xmlDoc = struct _xmlDoc;
using xmlNode = struct _xmlNode;

namespace marlox {

// The namespace of WebDAV's own elements.
inline constexpr std::string_view kDavNamespace = "DAV:";

class XmlElement {
public:
    XmlElement() = default;
    explicit XmlElement(xmlNode* node) : node_(node) {}

    explicit operator bool() const { return node_ != nullptr; }
    // The namespace's URI (empty for an element in no namespace) and the local name.
    std::string_view ns() const;
    std::string_view name() const;
    bool Is(std::string_view ns, std::string_view name) const;
    // The first child element, and the element after this one among its parent's children
    // (text, comments and processing instructions are skipped); empty at the end.
    XmlElement FirstChild() const;
    XmlElement Next() const;
    // The first child element of that name, else empty.
    XmlElement Child(std::string_view ns, std::string_view name) const;
    // The text of the element and of all its descendants, in order.
    std::string Text() const;
    // True when it holds anything but white space (elements or text).
    bool HasContent() const;
    // The element as a document fragment of its own: every namespace it or its descendants
    // use is declared on it, so the bytes may be placed inside any other document.
    std::string Serialize() const;

private:
    xmlNode* node_ = nullptr;
};

class XmlDocument {
public:
    enum XmlError : uint8_t {
        XML_OK = 0,
        XML_ERR_EMPTY,      // no bytes, or white space only
        XML_ERR_TOO_LARGE,  // more bytes than the limit
        XML_ERR_DTD,        // a document type declaration
        XML_ERR_MALFORMED,  // not well-formed XML (or not namespace-well-formed)
    };
    // Bodies of WebDAV requests are a few kilobytes; a PROPPATCH of many properties stays
    // far below this.
    static constexpr size_t kDefaultLimit = 1U << 20;

    XmlDocument();
    ~XmlDocument();
    XmlDocument(const XmlDocument&) = delete;
    XmlDocument& operator=(const XmlDocument&) = delete;

    // Parses bytes (UTF-8 unless the declaration says otherwise); a previous tree is freed.
    XmlError Parse(std::string_view bytes, size_t limit = kDefaultLimit);
    // The document element; empty unless the last Parse answered XML_OK.
    XmlElement Root() const;

private:
    struct FreeDoc {
        void operator()(xmlDoc* doc) const;
    };
    std::unique_ptr<xmlDoc, FreeDoc> doc_;
};

}  // namespace marlox
