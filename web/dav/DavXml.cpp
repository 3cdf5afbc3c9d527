/*
 * Parses PROPFIND and PROPPATCH bodies into plain structs and writes the XML answers by appending
 * to a caller's string. LiveIndex decides for both directions whether a name is computed from the
 * DavResource or looked up among its stored elements. An answer is built by BeginMultistatus, then
 * any number of WriteResource or WritePropertyStatuses calls, then EndMultistatus. That order
 * matters, because the "D" prefix used by the responses is declared only on the multistatus root.
 */
#include "web/dav/DavXml.h"

#include <algorithm>
#include <array>
#include <cstdio>

#include "http/http_range.h"
#include "http/http_response.h"
#include "http/xml/XmlReader.h"
#include "http/xml/XmlWriter.h"

namespace marlox {

namespace {

// The values index kLiveNames, and their order is also the order of output. The quota properties
// must stay last, since allprop and propname write the values below LIVE_QUOTA_AVAILABLE.
// LIVE_NONE equals LIVE_COUNT, so it is not a valid index.
enum LiveProperty : uint8_t {
    LIVE_RESOURCETYPE = 0,
    LIVE_GETCONTENTLENGTH,
    LIVE_GETLASTMODIFIED,
    LIVE_GETETAG,
    LIVE_GETCONTENTTYPE,
    LIVE_CREATIONDATE,
    LIVE_DISPLAYNAME,
    LIVE_SUPPORTEDLOCK,
    LIVE_LOCKDISCOVERY,
    LIVE_QUOTA_AVAILABLE,
    LIVE_QUOTA_USED,
    LIVE_COUNT,
    LIVE_NONE = LIVE_COUNT,
};

// Must follow the order of LiveProperty. A name left out would still compile, because the array
// fills up with empty views.
constexpr std::array<std::string_view, LIVE_COUNT> kLiveNames = {
    "resourcetype",   "getcontentlength",      "getlastmodified",  "getetag",
    "getcontenttype", "creationdate",          "displayname",      "supportedlock",
    "lockdiscovery",  "quota-available-bytes", "quota-used-bytes",
};
// allprop gives every live property but the quota ones (RFC 4331, 3).
constexpr int kAllpropLive = LIVE_QUOTA_AVAILABLE;

// Both namespace and local name must match exactly, case included. A "displayname" in another
// namespace is therefore a dead property.
LiveProperty LiveIndex(std::string_view ns, std::string_view name) {
    if (ns != kDavNamespace)
        return LIVE_NONE;
    for (size_t i = 0; i < kLiveNames.size(); ++i) {
        if (kLiveNames[i] == name)
            return static_cast<LiveProperty>(i);
    }
    return LIVE_NONE;
}

constexpr std::string_view kSupportedLock =
    "<D:lockentry><D:lockscope><D:exclusive/></D:lockscope><D:locktype><D:write/></D:locktype></D:lockentry>"
    "<D:lockentry><D:lockscope><D:shared/></D:lockscope><D:locktype><D:write/></D:locktype></D:lockentry>";

// Whether the resource has the live property (a folder has no length, type or tag; an item
// without record has no times).
bool HasLive(LiveProperty live, const DavResource& resource) {
    switch (live) {
        case LIVE_GETCONTENTLENGTH:
        case LIVE_GETETAG:
        case LIVE_GETCONTENTTYPE:
            return !resource.collection && resource.hasRecord;
        case LIVE_GETLASTMODIFIED:
        case LIVE_CREATIONDATE:
            return resource.hasRecord;
        case LIVE_QUOTA_AVAILABLE:
        case LIVE_QUOTA_USED:
            return resource.hasQuota;
        // What is left is known for any resource: resourcetype, displayname, supportedlock and
        // lockdiscovery. Their elements may be empty, as resourcetype is for a file, but they are
        // not reported missing.
        default:
            return true;
    }
}

void AppendNumber(std::string& out, uint64_t value) {
    // The largest 64-bit value has 20 digits, so 24 bytes hold it with the terminating null.
    char digits[24];
    const int length = std::snprintf(digits, sizeof digits, "%llu", static_cast<unsigned long long>(value));
    out.append(digits, static_cast<size_t>(length));
}

// <D:name>value</D:name> of a live property the resource has, or <D:name/> alone (names only).
void WriteLive(LiveProperty live, const DavResource& resource, bool valueToo, std::string& out) {
    // live must be a real property, not LIVE_NONE, which would read past the table. Callers test
    // HasLive first, as nothing here checks that the resource has the value.
    const std::string_view name = kLiveNames[live];
    out.append("<D:").append(name);
    if (!valueToo) {
        out.append("/>");
        return;
    }
    out.push_back('>');
    switch (live) {
        case LIVE_RESOURCETYPE:
            if (resource.collection)
                out.append("<D:collection/>");
            break;
        case LIVE_GETCONTENTLENGTH:
            AppendNumber(out, resource.size);
            break;
        case LIVE_GETLASTMODIFIED: {
            char date[kHttpDateLength];
            FormatHttpDate(resource.modified, date);
            // The length is given explicitly, as the buffer has room for the date's characters and
            // no terminator.
            out.append(date, kHttpDateLength);
            break;
        }
        case LIVE_GETETAG: {
            char tag[kEntityTagSize];
            const size_t length =
                FormatEntityTag(resource.size, resource.modified, resource.modifiedNanoseconds, resource.inode, tag);
            AppendXmlEscaped(out, std::string_view(tag, length));
            break;
        }
        case LIVE_GETCONTENTTYPE:
            AppendXmlEscaped(out, mime_type_for(resource.name));
            break;
        case LIVE_CREATIONDATE:
            out.append(CreationDate(resource.created));
            break;
        case LIVE_DISPLAYNAME:
            AppendXmlEscaped(out, resource.name);
            break;
        case LIVE_SUPPORTEDLOCK:
            out.append(kSupportedLock);
            break;
        case LIVE_LOCKDISCOVERY:
            // Already XML, so it goes in unescaped; escaping would turn the lock elements into
            // text.
            out.append(resource.locks);
            break;
        case LIVE_QUOTA_AVAILABLE:
            AppendNumber(out, resource.quotaAvailable);
            break;
        case LIVE_QUOTA_USED:
            AppendNumber(out, resource.quotaUsed);
            break;
        default:
            break;
    }
    out.append("</D:").append(name).push_back('>');
}

// An empty element of any name: DAV: with the root's prefix, no namespace bare, any other with a
// prefix declared on the element itself.
void WriteEmptyElement(const DavPropertyName& property, std::string& out) {
    // The three cases keep the name's identity for the client. A bare element has no namespace
    // only because the multistatus root declares a prefix and no default namespace.
    if (property.ns == kDavNamespace) {
        out.append("<D:").append(property.name).append("/>");
    } else if (property.ns.empty()) {
        out.append("<").append(property.name).append("/>");
    } else {
        out.append("<R:").append(property.name).append(" xmlns:R=\"");
        AppendXmlEscaped(out, property.ns);
        out.append("\"/>");
    }
}

// The result points into the caller's vector, and is null when there is no vector or no match. It
// stays valid only while that vector is unchanged.
const DavDeadProperty* FindDead(const DavResource& resource, const DavPropertyName& name) {
    if (resource.dead == nullptr)
        return nullptr;
    for (const DavDeadProperty& property : *resource.dead) {
        if (property.name == name)
            return &property;
    }
    return nullptr;
}

// Each call needs a matching EndPropstat, which closes the prop element before it adds the status
// the listed properties share.
void BeginPropstat(std::string& out) { out.append("<D:propstat><D:prop>"); }

void EndPropstat(std::string& out, std::string_view status) {
    out.append("</D:prop><D:status>HTTP/1.1 ").append(status).append("</D:status></D:propstat>");
}

}  // namespace

bool PropfindQuery::NeedsDeadProperties() const {
    // allprop and propname list the stored properties too, so only a prop request made up entirely
    // of live names can do without them.
    if (kind != PROPFIND_PROP)
        return true;
    for (const DavPropertyName& name : names) {
        if (LiveIndex(name.ns, name.name) == LIVE_NONE)
            return true;
    }
    return false;
}

bool IsLiveProperty(std::string_view ns, std::string_view name) { return LiveIndex(ns, name) != LIVE_NONE; }

bool ParsePropfind(std::string_view body, PropfindQuery& query) {
    // Starting from a fresh query makes allprop the default, which the empty body below relies on.
    // After a false return query may be partly filled and should not be used.
    query = PropfindQuery();
    XmlDocument doc;
    const XmlDocument::XmlError error = doc.Parse(body);
    if (error == XmlDocument::XML_ERR_EMPTY)
        return true;
    if (error != XmlDocument::XML_OK || !doc.Root().Is(kDavNamespace, "propfind"))
        return false;
    bool chosen = false;
    for (XmlElement child = doc.Root().FirstChild(); child; child = child.Next()) {
        if (child.ns() != kDavNamespace)
            continue;  // an extension this server does not know is ignored (RFC 4918, 17)
        // Handled apart from the three kinds, so it may stand before or after allprop and does not
        // count as the choice. A body with only an include is thus refused.
        if (child.name() == "include") {
            for (XmlElement name = child.FirstChild(); name; name = name.Next())
                query.names.push_back({std::string(name.ns()), std::string(name.name())});
            continue;
        }
        PropfindQuery::Kind kind;
        if (child.name() == "allprop")
            kind = PropfindQuery::PROPFIND_ALLPROP;
        else if (child.name() == "propname")
            kind = PropfindQuery::PROPFIND_PROPNAME;
        else if (child.name() == "prop")
            kind = PropfindQuery::PROPFIND_PROP;
        else
            continue;
        if (chosen)
            return false;  // two of allprop, propname, prop
        chosen = true;
        query.kind = kind;
        if (kind == PropfindQuery::PROPFIND_PROP) {
            for (XmlElement name = child.FirstChild(); name; name = name.Next())
                query.names.push_back({std::string(name.ns()), std::string(name.name())});
        }
    }
    if (!chosen)
        return false;
    // propname takes no include. Clearing the names keeps WriteResource from adding quota
    // properties to the list.
    if (query.kind == PropfindQuery::PROPFIND_PROPNAME)
        query.names.clear();
    return true;
}

bool ParseProppatch(std::string_view body, std::vector<ProppatchOperation>& operations) {
    // Operations come out in document order across all set and remove elements, and a name given
    // twice yields two entries. Unlike in ParsePropfind, an empty body is an error here.
    operations.clear();
    XmlDocument doc;
    if (doc.Parse(body) != XmlDocument::XML_OK || !doc.Root().Is(kDavNamespace, "propertyupdate"))
        return false;
    for (XmlElement step = doc.Root().FirstChild(); step; step = step.Next()) {
        const bool remove = step.Is(kDavNamespace, "remove");
        if (!remove && !step.Is(kDavNamespace, "set"))
            continue;  // an extension this server does not know
        for (XmlElement prop = step.FirstChild(); prop; prop = prop.Next()) {
            if (!prop.Is(kDavNamespace, "prop"))
                continue;
            for (XmlElement property = prop.FirstChild(); property; property = property.Next()) {
                ProppatchOperation operation;
                operation.remove = remove;
                operation.name = {std::string(property.ns()), std::string(property.name())};
                // The whole element is kept, not just its text, because WriteResource later puts
                // stored XML into an answer as it is.
                if (!remove)
                    operation.xml = property.Serialize();
                operations.push_back(std::move(operation));
            }
        }
    }
    return !operations.empty();
}

namespace {
const char* StatusLine(int status) {
    switch (status) {
        case 200:
            return "200 OK";
        case 403:
            return "403 Forbidden";
        case 409:
            return "409 Conflict";
        case 424:
            return "424 Failed Dependency";
        case 507:
            return "507 Insufficient Storage";
        // A code not listed above is reported as 500.
        default:
            return "500 Internal Server Error";
    }
}
}  // namespace

// href goes in unescaped, so it must already be percent-encoded, as AppendHref leaves it.
void WritePropertyStatuses(std::string_view href, const std::vector<DavPropertyStatus>& statuses, std::string& out) {
    out.append("<D:response><D:href>").append(href).append("</D:href>");
    // Collects the distinct codes first, then makes one pass per code. Statuses 424, 403, 424 give
    // codes 424 and 403, so two propstats, the first holding two names. The repeated scan is cheap
    // because distinct codes are few.
    std::vector<int> codes;
    for (const DavPropertyStatus& status : statuses) {
        if (std::find(codes.begin(), codes.end(), status.status) == codes.end())
            codes.push_back(status.status);
    }
    for (const int code : codes) {
        BeginPropstat(out);
        for (const DavPropertyStatus& status : statuses) {
            if (status.status == code)
                WriteEmptyElement(status.name, out);
        }
        EndPropstat(out, StatusLine(code));
    }
    out.append("</D:response>");
}

void BeginMultistatus(std::string& out) {
    out.append("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<D:multistatus xmlns:D=\"DAV:\">");
}

void EndMultistatus(std::string& out) { out.append("</D:multistatus>\n"); }

// allprop and propname share the first branch and differ only in values; a prop request takes the
// second, which alone reports missing properties.
void WriteResource(const PropfindQuery& query, const DavResource& resource, std::string& out) {
    out.append("<D:response><D:href>").append(resource.href).append("</D:href>");
    const bool values = query.kind != PropfindQuery::PROPFIND_PROPNAME;
    if (query.kind != PropfindQuery::PROPFIND_PROP) {
        BeginPropstat(out);
        for (int live = 0; live < kAllpropLive; ++live) {
            if (HasLive(static_cast<LiveProperty>(live), resource))
                WriteLive(static_cast<LiveProperty>(live), resource, values, out);
        }
        // An include may add the quota properties.
        for (const DavPropertyName& name : query.names) {
            const LiveProperty live = LiveIndex(name.ns, name.name);
            // Live names below kAllpropLive were written by the loop above and dead ones follow
            // below, so either would appear twice if let through. An included quota property the
            // resource lacks is dropped without a 404.
            if (live >= kAllpropLive && live != LIVE_NONE && HasLive(live, resource))
                WriteLive(live, resource, values, out);
        }
        if (resource.dead != nullptr) {
            for (const DavDeadProperty& property : *resource.dead) {
                // The stored element declares its own namespaces, so it can be pasted in whole;
                // for propname only its name is wanted.
                if (values)
                    out.append(property.xml);
                else
                    WriteEmptyElement(property.name, out);
            }
        }
        EndPropstat(out, "200 OK");
        out.append("</D:response>");
        return;
    }
    // Found ones first, then the missing ones in a propstat of their own.
    bool any = false;
    bool missing = false;
    for (const DavPropertyName& name : query.names) {
        const LiveProperty live = LiveIndex(name.ns, name.name);
        // Stored properties are searched only for names that are not live, so a stored element
        // cannot stand in for a live property the resource lacks.
        const DavDeadProperty* dead = live == LIVE_NONE ? FindDead(resource, name) : nullptr;
        if ((live != LIVE_NONE && HasLive(live, resource)) || dead != nullptr) {
            // Opened at the first hit, so a request that finds nothing gets no empty 200 propstat
            // beside its 404 one.
            if (!any)
                BeginPropstat(out);
            any = true;
            if (dead != nullptr)
                out.append(dead->xml);
            else
                WriteLive(live, resource, true, out);
        } else {
            missing = true;
        }
    }
    if (any)
        EndPropstat(out, "200 OK");
    if (missing) {
        BeginPropstat(out);
        // Second pass over the same names, because the 200 propstat had to be closed first. Its
        // test must stay the exact opposite of the first pass, or a name would be answered twice
        // or not at all. A folder asked for displayname and getcontentlength gets the first under
        // 200 and the second under 404.
        for (const DavPropertyName& name : query.names) {
            const LiveProperty live = LiveIndex(name.ns, name.name);
            const bool found = live != LIVE_NONE ? HasLive(live, resource) : FindDead(resource, name) != nullptr;
            if (!found)
                WriteEmptyElement(name, out);
        }
        EndPropstat(out, "404 Not Found");
    }
    if (!any && !missing) {
        // An empty prop element: an empty propstat says the request was understood.
        BeginPropstat(out);
        EndPropstat(out, "200 OK");
    }
    out.append("</D:response>");
}

std::string CreationDate(int64_t seconds) {
    // From the HTTP date's fields ("Sun, 06 Nov 1994 08:49:37 GMT"): no time zone is looked up.
    char date[kHttpDateLength];
    FormatHttpDate(seconds, date);
    static constexpr std::string_view kMonths = "JanFebMarAprMayJunJulAugSepOctNovDec";
    // Each name takes three letters, so "Nov", found at 30, gives 30 / 3 + 1 = 11. Only the first
    // letter of a name is a capital, so a match cannot begin in the middle of one.
    const size_t month = kMonths.find(std::string_view(date + 8, 3)) / 3 + 1;
    std::string text(date + 12, 4);
    text += '-';
    text += static_cast<char>('0' + month / 10);
    text += static_cast<char>('0' + month % 10);
    text += '-';
    // Day at 5, month at 8, year at 12 and time at 17 are fixed positions in the HTTP date; the
    // example above becomes "1994-11-06T08:49:37Z".
    text.append(date + 5, 2);
    text += 'T';
    text.append(date + 17, 8);
    text += 'Z';
    return text;
}

void AppendHref(std::string& out, std::string_view path, bool collection) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (const char c : path) {
        // Unsigned, since a negative char would give a negative index into kHex. Bytes are encoded
        // one by one, so a space becomes "%20" and the two UTF-8 bytes C3 A9 become "%C3%A9".
        const auto byte = static_cast<unsigned char>(c);
        if ((byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9') || c == '-' ||
            c == '.' || c == '_' || c == '~' || c == '/') {
            out.push_back(c);
        } else {
            out.push_back('%');
            out.push_back(kHex[byte >> 4]);
            out.push_back(kHex[byte & 15]);
        }
    }
    // Looks at the end of out, so the root "/" or a path that already ends in a slash does not get
    // a second one.
    if (collection && (out.empty() || out.back() != '/'))
        out.push_back('/');
}

// A document of its own, so it declares the "D" prefix itself. condition becomes an element name
// unescaped and must be a valid one.
std::string DavErrorBody(std::string_view condition) {
    std::string body = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<D:error xmlns:D=\"DAV:\"><D:";
    body.append(condition).append("/></D:error>\n");
    return body;
}

}  // namespace marlox
