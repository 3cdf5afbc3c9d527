/*
 * Checks the three steps of a PROPPATCH separately: parsing the body into an ordered list of
 * operations, applying such a list to the dead properties held, and writing the resulting statuses
 * as a multistatus. Order matters throughout, since a later operation on a name acts on what an
 * earlier one left, and statuses come back in the order of the operations. Parsed values and the
 * finished answer are read back with XmlDocument instead of being compared as text, so the choice
 * of prefixes is left free.
 */
#include "web/dav/Proppatch.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/xml/XmlReader.h"
#include "web/dav/DavXml.h"

namespace marlox {
namespace {

// Puts the operations on one line so that a single comparison covers kind, name, value and order:
// setting a in urn:z to 1 gives "+urn:z a=1;". A value must parse as a document of its own. A
// removal has no value, so its xml is not read.
std::string Describe(const std::vector<ProppatchOperation>& operations) {
    std::string out;
    for (const ProppatchOperation& o : operations) {
        out += (o.remove ? "-" : "+") + o.name.ns + " " + o.name.name;
        if (!o.remove) {
            XmlDocument value;
            EXPECT_EQ(value.Parse(o.xml), XmlDocument::XML_OK) << o.xml;
            out += "=" + value.Root().Text();
        }
        out += ";";
    }
    return out;
}

// Z:c is removed and then set, and both operations must survive in that order, without being
// merged. The element from urn:x is skipped and does not spoil the request.
TEST(ParseProppatch, SetsAndRemovesInDocumentOrder) {
    std::vector<ProppatchOperation> operations;
    ASSERT_TRUE(ParseProppatch(R"(<?xml version="1.0"?><D:propertyupdate xmlns:D="DAV:" xmlns:Z="urn:z">)"
                               R"(<D:set><D:prop><Z:a>1</Z:a><b xmlns="">two</b></D:prop></D:set>)"
                               R"(<D:remove><D:prop><Z:c/></D:prop></D:remove>)"
                               R"(<D:set><D:prop><Z:c>&lt;3&gt;</Z:c></D:prop></D:set>)"
                               R"(<x:other xmlns:x="urn:x"/></D:propertyupdate>)",
                               operations));
    // The name b has no namespace, hence nothing between "+" and the space. The value <3> shows
    // that the kept XML is still escaped, as a bare <3> would not parse.
    EXPECT_EQ(Describe(operations), "+urn:z a=1;+ b=two;-urn:z c;+urn:z c=<3>;");
    // Refused are an update without instructions, a set with an empty prop, another root element,
    // a body cut short and an empty body. The vector still holds the earlier result here, and its
    // content after a refusal is not checked.
    for (std::string_view body : {
             std::string_view(R"(<propertyupdate xmlns="DAV:"/>)"),
             std::string_view(R"(<propertyupdate xmlns="DAV:"><set><prop/></set></propertyupdate>)"),
             std::string_view(R"(<propfind xmlns="DAV:"><set><prop><a/></prop></set></propfind>)"),
             std::string_view(R"(<propertyupdate xmlns="DAV:"><set><prop><a>)"),
             std::string_view(""),
         }) {
        EXPECT_FALSE(ParseProppatch(body, operations)) << body;
    }
}

TEST(ApplyProppatch, AllOrNothing) {
    const std::vector<DavDeadProperty> start = {{{"urn:z", "a"}, "<a xmlns='urn:z'>old</a>"},
                                                {{"urn:z", "b"}, "<b xmlns='urn:z'>keep</b>"}};
    std::vector<DavDeadProperty> held = start;
    // The list sets c and then removes it, so c must leave no trace. Removing a property that is
    // not held counts as success.
    std::vector<ProppatchOperation> operations = {
        {false, {"urn:z", "a"}, "new a"}, {false, {"urn:z", "c"}, "c"}, {true, {"urn:z", "c"}, ""},
        {true, {"urn:z", "missing"}, ""}, {false, {"", "n"}, "n"},
    };
    std::vector<DavPropertyStatus> statuses = ApplyProppatch(operations, held);
    ASSERT_EQ(statuses.size(), operations.size());
    for (const DavPropertyStatus& status : statuses)
        EXPECT_EQ(status.status, 200) << status.name.name;
    // Two held at the start, a replaced in its place, c added and removed again, n appended: three
    // remain, with b untouched between them.
    ASSERT_EQ(held.size(), 3U);
    EXPECT_EQ(held[0].xml, "new a");
    EXPECT_EQ(held[1].xml, start[1].xml);
    EXPECT_EQ(held[2].name, (DavPropertyName{"", "n"}));
    // A live property among them: 403 for it, 424 for the others, nothing changed.
    held = start;
    // The refused property comes last on purpose: changes written straight into held would already
    // have been made by the time it is reached.
    operations.push_back({false, {"DAV:", "getetag"}, "x"});
    statuses = ApplyProppatch(operations, held);
    // The last of the six operations is the live property; the five before it fail because of it.
    for (size_t i = 0; i < statuses.size(); ++i)
        EXPECT_EQ(statuses[i].status, i + 1 == statuses.size() ? 403 : 424) << i;
    ASSERT_EQ(held.size(), start.size());
    EXPECT_EQ(held[0].xml, start[0].xml);
}

TEST(WritePropertyStatuses, OnePropstatPerStatus) {
    std::string out;
    BeginMultistatus(out);
    // The two 424 entries are not adjacent, yet they must share one propstat. The groups come in
    // the order in which their status first appears, so 424 precedes 403.
    WritePropertyStatuses("/A/f.txt", {{{"urn:z", "a"}, 424}, {{"DAV:", "getetag"}, 403}, {{"", "plain"}, 424}}, out);
    EndMultistatus(out);
    XmlDocument doc;
    ASSERT_EQ(doc.Parse(out), XmlDocument::XML_OK) << out;
    const XmlElement response = doc.Root().Child(kDavNamespace, "response");
    EXPECT_EQ(response.Child(kDavNamespace, "href").Text(), "/A/f.txt");
    std::vector<std::string> seen;
    // Next() steps to the following sibling whatever its name, so an element written after the
    // propstats would show up as an extra line.
    for (XmlElement propstat = response.Child(kDavNamespace, "propstat"); propstat; propstat = propstat.Next()) {
        std::string line = propstat.Child(kDavNamespace, "status").Text() + ":";
        for (XmlElement p = propstat.Child(kDavNamespace, "prop").FirstChild(); p; p = p.Next())
            line += " " + std::string(p.ns()) + "|" + std::string(p.name());
        seen.push_back(line);
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"HTTP/1.1 424 Failed Dependency: urn:z|a |plain",
                                              "HTTP/1.1 403 Forbidden: DAV:|getetag"}));
}

}  // namespace
}  // namespace marlox
