/*
 * Registers handlers by action name and by method; the two handlers defined here leave what they
 * send or run with the connection, so that it lives on after they return.
 */
#include "web/routing/WebRoutes.h"

#include "web/CWebZip.h"
#include "web/DravoHTTP.h"
#include "web/dav/DavRoutes.h"
#include "web/dav/Lock.h"
#include "web/files/Download.h"
#include "web/files/FileOperations.h"
#include "web/files/Thumbnail.h"
#include "web/files/Upload.h"
#include "web/pages/QrCode.h"
#include "web/pages/ServerPages.h"
#include "web/pages/SignPages.h"
#include "web/resumable/ResumableUpload.h"
#include "web/shares/ShareLinkRoutes.h"

namespace marlox {

namespace web_routes {

void ServeZipDownload(DravoHTTP& connection) {
    auto* download = new CWebZip(connection);
    // The connection takes ownership before Start runs, so the download doesn't depend on this
    // function's frame; the raw pointer just serves for the call.
    connection.zipDownload.reset(download);
    download->Start();
}

void ServeConnectionCheck(DravoHTTP& connection) {
    // send_text gets a bare pointer and a length, so the text sits in the connection's own buffer
    // and not in a local that ends with this function.
    connection.textBody.assign("Connection OK");
    connection.send_text(connection.textBody.data(), static_cast<uint32_t>(connection.textBody.size()));
}

}  // namespace web_routes

void AddWebRoutes(RouteTable& table) {
    using namespace web_routes;
    table.AddAction("admin", &ServeAdminPage);
    table.AddAction("browse", &ServeBrowsePage);
    table.AddAction("wsdl", &ServeWsdl);
    table.AddAction("discard_changes", &ServeDiscardChanges);
    table.AddAction("download_zip", &ServeZipDownload);
    table.AddAction("signin", &ServeSignIn);
    table.AddAction("signout", &ServeSignOut);
    table.AddAction("check_connection", &ServeConnectionCheck);
    table.AddAction("qr", &ServeQrCode);
    table.AddAction("trash", &ServeTrashList);
    table.AddAction("trash_restore", &ServeTrashRestore);
    table.AddAction("trash_empty", &ServeTrashEmpty);
    table.AddAction("resumable", &ServeResumable);
    // FILE_URL?thumb (the dispatcher routes the "thumb" parameter as this action).
    table.AddAction("thumb", &ServeThumbnail);
    // These rows have no path prefix and so take a GET or HEAD that isn't claimed by a longer one;
    // a GET for /s/abc goes to the "/s/" row added by AddShareLinkRoutes below.
    table.AddMethod("GET", &ServeDownload);
    table.AddMethod("HEAD", &ServeDownload);
    // A POST is the multipart upload unless it speaks a resumable protocol.
    table.AddMethod("POST", &ServePost);
    table.AddMethod("MKCOL", &ServeMakeFolder);
    table.AddMethod("DELETE", &ServeDelete);
    table.AddMethod("MOVE", &ServeMove);
    table.AddMethod("COPY", &ServeCopy);
    AddDavRoutes(table);
    AddShareLinkRoutes(table);
    table.AddMethod("LOCK", &ServeLock);
    table.AddMethod("UNLOCK", &ServeUnlock);
}

}  // namespace marlox
