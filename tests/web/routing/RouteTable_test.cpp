/*
 * Checks which handler a request is given, without running a handler or opening a connection.
 * Request builds the few fields the lookup reads, and ExpectCases passes each one to Find and
 * compares the handler's address and the reason for a miss. The first test states the lookup rules
 * on a small table of its own; the second applies the same check to the table a listener is
 * constructed with. In both, a SOAP route is added only halfway, so the order of the steps
 * matters: the earlier cases rely on its absence.
 */
#include "web/routing/RouteTable.h"

#include <gtest/gtest.h>

#include <string>

#include "web/CHTTPListener.h"
#include "web/dav/DavRoutes.h"
#include "web/dav/Propfind.h"
#include "web/dav/Proppatch.h"
#include "web/dav/Put.h"
#include "web/files/Download.h"
#include "web/files/FileOperations.h"
#include "web/files/Thumbnail.h"
#include "web/files/Upload.h"
#include "web/pages/ServerPages.h"
#include "web/pages/SignPages.h"
#include "web/resumable/ResumableUpload.h"
#include "web/routing/WebRoutes.h"

namespace marlox {
namespace {

// Stand-ins that are only compared, never called.
void First(DravoHTTP& /*connection*/) {}
void Second(DravoHTTP& /*connection*/) {}
void Third(DravoHTTP& /*connection*/) {}
void Soap(DravoHTTP& /*connection*/) {}

// A request as the dispatcher sees it; action "-" stands for no "action" parameter.
RouteRequest Request(const char* method, const char* action, bool soap, const char* path = "/") {
    // Without an action, hasAction and action keep the defaults of RouteRequest.
    RouteRequest request;
    request.method = method;
    // The std::string makes this a comparison of text; two const char pointers would be compared
    // by address. An empty action is not "-", so it still sets hasAction, which the case "empty
    // action is an action" relies on.
    if (std::string(action) != "-") {
        request.hasAction = true;
        request.action = action;
    }
    request.soapAction = soap;
    request.path = path;
    return request;
}

// One lookup and its expected result. The name is only printed when a check fails, to tell the
// rows apart.
struct Case {
    const char* name;
    RouteRequest request;
    RouteHandler handler;  // null: missed for the reason below
    RouteMiss miss;
};

// Checks both halves of each match, so a lookup that finds no handler must also give the right
// reason. The checks are EXPECTs: a failing row doesn't stop the rows after it.
void ExpectCases(const RouteTable& table, const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        const RouteMatch match = table.Find(c.request);
        EXPECT_EQ(match.handler, c.handler) << c.name;
        // For a row with a handler the expected reason is ROUTE_FOUND, whatever its miss field
        // says; miss counts only when handler is null.
        EXPECT_EQ(match.miss, c.handler != nullptr ? ROUTE_FOUND : c.miss) << c.name;
    }
}

// The rules of the table on rows of its own: an action before a SOAPAction before the method,
// the longest path prefix of a method, exact comparisons, and a registration that replaces.
TEST(RouteTable, PrecedenceAndMatching) {
    // GET has two rows, one without a prefix and one for "/s/", so that the cases can tell the
    // longest prefix from the general row. "/s/token" begins with "/s/" and gets Third; "/s" is
    // one character short and "/x/s/token" has it in the wrong place, so both get Second.
    RouteTable table;
    table.AddAction("one", &First);
    table.AddMethod("GET", &Second);
    table.AddMethod("GET", &Third, "/s/");
    table.AddMethod("PROPFIND", &Third);
    // Run before any SOAP route exists. A SOAPAction then ends in ROUTE_NO_SOAP_SERVICE even for
    // POST, and an unknown action is a miss of its own: neither falls back to the method's row.
    const std::vector<Case> withoutSoap{
        {"action, any method", Request("PUT", "one", false), &First, ROUTE_FOUND},
        {"action before SOAPAction", Request("POST", "one", true), &First, ROUTE_FOUND},
        {"unknown action", Request("GET", "two", false), nullptr, ROUTE_UNKNOWN_ACTION},
        {"unknown action with SOAPAction", Request("POST", "two", true), nullptr, ROUTE_UNKNOWN_ACTION},
        {"empty action is an action", Request("GET", "", false), nullptr, ROUTE_UNKNOWN_ACTION},
        {"action compared exactly", Request("GET", "One", false), nullptr, ROUTE_UNKNOWN_ACTION},
        {"SOAPAction without a SOAP route", Request("POST", "-", true), nullptr, ROUTE_NO_SOAP_SERVICE},
        {"method", Request("GET", "-", false, "/a/b"), &Second, ROUTE_FOUND},
        {"longest prefix", Request("GET", "-", false, "/s/token"), &Third, ROUTE_FOUND},
        {"prefix not begun", Request("GET", "-", false, "/x/s/token"), &Second, ROUTE_FOUND},
        {"prefix is not the whole name", Request("GET", "-", false, "/s"), &Second, ROUTE_FOUND},
        {"extension method", Request("PROPFIND", "-", false), &Third, ROUTE_FOUND},
        {"methods are case-sensitive", Request("get", "-", false), nullptr, ROUTE_NO_METHOD},
        {"unserved method", Request("DELETE", "-", false), nullptr, ROUTE_NO_METHOD},
    };
    ExpectCases(table, withoutSoap);

    // From here a SOAPAction wins over the method, even for DELETE, which has no row. An action
    // still comes before it.
    table.AddSoapAction(&Soap);
    // A row is identified by its method and prefix together, so this replaces Second and leaves
    // the "/s/" row with Third.
    table.AddMethod("GET", &First);  // replaces the row without prefix
    ExpectCases(table, {
                           {"SOAPAction before method", Request("GET", "-", true), &Soap, ROUTE_FOUND},
                           {"SOAPAction, unserved method", Request("DELETE", "-", true), &Soap, ROUTE_FOUND},
                           {"action still first", Request("POST", "one", true), &First, ROUTE_FOUND},
                           {"replaced row", Request("GET", "-", false, "/a"), &First, ROUTE_FOUND},
                           {"other prefix kept", Request("GET", "-", false, "/s/t"), &Third, ROUTE_FOUND},
                       });
}

// The routes a listener's connections get: which request reaches which handler of the web
// layer, and the SOAP route added from above.
TEST(RouteTable, ListenerRoutes) {
    using namespace web_routes;
    // The listener is only constructed; its routes must be in place by then.
    CHTTPListener listener(0, 0, "");
    // The handlers are the real ones, compared by address. Rows with an action don't depend on the
    // method: download_zip is reached by GET and by POST. Names must match exactly, so "Admin" is
    // unknown although "admin" is served.
    const std::vector<Case> cases{
        {"admin page", Request("GET", "admin", false), &ServeAdminPage, ROUTE_FOUND},
        {"browse page", Request("GET", "browse", false), &ServeBrowsePage, ROUTE_FOUND},
        {"WSDL", Request("GET", "wsdl", false), &ServeWsdl, ROUTE_FOUND},
        {"discarding the working copy", Request("POST", "discard_changes", false), &ServeDiscardChanges, ROUTE_FOUND},
        {"ZIP by POST", Request("POST", "download_zip", false), &ServeZipDownload, ROUTE_FOUND},
        {"ZIP by GET", Request("GET", "download_zip", false), &ServeZipDownload, ROUTE_FOUND},
        {"sign-in", Request("GET", "signin", false), &ServeSignIn, ROUTE_FOUND},
        {"sign-out", Request("GET", "signout", false), &ServeSignOut, ROUTE_FOUND},
        {"check", Request("HEAD", "check_connection", false), &ServeConnectionCheck, ROUTE_FOUND},
        {"check before SOAPAction", Request("POST", "check_connection", true), &ServeConnectionCheck, ROUTE_FOUND},
        {"action names are exact", Request("GET", "Admin", false), nullptr, ROUTE_UNKNOWN_ACTION},
        {"unknown action", Request("GET", "nothing", false), nullptr, ROUTE_UNKNOWN_ACTION},
        {"download", Request("GET", "-", false, "/Folder/file.bin"), &ServeDownload, ROUTE_FOUND},
        {"HEAD is a download", Request("HEAD", "-", false, "/"), &ServeDownload, ROUTE_FOUND},
        {"upload", Request("POST", "-", false, "/Folder/new.bin"), &ServePost, ROUTE_FOUND},
        {"resumable upload", Request("PATCH", "resumable", false, "/Folder/"), &ServeResumable, ROUTE_FOUND},
        {"new folder", Request("MKCOL", "-", false, "/Folder/New/"), &ServeMakeFolder, ROUTE_FOUND},
        {"delete", Request("DELETE", "-", false, "/Folder/file.bin"), &ServeDelete, ROUTE_FOUND},
        {"move", Request("MOVE", "-", false, "/Folder/file.bin"), &ServeMove, ROUTE_FOUND},
        {"copy", Request("COPY", "-", false, "/Folder/file.bin"), &ServeCopy, ROUTE_FOUND},
        {"deleted items", Request("GET", "trash", false), &ServeTrashList, ROUTE_FOUND},
        {"restore", Request("POST", "trash_restore", false), &ServeTrashRestore, ROUTE_FOUND},
        {"empty the trash", Request("POST", "trash_empty", false), &ServeTrashEmpty, ROUTE_FOUND},
        {"thumbnail (FILE_URL?thumb)", Request("GET", "thumb", false, "/Folder/a.jpg"), &ServeThumbnail, ROUTE_FOUND},
        {"no SOAP service yet", Request("POST", "-", true), nullptr, ROUTE_NO_SOAP_SERVICE},
        {"WebDAV options", Request("OPTIONS", "-", false, "/Folder/"), &ServeOptions, ROUTE_FOUND},
        {"properties", Request("PROPFIND", "-", false, "/Folder/"), &ServePropfind, ROUTE_FOUND},
        {"PUT a file", Request("PUT", "-", false, "/Folder/new.bin"), &ServePut, ROUTE_FOUND},
        {"set properties", Request("PROPPATCH", "-", false, "/Folder/a.bin"), &ServeProppatch, ROUTE_FOUND},
    };
    ExpectCases(listener.Routes(), cases);
    // PATCH is here although the table above serves it: it reaches ServeResumable through the
    // action "resumable", and without an action it has no row.
    for (const char* method : {"TRACE", "CONNECT", "PATCH", "SEARCH"})
        ExpectCases(listener.Routes(), {{method, Request(method, "-", false), nullptr, ROUTE_NO_METHOD}});

    // Added through the listener's own table, after the case above that expects
    // ROUTE_NO_SOAP_SERVICE for the same POST. Moved up, it would make that case fail.
    listener.Routes().AddSoapAction(&Soap);
    // GET and PUT have method rows of their own, so these cases show that the SOAPAction is looked
    // at first.
    ExpectCases(listener.Routes(), {
                                       {"SOAP", Request("POST", "-", true), &Soap, ROUTE_FOUND},
                                       {"SOAP by GET", Request("GET", "-", true), &Soap, ROUTE_FOUND},
                                       {"SOAP by PUT", Request("PUT", "-", true), &Soap, ROUTE_FOUND},
                                   });
}

}  // namespace
}  // namespace marlox
