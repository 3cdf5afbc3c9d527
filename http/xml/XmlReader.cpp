#include "http/xml/XmlReader.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <climits>
#include <mutex>

namespace marlox {

namespace {

std::string_view View(const xmlChar* text) {
    return text == nullptr ? std::string_view() : std::string_view(reinterpret_cast<const char*>(text));
}

xmlNode* ElementFrom(xmlNode* node) {
    while (node != nullptr && node->type != XML_ELEMENT_NODE) {
        node = node->next;
    }
    return node;
}

// The SAX hook libxml2 calls at "<!DOCTYPE": the parse stops there, before any declaration of
// the internal subset is read.
void RefuseDocumentType(void* context, const xmlChar* /*name*/, const xmlChar* /*externalId*/,
                        const xmlChar* /*systemId*/) {
    auto* parser = static_cast<xmlParserCtxtPtr>(context);
    *static_cast<bool*>(parser->_private) = true;
    xmlStopParser(parser);
}

struct FreeParser {
    void operator()(xmlParserCtxtPtr parser) const { xmlFreeParserCtxt(parser); }
};

struct FreeBuffer {
    void operator()(xmlBufferPtr buffer) const { xmlBufferFree(buffer); }
};

struct FreeText {
    void operator()(xmlChar* text) const { xmlFree(text); }
};

std::once_flag initialised;

// libxml2 reports some errors (an encoding that cannot be converted) outside the parser context,
// to its generic handler, which prints to the standard error: a client's bytes must not write to
// the server's output.
void Silent(void* /*context*/, const char* /*format*/, ...) {}

}  // namespace

std::string_view XmlElement::ns() const { return node_->ns == nullptr ? std::string_view() : View(node_->ns->href); }

std::string_view XmlElement::name() const { return View(node_->name); }

bool XmlElement::Is(std::string_view space, std::string_view local) const {
    return node_ != nullptr && name() == local && ns() == space;
}

XmlElement XmlElement::FirstChild() const { return XmlElement(ElementFrom(node_->children)); }

XmlElement XmlElement::Next() const { return XmlElement(ElementFrom(node_->next)); }

XmlElement XmlElement::Child(std::string_view space, std::string_view local) const {
    for (XmlElement child = FirstChild(); child; child = child.Next()) {
        if (child.Is(space, local)) {
            return child;
        }
    }
    return {};
}

std::string XmlElement::Text() const {
    std::unique_ptr<xmlChar, FreeText> text(xmlNodeGetContent(node_));
    return std::string(View(text.get()));
}

bool XmlElement::HasContent() const {
    for (xmlNode* child = node_->children; child != nullptr; child = child->next) {
        if (child->type == XML_ELEMENT_NODE) {
            return true;
        }
        if (child->type == XML_TEXT_NODE || child->type == XML_CDATA_SECTION_NODE) {
            if (xmlIsBlankNode(child) == 0) {
                return true;
            }
        }
    }
    return false;
}

std::string XmlElement::Serialize() const {
    // A copy in a document of its own: libxml2 declares on the copy's root the namespaces that
    // the original inherited from its ancestors.
    std::unique_ptr<xmlDoc, void (*)(xmlDoc*)> doc(xmlNewDoc(BAD_CAST "1.0"), xmlFreeDoc);
    std::unique_ptr<xmlBuffer, FreeBuffer> buffer(xmlBufferCreate());
    if (!doc || !buffer) {
        return {};
    }
    xmlNode* copy = xmlDocCopyNode(node_, doc.get(), 1);
    if (copy == nullptr) {
        return {};
    }
    xmlDocSetRootElement(doc.get(), copy);
    xmlReconciliateNs(doc.get(), copy);
    if (xmlNodeDump(buffer.get(), doc.get(), copy, 0, 0) < 0) {
        return {};
    }
    return std::string(reinterpret_cast<const char*>(xmlBufferContent(buffer.get())),
                       static_cast<size_t>(xmlBufferLength(buffer.get())));
}

void XmlDocument::FreeDoc::operator()(xmlDoc* doc) const { xmlFreeDoc(doc); }

XmlDocument::XmlDocument() = default;
XmlDocument::~XmlDocument() = default;

XmlDocument::XmlError XmlDocument::Parse(std::string_view bytes, size_t limit) {
    doc_.reset();
    if (bytes.size() > limit || bytes.size() > static_cast<size_t>(INT_MAX)) {
        return XML_ERR_TOO_LARGE;
    }
    if (bytes.find_first_not_of(" \t\r\n") == std::string_view::npos) {
        return XML_ERR_EMPTY;
    }
    std::call_once(initialised, [] {
        xmlInitParser();
        xmlThrDefSetGenericErrorFunc(nullptr, &Silent);
    });
    // The handler is kept per thread: this one's may predate the default above.
    xmlSetGenericErrorFunc(nullptr, &Silent);
    std::unique_ptr<xmlParserCtxt, FreeParser> parser(xmlNewParserCtxt());
    if (!parser) {
        return XML_ERR_MALFORMED;
    }
    bool documentType = false;
    parser->_private = &documentType;
    parser->sax->internalSubset = &RefuseDocumentType;
    // No network, no entity substitution, no DTD loading or default attributes, nothing printed;
    // CDATA sections read as text.
    constexpr int kOptions = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_NOCDATA;
    xmlDoc* doc =
        xmlCtxtReadMemory(parser.get(), bytes.data(), static_cast<int>(bytes.size()), nullptr, nullptr, kOptions);
    doc_.reset(doc);
    if (documentType) {
        doc_.reset();
        return XML_ERR_DTD;
    }
    if (!doc_ || parser->wellFormed == 0 || parser->nsWellFormed == 0 || xmlDocGetRootElement(doc) == nullptr) {
        doc_.reset();
        return XML_ERR_MALFORMED;
    }
    return XML_OK;
}

XmlElement XmlDocument::Root() const { return doc_ ? XmlElement(xmlDocGetRootElement(doc_.get())) : XmlElement(); }

}  // namespace marlox
