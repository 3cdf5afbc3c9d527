/*
 * Checks the XML side of WebDAV: reading PROPFIND bodies and writing the multistatus answers.
 * ParsePropfind turns a body into a PropfindQuery of a kind and a list of names. For the answers,
 * Write runs the three writer calls in order on a DavResource, and Parse reads the text back with
 * XmlDocument into found and missing properties. The tests thus compare meaning, not the exact
 * text or the prefixes chosen. The last test covers the small helpers for paths, error bodies,
 * dates and live names.
 */
#include "web/dav/DavXml.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/http_range.h"
#include "http/xml/XmlReader.h"

namespace marlox {
namespace {

// Prefixes must not matter: "D:", "x:" and a default namespace all lead to the same DAV: names.
TEST(ParsePropfind, ReadsEachFormByNamespace) {
    struct Case {
        std::string_view body;
        PropfindQuery::Kind kind;
        std::vector<DavPropertyName> names;
    };
    // An empty or blank body means allprop. The names of an include are kept in query.names beside
    // PROPFIND_ALLPROP, so names is not filled for PROPFIND_PROP alone. xmlns="" takes plain out
    // of any namespace, which gives it an empty first part.
    const std::vector<Case> cases = {
        {"", PropfindQuery::PROPFIND_ALLPROP, {}},
        {"  \r\n", PropfindQuery::PROPFIND_ALLPROP, {}},
        {R"(<?xml version="1.0"?><D:propfind xmlns:D="DAV:"><D:allprop/></D:propfind>)",
         PropfindQuery::PROPFIND_ALLPROP,
         {}},
        {R"(<propfind xmlns="DAV:"><propname/></propfind>)", PropfindQuery::PROPFIND_PROPNAME, {}},
        {R"(<x:propfind xmlns:x="DAV:"><x:prop><x:getetag/><z:color xmlns:z="urn:z"/><plain xmlns=""/></x:prop>)"
         R"(</x:propfind>)",
         PropfindQuery::PROPFIND_PROP,
         {{"DAV:", "getetag"}, {"urn:z", "color"}, {"", "plain"}}},
        {R"(<propfind xmlns="DAV:"><allprop/><include><quota-used-bytes/></include></propfind>)",
         PropfindQuery::PROPFIND_ALLPROP,
         {{"DAV:", "quota-used-bytes"}}},
        // An element of another namespace is an extension, ignored.
        {R"(<propfind xmlns="DAV:"><e:hint xmlns:e="urn:e"/><prop/></propfind>)", PropfindQuery::PROPFIND_PROP, {}},
    };
    for (const Case& c : cases) {
        // A new query for each body, so that names from the row before can't leak into this one.
        PropfindQuery query;
        ASSERT_TRUE(ParsePropfind(c.body, query)) << c.body;
        EXPECT_EQ(query.kind, c.kind) << c.body;
        EXPECT_EQ(query.names, c.names) << c.body;
    }
}

TEST(ParsePropfind, RefusesWhatIsNotAPropfind) {
    // The last body would be a plain allprop but for its document type declaration, and that alone
    // has it refused.
    const std::vector<std::string_view> bodies = {
        "<foo>",                                                                      // not well-formed
        R"(<D:propfind xmlns:D="urn:not-dav"><D:allprop/></D:propfind>)",             // the prefix, not DAV:
        R"(<propfind xmlns="DAV:"/>)",                                                // none of the three
        R"(<propfind xmlns="DAV:"><allprop/><propname/></propfind>)",                 // two of them
        R"(<propfind xmlns="DAV:"><prop><bar:foo xmlns:bar=""/></prop></propfind>)",  // a prefix bound to nothing
        R"(<!DOCTYPE propfind [<!ENTITY e "x">]><propfind xmlns="DAV:"><allprop/></propfind>)",
    };
    for (std::string_view body : bodies) {
        PropfindQuery query;
        EXPECT_FALSE(ParsePropfind(body, query)) << body;
    }
}

// What GET sends as the file's ETag.
std::string Tag(uint64_t size, int64_t seconds, int64_t nanoseconds, uint64_t inode) {
    char tag[kEntityTagSize];
    // FormatEntityTag returns the length it wrote, so the string is built from buffer and length
    // and needs no terminating zero.
    return std::string(tag, FormatEntityTag(size, seconds, nanoseconds, inode, tag));
}

// A file whose name needs both kinds of escaping: the href is already percent-encoded, while the
// name is raw UTF-8 with an "&" that has to be escaped in XML. Quota and dead properties are left
// unset for the tests to add.
DavResource File() {
    DavResource file;
    file.href = "/A/caf%C3%A9%20%26.txt";
    file.name = "caf\xC3\xA9 &.txt";
    file.hasRecord = true;
    file.size = 1234;
    file.modified = 1800000000;  // Fri, 15 Jan 2027 08:00:00 GMT
    file.modifiedNanoseconds = 5;
    file.created = 1700000000;
    file.inode = 77;
    return file;
}

// The answer, parsed back: the properties of each propstat by status.
struct Parsed {
    std::string href;
    std::vector<std::pair<std::string, std::string>> found;  // name, text
    std::vector<std::string> missing;
};

// Reads the first response element only, which is enough as Write puts in one resource. Order is
// kept, so tests can compare whole lists.
Parsed Parse(const std::string& xml) {
    XmlDocument doc;
    Parsed parsed;
    // EXPECT and not ASSERT: a fatal assertion returns without a value, which a function returning
    // Parsed does not allow. For the same reason the missing response below is handled by a return
    // of its own.
    EXPECT_EQ(doc.Parse(xml), XmlDocument::XML_OK) << xml;
    const XmlElement response = doc.Root().Child(kDavNamespace, "response");
    EXPECT_TRUE(response) << xml;
    if (!response)
        return parsed;
    parsed.href = response.Child(kDavNamespace, "href").Text();
    // href is a sibling of the propstat elements, so children of other kinds are skipped.
    for (XmlElement propstat = response.FirstChild(); propstat; propstat = propstat.Next()) {
        if (!propstat.Is(kDavNamespace, "propstat"))
            continue;
        const std::string status = propstat.Child(kDavNamespace, "status").Text();
        for (XmlElement p = propstat.Child(kDavNamespace, "prop").FirstChild(); p; p = p.Next()) {
            // Namespace, a space, then the local name. A property in no namespace therefore starts
            // with the space, as in " plain".
            const std::string name = std::string(p.ns()) + " " + std::string(p.name());
            if (status == "HTTP/1.1 200 OK")
                parsed.found.emplace_back(name, p.Text());
            else if (status == "HTTP/1.1 404 Not Found")
                parsed.missing.push_back(name);
            else
                ADD_FAILURE() << status;
        }
    }
    return parsed;
}

std::string Write(const PropfindQuery& query, const DavResource& resource) {
    std::string out;
    BeginMultistatus(out);
    // Begin and End write the enclosing element, so the text is well-formed only with the three
    // calls in this order.
    WriteResource(query, resource, out);
    EndMultistatus(out);
    return out;
}

TEST(WriteResource, AllpropOfAFileGivesEveryLivePropertyButTheQuota) {
    DavResource file = File();
    // The file does have a quota, so its absence from the expected list shows that allprop leaves
    // it out, not that there was none to give.
    file.hasQuota = true;
    file.quotaAvailable = 10;
    const std::vector<DavDeadProperty> dead = {{{"urn:z", "color"}, R"(<z:color xmlns:z="urn:z">red</z:color>)"}};
    // The resource holds only a pointer, so the vector must live until Write has returned.
    file.dead = &dead;
    const Parsed parsed = Parse(Write(PropfindQuery(), file));
    EXPECT_EQ(parsed.href, "/A/caf%C3%A9%20%26.txt");
    // The list is compared in order: the live properties first, then the dead one. The nanoseconds
    // show up in the ETag only, as getlastmodified has whole seconds.
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"DAV: resourcetype", ""},
        {"DAV: getcontentlength", "1234"},
        {"DAV: getlastmodified", "Fri, 15 Jan 2027 08:00:00 GMT"},
        {"DAV: getetag", Tag(1234, 1800000000, 5, 77)},
        {"DAV: getcontenttype", "text/plain"},
        {"DAV: creationdate", "2023-11-14T22:13:20Z"},
        {"DAV: displayname", "caf\xC3\xA9 &.txt"},
        {"DAV: supportedlock", ""},
        {"DAV: lockdiscovery", ""},
        {"urn:z color", "red"},
    };
    EXPECT_EQ(parsed.found, expected);
    EXPECT_TRUE(parsed.missing.empty());
}

TEST(WriteResource, AFolderAndAFolderOfTheTreeHaveWhatTheyCanHave) {
    DavResource folder;
    folder.href = "/A/";
    folder.name = "A";
    folder.collection = true;
    folder.hasRecord = true;
    folder.modified = 1800000000;
    PropfindQuery query;
    query.kind = PropfindQuery::PROPFIND_PROP;
    // Six names are asked for, and each must come back as found or missing. With a record but no
    // quota, the folder has two of them and lacks four.
    query.names = {{"DAV:", "resourcetype"},          {"DAV:", "getetag"},
                   {"DAV:", "getcontentlength"},      {"DAV:", "getlastmodified"},
                   {"DAV:", "quota-available-bytes"}, {"", "plain"}};
    Parsed parsed = Parse(Write(query, folder));
    // Fatal, because the lines below index into found.
    ASSERT_EQ(parsed.found.size(), 2U);
    EXPECT_EQ(parsed.found[0].first, "DAV: resourcetype");
    EXPECT_EQ(parsed.found[1].first, "DAV: getlastmodified");
    EXPECT_EQ(parsed.missing, (std::vector<std::string>{"DAV: getetag", "DAV: getcontentlength",
                                                        "DAV: quota-available-bytes", " plain"}));
    // Without a record (only the tree holds it) it has no times either.
    folder.hasRecord = false;
    // Record and quota change together, so the count stays at two: getlastmodified goes and
    // quota-available-bytes takes its place at index 1.
    folder.hasQuota = true;
    folder.quotaAvailable = 99;
    parsed = Parse(Write(query, folder));
    ASSERT_EQ(parsed.found.size(), 2U);
    EXPECT_EQ(parsed.found[1], (std::pair<std::string, std::string>{"DAV: quota-available-bytes", "99"}));
}

TEST(WriteResource, PropnameAndPropOfDeadProperties) {
    DavResource file = File();
    const std::vector<DavDeadProperty> dead = {
        {{"urn:z", "color"}, R"(<z:color xmlns:z="urn:z">red</z:color>)"},
        {{"", "plain"}, R"(<plain>x<i xmlns="urn:i">y</i></plain>)"},
    };
    file.dead = &dead;
    PropfindQuery names;
    names.kind = PropfindQuery::PROPFIND_PROPNAME;
    const Parsed listed = Parse(Write(names, file));
    // Nine live properties, without the quota ones, and the two dead ones. The dead ones follow
    // the live ones, hence the indexes 9 and 10 below.
    ASSERT_EQ(listed.found.size(), 11U);
    for (const auto& [name, text] : listed.found)
        EXPECT_EQ(text, "") << name;
    EXPECT_EQ(listed.found[9].first, "urn:z color");
    EXPECT_EQ(listed.found[10].first, " plain");

    PropfindQuery query;
    query.kind = PropfindQuery::PROPFIND_PROP;
    query.names = {{"", "plain"}, {"urn:z", "other"}};
    // One name that is not a live property is enough for true. With getetag alone, below, the
    // answer needs no dead properties at all.
    EXPECT_TRUE(query.NeedsDeadProperties());
    const Parsed asked = Parse(Write(query, file));
    ASSERT_EQ(asked.found.size(), 1U);
    // Text() joins the text of nested elements: "x" from plain itself and "y" from the i inside
    // it.
    EXPECT_EQ(asked.found[0], (std::pair<std::string, std::string>{" plain", "xy"}));
    EXPECT_EQ(asked.missing, std::vector<std::string>{"urn:z other"});

    query.names = {{"DAV:", "getetag"}};
    EXPECT_FALSE(query.NeedsDeadProperties());
}

TEST(DavXml, HrefsAndErrors) {
    struct Case {
        std::string_view path;
        bool collection;
        std::string_view href;
    };
    // A collection's href ends in exactly one slash, added only where the path lacks it, so "/"
    // stays as it is. Encoding goes byte by byte with upper-case digits: the two UTF-8 bytes C3 A9
    // become "%C3%A9". Slashes and "-._~" are kept.
    const std::vector<Case> cases = {
        {"/", true, "/"},
        {"/A", true, "/A/"},
        {"/A/", true, "/A/"},
        {"/A/b c#?%&<>\"'.txt", false, "/A/b%20c%23%3F%25%26%3C%3E%22%27.txt"},
        {"/\xC3\xA9t\xC3\xA9", false, "/%C3%A9t%C3%A9"},
        {"/-._~", false, "/-._~"},
    };
    for (const Case& c : cases) {
        // AppendHref adds to what is there, so each case starts with an empty string.
        std::string out;
        AppendHref(out, c.path, c.collection);
        EXPECT_EQ(out, c.href) << c.path;
    }
    XmlDocument doc;
    ASSERT_EQ(doc.Parse(DavErrorBody("propfind-finite-depth")), XmlDocument::XML_OK);
    EXPECT_TRUE(doc.Root().Is(kDavNamespace, "error"));
    EXPECT_TRUE(doc.Root().FirstChild().Is(kDavNamespace, "propfind-finite-depth"));
    // The dates sit at edges of the calendar: the epoch itself, the last second before December
    // 31, and February 29 of 2000, which is a leap year only because 400 divides it.
    EXPECT_EQ(CreationDate(0), "1970-01-01T00:00:00Z");
    EXPECT_EQ(CreationDate(1703980799), "2023-12-30T23:59:59Z");
    EXPECT_EQ(CreationDate(951782400), "2000-02-29T00:00:00Z");
    // Both parts must match in full: the right name in another namespace is not live, nor is a
    // longer name that starts the same.
    EXPECT_TRUE(IsLiveProperty("DAV:", "getetag"));
    EXPECT_FALSE(IsLiveProperty("urn:x", "getetag"));
    EXPECT_FALSE(IsLiveProperty("DAV:", "getetags"));
}

}  // namespace
}  // namespace marlox
