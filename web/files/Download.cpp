#include "web/files/Download.h"

#include <cctype>
#include <filesystem>
#include <string>
#include <system_error>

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

namespace {

// The page's compressed copy exists and is not older than the page (an edited page is sent as
// it is until the next build compresses it again).
bool FreshCompressedCopy(const std::string& page, const std::string& copy) {
    std::error_code error;
    const auto copyTime = std::filesystem::last_write_time(copy, error);
    if (error)
        return false;
    const auto pageTime = std::filesystem::last_write_time(page, error);
    return !error && copyTime >= pageTime;
}

bool SameCoding(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

std::string_view Trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

}  // namespace

bool AcceptsEncoding(std::string_view acceptEncoding, std::string_view coding) {
    bool accepted = false;
    bool named = false;
    while (!acceptEncoding.empty()) {
        const size_t comma = acceptEncoding.find(',');
        std::string_view item = acceptEncoding.substr(0, comma);
        acceptEncoding = comma == std::string_view::npos ? std::string_view() : acceptEncoding.substr(comma + 1);
        const size_t semicolon = item.find(';');
        std::string_view name = Trimmed(item.substr(0, semicolon));
        if (SameCoding(name, "x-gzip"))
            name = "gzip";
        bool positive = true;
        if (semicolon != std::string_view::npos) {
            const std::string_view weight = Trimmed(item.substr(semicolon + 1));
            if (weight.size() >= 2 && (weight[0] == 'q' || weight[0] == 'Q') && weight[1] == '=') {
                // "0", "0.", "0.0", "0.00", "0.000": refused; any other weight accepts.
                const std::string_view value = Trimmed(weight.substr(2));
                positive = value.find_first_not_of("0.") != std::string_view::npos || value.empty();
            }
        }
        if (SameCoding(name, coding)) {
            named = true;
            accepted = positive;
        } else if (name == "*" && !named) {
            accepted = positive;
        }
    }
    return accepted;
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
    const std::string& real = cursor.effective.realPath;
    CHTTP::SendFileResult sent = CHTTP::SEND_FILE_NOT_FOUND;
    if (page) {
        const std::string copy = real + ".gz";
        if (FreshCompressedCopy(real, copy)) {
            const http_header_option* accept = connection.request.FindHeader("Accept-Encoding");
            if (accept != nullptr && AcceptsEncoding(accept->value, "gzip")) {
                const std::string relative = std::string(mapped.relative) + ".gz";
                const fs::MappedPath copyMapped{mapped.folder, mapped.relative.empty() ? std::string_view() : relative,
                                                mapped.followLinks};
                const CHTTP::FileEncoding gzip{"gzip", real.c_str()};
                sent = connection.send_file(copy.c_str(), page, &copyMapped, &gzip);
            } else {
                const CHTTP::FileEncoding identity{};
                sent = connection.send_file(real.c_str(), page, &mapped, &identity);
            }
        }
    }
    if (sent == CHTTP::SEND_FILE_NOT_FOUND)
        sent = connection.send_file(real.c_str(), page, &mapped);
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
