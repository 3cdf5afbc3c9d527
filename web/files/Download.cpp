#include "web/files/Download.h"

#include "messages/Report.h"
#include "users/CUser.h"
#include "users/CUserProvider.h"
#include "users/policy/AccessPolicy.h"
#include "web/CHTTPListener.h"
#include "web/DravoHTTP.h"
#include "web/pages/PageLinks.h"
#include "web/pages/SignPages.h"

namespace marlox {

void ServeDownload(DravoHTTP& connection) {
    http_request& request = connection.request;  // Resolve normalises its path in place
    const std::shared_ptr<CUserProvider>& directory = connection.directory();
    // Before any account exists, "/" leads the server's owner to the setup on the server's own
    // machine and tells anyone else why there is nothing to see. The redirection is a 303: a
    // browser must not remember it once accounts exist.
    if (request.path == "/" && directory && directory->GetUserCount() == 0) {
        if (connection.IsLocalPeer())
            connection.send_see_other("/?action=admin#setup");
        else
            connection.send_unauthorized(kNoAccountBody);
        return;
    }
    const std::shared_ptr<const VfsNode>& pages = connection.listener().PagesTree();
    std::shared_ptr<const VfsNode> root;
    if (connection.currentUser())
        root = connection.currentUser()->GetFileSystem();
    else
        root = pages;
    if (!root) {
        connection.send_not_found();
        return;
    }
    VfsCursor cursor;
    bool page = root == pages;
    // Most requests name a file of the tree: it is opened at once, and the host is asked what
    // the path names only when that open fails (a folder, a missing file, a page), which spares
    // every download a look-up of its whole path.
    // A file the user may not read is asked about below: it may name a folder.
    if (cursor.Resolve(request.path, *root, VfsCursor::OPEN_DECIDES) && cursor.effective.fileType == 0 &&
        !cursor.effective.realPath.empty() && Decide(connection.principal(), ACCESS_READ, cursor.effective) &&
        SendResolvedFile(connection, cursor, page) == CHTTP::SEND_FILE_HANDLED)
        return;
    bool found = cursor.Resolve(request.path, *root);
    // A path that the user's tree does not hold is looked up among the web pages.
    if (!found && pages && root != pages) {
        found = cursor.Resolve(request.path, *pages);
        page = true;
    }
    if (!found) {
        // A link sent by message, opened in a browser that has not signed in: what only a named
        // user's tree holds is found after signing in, and the sign-in page comes back here.
        if (!connection.namedUser() && WantsPage(request) && (request.method == "GET" || request.method == "HEAD"))
            SendSignInPage(connection, SIGNIN_ASKED, request.uri);
        else
            connection.send_not_found();
        return;
    }
    TraceResolution(connection, cursor);
    if (cursor.effective.fileType == 1) {
        // The browsing page opens the folder named after "#": the decoded path, encoded again
        // in one canonical form, ending with "/".
        if (request.path == "/") {
            connection.send_redirect("/?action=browse");
            return;
        }
        connection.send_redirect(FolderLocation(request.path));
        return;
    }
    const AccessDecision read = Decide(connection.principal(), ACCESS_READ, cursor.effective);
    if (!read) {
        MX_TRACE("%s\n", RefusalText(connection.principal(), read).c_str());
        connection.send_forbidden(read.reason);
        return;
    }
    // Resolve has just asked the disk about the real path: a missing file did not resolve.
    if (SendResolvedFile(connection, cursor, page, false) == CHTTP::SEND_FILE_NOT_FOUND)
        connection.send_not_found();
}

CHTTP::SendFileResult SendResolvedFile(DravoHTTP& connection, const VfsCursor& cursor, bool page, bool trace) {
    if (trace)
        TraceResolution(connection, cursor);
    // The web pages change with the server: the browser asks again every time (and gets a 304
    // when it holds the current version). A file of the user's tree is user content; the
    // server's pages are not.
    connection.set_user_file_answer(!page);
    // Below a mapping's folder the file is opened beneath it: never through a link out of it.
    const fs::MappedPath mapped = cursor.effective.Mapped();
    const CHTTP::SendFileResult sent = connection.send_file(cursor.effective.realPath.c_str(), page, &mapped);
    connection.set_user_file_answer(false);
    return sent;
}

void TraceResolution(const DravoHTTP& connection, const VfsCursor& cursor) {
    if (!g_traceEnabled)
        return;
    MX_TRACE("\n \"%s\" information : ;", connection.request.path.c_str());
    cursor.TraceEffective();
}

}  // namespace marlox
