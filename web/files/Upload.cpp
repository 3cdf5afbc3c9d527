#include "web/files/Upload.h"

#include <filesystem>

#include "base/fs/EntryNames.h"
#include "http/CFlashUpload.h"
#include "messages/MessageCatalog.h"
#include "messages/Report.h"
#include "users/CUser.h"
#include "web/DravoHTTP.h"
#include "web/dav/WriteCheck.h"

namespace marlox {

namespace {

// A name the upload may create in a real folder.
bool IsPlainFileName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

void RefuseUpload(DravoHTTP& connection) {
    // The client learns why before the connection ends; the body is not read.
    ReportMessage(HttpCatalog, HttpMsg::ERR_HTTP_FLASH_UPLOAD_FAILED);
    connection.send_forbidden_and_close();
}

}  // namespace

std::string NewUploadTarget(const std::string& path, const VfsNode& root, const VfsCursor& resolved,
                            const Principal& who) {
    const VfsEffective& full = resolved.effective;
    if (full.realPath.empty())
        return std::string();
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return std::string();
    const std::string name = path.substr(slash + 1);
    if (!IsPlainFileName(name))
        return std::string();
    std::string parentPath = path.substr(0, slash);
    if (parentPath.empty())
        parentPath = "/";
    VfsCursor parent;
    if (!parent.Resolve(parentPath, root) || parent.effective.fileType != 1 || parent.effective.realPath.empty())
        return std::string();
    // The full path must have failed only for its last element: its walk reached the file's
    // place in that folder, where nothing exists yet (not even a dangling link).
    std::string target = NormalizeVfsPath(JoinRealPath(parent.effective.realPath, name));
    if (target != full.realPath)
        return std::string();
    // A name the tree maps (the walk ended on its node) is that mapping's, whose own rights
    // decide as for a replace; any other new name is created in the folder.
    const AccessDecision allowed =
        resolved.node != nullptr ? Decide(who, ACCESS_REPLACE, full) : Decide(who, ACCESS_CREATE, parent.effective);
    if (!allowed) {
        MX_TRACE("%s\n", RefusalText(who, allowed).c_str());
        return std::string();
    }
    std::error_code error;
    if (std::filesystem::symlink_status(target, error).type() != std::filesystem::file_type::not_found)
        return std::string();
    return target;
}

void ServeUpload(DravoHTTP& connection) {
    if (connection.foreign_origin_refused())
        return;
    if (!connection.currentUser()) {
        RefuseUpload(connection);
        return;
    }
    const std::shared_ptr<const VfsNode> root = connection.currentUser()->GetFileSystem();
    if (!root) {
        RefuseUpload(connection);
        return;
    }
    std::string& path = connection.request.path;  // Resolve normalises it in place
    // The new file's name, as the client sent it: a name no listing could show, or one that
    // another client would read as a path, is refused with the reason (an upload into a folder,
    // the path ending with "/", "." or "..", is refused below like any other folder target; the
    // connection skips the unread body of a refused request, or ends when it cannot).
    if (const size_t slash = path.rfind('/'); slash != std::string::npos && slash + 1 < path.size()) {
        const std::string_view name = std::string_view(path).substr(slash + 1);
        const char* problem = name == "." || name == ".." ? nullptr : fs::EntryNameProblem(name);
        if (problem != nullptr) {
            ReportMessage(HttpCatalog, HttpMsg::ERR_HTTP_FLASH_UPLOAD_FAILED);
            connection.textBody = problem;
            connection.send_answer(400, "Bad Request", "text/plain; charset=utf-8", connection.textBody);
            return;
        }
    }
    VfsCursor cursor;
    std::string target;
    bool replaces = false;
    if (cursor.Resolve(path, *root)) {
        replaces = true;
        // A folder cannot be replaced by a file: refused like a missing right.
        if (cursor.effective.fileType != 1 && Decide(connection.principal(), ACCESS_REPLACE, cursor.effective))
            target = cursor.effective.realPath;
    } else {
        // A new file: only its last element is missing.
        target = NewUploadTarget(path, *root, cursor, connection.principal());
    }
    if (target.empty()) {
        RefuseUpload(connection);
        return;
    }
    // A WebDAV lock on the file (or on the folder that gets a new one) keeps the upload out
    // unless the request carries its token.
    if (const LockVerdict verdict = MayWrite(connection, path, target, replaces ? WRITE_CONTENT : WRITE_MEMBER);
        !verdict) {
        SendLockRefusal(connection, verdict);
        return;
    }
    MX_TRACE("\n \"%s\" information : ;", path.c_str());
    cursor.TraceEffective();
    auto* upload = new CFlashUpload(connection, std::move(target));
    // The file is written beneath its mapping's folder: never through a link out of it.
    upload->SetMapping(cursor.effective.Mapped());
    connection.handlerObject.reset(upload);
    if (upload->Start() != 0) {
        // The receiver may have begun reading the body: no answer can be framed any more.
        ReportMessage(HttpCatalog, HttpMsg::ERR_HTTP_FLASH_UPLOAD_FAILED);
        connection.RequestDestroy();
    }
}

}  // namespace marlox
