#include "web/DravoHTTP.h"
#include "web/dav/DavRoutes.h"
#include "web/dav/Propfind.h"
#include "web/dav/Proppatch.h"
#include "web/dav/Put.h"
#include "web/resumable/ResumableUpload.h"
#include "web/routing/RouteTable.h"

namespace marlox {

void ServeOptions(DravoHTTP& connection) {
    connection.start_response(200, "OK");
    connection.add_header("DAV", "1, 2");
    connection.add_header("Allow", kDavAllow);
    connection.add_header("MS-Author-Via", "DAV");
    AddResumableOptions(connection);
    connection.add_content_length(0);
    // A body (none is defined) is skipped before the next request, or ends the connection.
    connection.consume_header();
    connection.send_header(true);
}

void AddDavRoutes(RouteTable& table) {
    table.AddMethod("OPTIONS", &ServeOptions);
    table.AddMethod("PROPFIND", &ServePropfind);
    table.AddMethod("PUT", &ServePut);
    table.AddMethod("PROPPATCH", &ServeProppatch);
}

}  // namespace marlox
