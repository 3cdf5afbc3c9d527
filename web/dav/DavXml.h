#pragma once
// The WebDAV bodies of PROPFIND: what a request asks for (ParsePropfind, over the XML reader of
// http/xml/) and the multistatus answer, written one resource at a time (WriteResource) so that
// a folder of thousands of entries is answered in slices that go out as they are made.
//
// Live properties (all in DAV:): resourcetype, getcontentlength, getlastmodified, getetag,
// getcontenttype, creationdate, displayname, supportedlock, lockdiscovery, and the quota
// properties quota-available-bytes and quota-used-bytes, which, as RFC 4331 says, only a
// request that names them gets. A file's getetag is the strong validator that GET sends for it
// (http/http_range.h), so a client that compares the two sees the same version. A folder has no
// length, type or entity tag; an item with no record on the disk (a folder of the tree that
// only groups mappings) has no times either. Dead properties are the elements a PROPPATCH
// stored, given back byte for byte (each carries its namespaces).
//
// Pure functions on caller-owned strings; no I/O, no lock.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace marlox {

// A property's name: its namespace (empty for none) and local name.
struct DavPropertyName {
    std::string ns;
    std::string name;
    bool operator==(const DavPropertyName& other) const { return ns == other.ns && name == other.name; }
};

// A stored (dead) property: its name and the whole element as XML with its namespaces
// declared on it.
struct DavDeadProperty {
    DavPropertyName name;
    std::string xml;
};

struct PropfindQuery {
    enum Kind : uint8_t { PROPFIND_ALLPROP = 0, PROPFIND_PROPNAME, PROPFIND_PROP };
    Kind kind = PROPFIND_ALLPROP;
    // PROPFIND_PROP: the names asked for; PROPFIND_ALLPROP: those of its "include".
    std::vector<DavPropertyName> names;
    // Whether answering needs the stored properties (allprop, propname, or a name that is not
    // live).
    bool NeedsDeadProperties() const;
};

// Reads a PROPFIND body; an empty one asks for allprop (RFC 4918, 9.1). False for a body that
// is not well-formed, not a DAV: propfind, or holds none of allprop, propname and prop.
bool ParsePropfind(std::string_view body, PropfindQuery& query);

// True for the names of the live properties above (they cannot be set or removed by PROPPATCH).
bool IsLiveProperty(std::string_view ns, std::string_view name);

// One instruction of a PROPPATCH body, in document order: set name to the element xml (the
// whole property element, its namespaces declared on it), or remove name.
struct ProppatchOperation {
    bool remove = false;
    DavPropertyName name;
    std::string xml;
};

// Reads a PROPPATCH body (RFC 4918, 9.2): a DAV: propertyupdate of set and remove elements, each
// with one prop of properties. False for a body that is not well-formed, not a propertyupdate,
// or names no property.
bool ParseProppatch(std::string_view body, std::vector<ProppatchOperation>& operations);

// The <D:response> of a PROPPATCH: each property with its status code (200, 403, 409, 424, 507),
// one propstat per code, in the order the codes first appear.
struct DavPropertyStatus {
    DavPropertyName name;
    int status = 200;
};
void WritePropertyStatuses(std::string_view href, const std::vector<DavPropertyStatus>& statuses, std::string& out);

// One resource of a multistatus answer. The views stay valid while it is written.
struct DavResource {
    std::string_view href;  // percent-encoded; a folder's ends with "/"
    std::string_view name;  // displayname
    bool collection = false;
    bool hasRecord = false;  // the times (and for a file the length and identity) below are known
    uint64_t size = 0;
    int64_t modified = 0;  // seconds since the epoch
    int64_t modifiedNanoseconds = 0;
    int64_t created = 0;
    uint64_t inode = 0;
    bool hasQuota = false;
    uint64_t quotaAvailable = 0;
    uint64_t quotaUsed = 0;
    // The <D:activelock> elements of its locks (the lock store's), or empty.
    std::string_view locks;
    const std::vector<DavDeadProperty>* dead = nullptr;
};

// '<?xml ...?><D:multistatus xmlns:D="DAV:">' and its end.
void BeginMultistatus(std::string& out);
void EndMultistatus(std::string& out);
// One <D:response> for resource as query asks: a propstat of the properties found (200) and,
// for a prop request, one of those it does not have (404).
void WriteResource(const PropfindQuery& query, const DavResource& resource, std::string& out);

// The ISO 8601 form of creationdate ("2027-01-05T02:00:00Z").
std::string CreationDate(int64_t seconds);

// <D:href> text of a path: percent-encoded but for letters, digits, "-._~/"; a folder's gets a
// final "/".
void AppendHref(std::string& out, std::string_view path, bool collection);

// An error body of RFC 4918 (16): '<D:error xmlns:D="DAV:"><D:condition/></D:error>'.
std::string DavErrorBody(std::string_view condition);

}  // namespace marlox
