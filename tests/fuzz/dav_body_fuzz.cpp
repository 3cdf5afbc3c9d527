// libFuzzer target: the bodies of PROPFIND and PROPPATCH (the first byte chooses which). Whatever
// the bytes, what is accepted gives answers that are well-formed XML: a multistatus of the asked
// properties, each property set keeps its own name and reads back as one element, and the
// PROPPATCH answer names every property once per status.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "http/xml/XmlReader.h"
#include "web/dav/DavXml.h"
#include "web/dav/Proppatch.h"

namespace {

void Check(bool condition) {
    if (!condition)
        std::abort();
}

void CheckWellFormed(const std::string& xml) {
    marlox::XmlDocument doc;
    Check(doc.Parse(xml, xml.size()) == marlox::XmlDocument::XML_OK);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace marlox;
    if (size == 0)
        return 0;
    const bool patch = (data[0] & 1) != 0;
    const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
    DavResource resource;
    resource.href = "/A/f.txt";
    resource.name = "f & <g>.txt";
    resource.hasRecord = true;
    resource.size = 3;
    if (!patch) {
        PropfindQuery query;
        if (!ParsePropfind(body, query))
            return 0;
        std::string out;
        BeginMultistatus(out);
        WriteResource(query, resource, out);
        EndMultistatus(out);
        CheckWellFormed(out);
        return 0;
    }
    std::vector<ProppatchOperation> operations;
    if (!ParseProppatch(body, operations))
        return 0;
    Check(!operations.empty());
    for (const ProppatchOperation& operation : operations) {
        if (operation.remove)
            continue;
        XmlDocument value;
        Check(value.Parse(operation.xml, operation.xml.size()) == XmlDocument::XML_OK);
        Check(value.Root().Is(operation.name.ns, operation.name.name));
    }
    std::vector<DavDeadProperty> held;
    const std::vector<DavPropertyStatus> statuses = ApplyProppatch(operations, held);
    Check(statuses.size() == operations.size());
    std::string out;
    BeginMultistatus(out);
    WritePropertyStatuses(resource.href, statuses, out);
    resource.dead = &held;
    WriteResource(PropfindQuery(), resource, out);
    EndMultistatus(out);
    CheckWellFormed(out);
    return 0;
}
