/*
 * Tests the XML writer and reader, both apart and against each other. The writer's escaping is
 * checked on fixed strings, then its whole documents are parsed back for each possible byte. The
 * reader is checked for namespace matching, for the error each kind of bad body gives, for its
 * silence on stderr and for its size limit. The last test serializes an element and parses it
 * again inside a document that binds the same prefixes to other namespaces.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "http/xml/XmlReader.h"
#include "http/xml/XmlWriter.h"
#include "tests/support/TestSupport.h"

namespace marlox {
namespace {

std::string Escaped(std::string_view text) {
    std::string out;
    AppendXmlEscaped(out, text);
    return out;
}

// A carriage return must leave as a character reference, because an XML parser turns a bare one
// into a line feed. Undecodable input gives one U+FFFD for each bad byte, so C0 AF becomes two and
// ED A0 80 three. EF BF BE decodes properly but names a character XML forbids, so its three bytes
// give a single U+FFFD.
TEST(XmlWriter, EscapesMarkupAndReplacesWhatXmlCannotCarry) {
    struct Case {
        std::string_view in;
        std::string_view out;
    };
    const std::vector<Case> cases = {
        {"", ""},
        {"plain name.txt", "plain name.txt"},
        {"a&b<c>d\"e'f", "a&amp;b&lt;c&gt;d&quot;e'f"},
        {"tab\tline\ncr\r", "tab\tline\ncr&#13;"},
        {"\x01x\x1f", "\xEF\xBF\xBDx\xEF\xBF\xBD"},
        {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x93\xB7", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x93\xB7"},
        {"bad\xC3", "bad\xEF\xBF\xBD"},                            // cut sequence
        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong '/'
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate
        {"\xEF\xBF\xBEz", "\xEF\xBF\xBDz"},                        // U+FFFE
        {"\xFF", "\xEF\xBF\xBD"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Escaped(c.in), c.out) << c.in;
    }
}

// Whatever bytes a file's name holds, the writer's document parses, and text XML can carry
// comes back as it went in.
TEST(XmlWriter, EveryByteGivesAWellFormedDocument) {
    for (int byte = 0; byte < 256; ++byte) {
        // The byte sits between two characters that need escaping, so a high byte is always
        // followed by an ampersand and can never form a complete UTF-8 sequence. Byte 0 is
        // included, as adding a char to a std::string keeps it.
        const std::string text = std::string("<") + static_cast<char>(byte) + "&x";
        std::string out;
        XmlWriter writer(out);
        writer.Declaration();
        writer.Open("D:href");
        writer.Attribute("xmlns:D", "DAV:");
        // The same text goes into an attribute, but only for the check that the document parses:
        // attribute values are not compared, and XML would turn a raw tab or line feed there into
        // a space.
        writer.Attribute("a", text);
        writer.Close();
        writer.Text(text);
        writer.End("D:href");
        XmlDocument doc;
        ASSERT_EQ(doc.Parse(out), XmlDocument::XML_OK) << byte << ": " << out;
        ASSERT_TRUE(doc.Root().Is(kDavNamespace, "href"));
        // Byte 0x7F counts as carried, since XML 1.0 allows it. The other control characters and
        // all bytes from 0x80 up must come back as one U+FFFD.
        const bool carried = (byte >= 0x20 && byte < 0x80) || byte == '\t' || byte == '\n' || byte == '\r';
        if (carried) {
            EXPECT_EQ(doc.Root().Text(), text) << byte;
        } else {
            EXPECT_EQ(doc.Root().Text(), "<\xEF\xBF\xBD&x") << byte;
        }
    }
}

TEST(XmlReader, NamesElementsByNamespaceNotPrefix) {
    const std::vector<std::string_view> bodies = {
        R"(<?xml version="1.0"?><D:propfind xmlns:D="DAV:"><D:prop><D:getetag/></D:prop></D:propfind>)",
        R"(<propfind xmlns="DAV:"><prop><getetag/></prop></propfind>)",
        R"(<x:propfind xmlns:x="DAV:"><x:prop><getetag xmlns="DAV:"/></x:prop></x:propfind>)",
        "\n  <propfind xmlns='DAV:'>\n <!-- c --> <prop> <?pi x?> <getetag/> </prop></propfind>\n",
    };
    for (std::string_view body : bodies) {
        XmlDocument doc;
        ASSERT_EQ(doc.Parse(body), XmlDocument::XML_OK) << body;
        const XmlElement root = doc.Root();
        EXPECT_TRUE(root.Is(kDavNamespace, "propfind")) << body;
        const XmlElement prop = root.Child(kDavNamespace, "prop");
        ASSERT_TRUE(prop) << body;
        // In the last body, white space and a processing instruction stand before getetag and
        // white space follows it. FirstChild and Next must pass over these, or the checks on first
        // would fail.
        const XmlElement first = prop.FirstChild();
        ASSERT_TRUE(first);
        EXPECT_TRUE(first.Is(kDavNamespace, "getetag"));
        EXPECT_FALSE(first.Next());
    }
    // A prefix named D bound elsewhere, and no namespace at all, are not DAV:.
    XmlDocument doc;
    ASSERT_EQ(doc.Parse(R"(<D:propfind xmlns:D="urn:other"><prop/></D:propfind>)"), XmlDocument::XML_OK);
    EXPECT_FALSE(doc.Root().Is(kDavNamespace, "propfind"));
    EXPECT_TRUE(doc.Root().Is("urn:other", "propfind"));
    // A prefix declaration sets no default namespace, so the unprefixed prop belongs to none,
    // which is matched as an empty string.
    EXPECT_TRUE(doc.Root().FirstChild().Is("", "prop"));
    EXPECT_FALSE(doc.Root().Child(kDavNamespace, "prop"));
}

// A body of white space alone counts as empty, not malformed. A document type declaration is
// refused for being there at all: the last case declares no entity and its root is a plain empty
// element, yet it gives the DTD error.
TEST(XmlReader, RefusesWhatIsNotAPlainWellFormedBody) {
    struct Case {
        std::string_view body;
        XmlDocument::XmlError error;
    };
    const std::vector<Case> cases = {
        {"", XmlDocument::XML_ERR_EMPTY},
        {" \r\n\t", XmlDocument::XML_ERR_EMPTY},
        {"<a>", XmlDocument::XML_ERR_MALFORMED},
        {"<a></b>", XmlDocument::XML_ERR_MALFORMED},
        {"<a/><b/>", XmlDocument::XML_ERR_MALFORMED},
        {"not xml", XmlDocument::XML_ERR_MALFORMED},
        {"<D:a/>", XmlDocument::XML_ERR_MALFORMED},  // undeclared prefix
        {"<a>&undefined;</a>", XmlDocument::XML_ERR_MALFORMED},
        {"<a>\x01</a>", XmlDocument::XML_ERR_MALFORMED},
        {"<a>\xC3</a>", XmlDocument::XML_ERR_MALFORMED},
        // An external entity would read a file; an internal one may grow without bound.
        {R"(<?xml version="1.0"?><!DOCTYPE a [<!ENTITY x SYSTEM "file:///etc/passwd">]><a>&x;</a>)",
         XmlDocument::XML_ERR_DTD},
        {R"(<!DOCTYPE a [<!ENTITY a "aaaaaaaaaa"><!ENTITY b "&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;">)"
         R"(<!ENTITY c "&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;"><!ENTITY d "&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;">]><a>&d;&d;</a>)",
         XmlDocument::XML_ERR_DTD},
        {R"(<!DOCTYPE a SYSTEM "http://192.0.2.1/a.dtd"><a/>)", XmlDocument::XML_ERR_DTD},
    };
    for (const Case& c : cases) {
        XmlDocument doc;
        EXPECT_EQ(doc.Parse(c.body), c.error) << c.body;
        EXPECT_FALSE(doc.Root()) << c.body;
    }
    // The predefined entities and character references are not substitution of declared ones.
    XmlDocument doc;
    ASSERT_EQ(doc.Parse("<a>&lt;&#x263A;&amp;</a>"), XmlDocument::XML_OK);
    EXPECT_EQ(doc.Root().Text(), "<\xE2\x98\xBA&");
}

// Whatever a body holds, the parser writes nothing to the server's output.
TEST(XmlReader, PrintsNothing) {
    // The capture has to start before the first parse, so that anything printed during the calls
    // below ends up in Take.
    test::CaptureStderr captured;
    XmlDocument doc;
    for (const char* encoding : {"UTF-16", "UTF-32", "UCS-4", "EUC-JP", "ISO-2022-JP", "Shift_JIS", "UCS-2"}) {
        // Only failure is required here, not a particular error.
        EXPECT_NE(doc.Parse(std::string("<?xml version=\"1.0\" encoding=\"") + encoding + "\"?><a>V very \xFF\xFE</a>"),
                  XmlDocument::XML_OK)
            << encoding;
    }
    EXPECT_EQ(doc.Parse("<?xml version=\"1.0\" encoding=\"no-such\"?><a/>"), XmlDocument::XML_ERR_MALFORMED);
    EXPECT_EQ(doc.Parse("<a><b></a>"), XmlDocument::XML_ERR_MALFORMED);
    EXPECT_EQ(doc.Parse("<a>\xC3</a>"), XmlDocument::XML_ERR_MALFORMED);
    EXPECT_EQ(captured.Take(), "");
}

TEST(XmlReader, RefusesABodyOverTheLimitUnread) {
    std::string body = "<a>" + std::string(1000, 'x') + "</a>";
    XmlDocument doc;
    // The limit is inclusive. The body has 3 + 1000 + 4 = 1007 bytes: a limit of 1006 refuses it
    // and 1007 lets it through. That success also leaves a tree in doc, which the failed parse
    // further down must remove.
    EXPECT_EQ(doc.Parse(body, body.size() - 1), XmlDocument::XML_ERR_TOO_LARGE);
    EXPECT_EQ(doc.Parse(body, body.size()), XmlDocument::XML_OK);
    // Deeper than libxml2's limit.
    std::string deep;
    // 2000 levels take 14000 bytes, which the default size limit must let through: the expected
    // error is the one for malformed input, not for size.
    for (int i = 0; i < 2000; ++i) {
        deep += "<a>";
    }
    for (int i = 0; i < 2000; ++i) {
        deep += "</a>";
    }
    EXPECT_EQ(doc.Parse(deep), XmlDocument::XML_ERR_MALFORMED);
    // A failed parse leaves no tree from before.
    EXPECT_FALSE(doc.Root());
}

TEST(XmlReader, ContentAndText) {
    XmlDocument doc;
    ASSERT_EQ(doc.Parse("<r><e/><w> \n </w><t>a<![CDATA[<b>]]>c<i>d</i></t></r>"), XmlDocument::XML_OK);
    const XmlElement e = doc.Root().FirstChild();
    const XmlElement w = e.Next();
    const XmlElement t = w.Next();
    // Neither an empty element nor one holding only white space has content.
    EXPECT_FALSE(e.HasContent());
    EXPECT_FALSE(w.HasContent());
    EXPECT_TRUE(t.HasContent());
    // Text joins the element's own text, the CDATA section and the text of nested elements in
    // document order: a, <b>, c, then d.
    EXPECT_EQ(t.Text(), "a<b>cd");
    EXPECT_TRUE(doc.Root().HasContent());
}

// A property's element, taken out of its body, carries the namespaces it inherited, so that
// placed into another document it means what it meant.
TEST(XmlReader, SerializedElementKeepsItsNamespaces) {
    XmlDocument doc;
    ASSERT_EQ(doc.Parse(R"(<D:propertyupdate xmlns:D="DAV:" xmlns:Z="http://example.com/z" xmlns="urn:default">)"
                        R"(<D:set><D:prop><Z:color>red &amp; <Z:shade D:x="1">dark</Z:shade><plain/></Z:color>)"
                        R"(</D:prop></D:set></D:propertyupdate>)"),
              XmlDocument::XML_OK);
    const XmlElement property = doc.Root().Child(kDavNamespace, "set").Child(kDavNamespace, "prop").FirstChild();
    ASSERT_TRUE(property.Is("http://example.com/z", "color"));
    const std::string bytes = property.Serialize();
    // The wrapper binds D and Z to other namespaces on purpose. If the serialized bytes lacked
    // their own declarations, color would resolve to urn:not-z and the check on copy would fail.
    const std::string wrapped = "<D:prop xmlns:D=\"urn:not-dav\" xmlns:Z=\"urn:not-z\">" + bytes + "</D:prop>";
    XmlDocument again;
    ASSERT_EQ(again.Parse(wrapped), XmlDocument::XML_OK) << bytes;
    const XmlElement copy = again.Root().FirstChild();
    ASSERT_TRUE(copy.Is("http://example.com/z", "color")) << bytes;
    EXPECT_EQ(copy.Text(), "red & dark");
    const XmlElement shade = copy.FirstChild();
    EXPECT_TRUE(shade.Is("http://example.com/z", "shade"));
    // The wrapper declares no default namespace, so plain can get urn:default only from a
    // declaration inside the serialized bytes.
    EXPECT_TRUE(shade.Next().Is("urn:default", "plain")) << bytes;
}

}  // namespace
}  // namespace marlox
