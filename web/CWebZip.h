#pragma once
// CWebZip: the "download_zip" action. It reads the whole request, takes every "<name>...</name>"
// element of its body as a virtual path of the current user's tree, answers 200 with a chunked
// "application/x-zip-compressed" body and "Connection: close", and feeds the archive writer one
// item at a time: each named path is walked depth first (the item itself, then everything below
// it, each folder before its content) and every item is stored under the last component of the
// named path followed by its name relative to that path. Named paths that do not resolve for the
// user are skipped. The connection ends after the archive, and at once on any failure (the
// client then sees a chunked body without its last chunk).
//
// A plain HTML form asks for the same archive without a script: a POST whose body is
// "application/x-www-form-urlencoded" with a field "folder" (a virtual folder; or "folder" in
// the query) and any number of fields "item" (names in that folder; none: the whole folder), and
// no "<name>" element, or a GET with "folder" in its query. Its answer is "application/zip" with "Content-Disposition:
// attachment" and the folder's name, so the browser streams it to disk; a form without a signed-in user gets 401.
//
// Ownership and threads: made by the dispatcher for one request and kept by the connection as
// zipDownload, which asks for its destruction (RequestDestroy) when the connection goes. Every
// step runs in the completion of the previous one on a worker; the walker, the names and the
// writer are touched by nothing else. The archive writer (a CStreamZip on the connection's
// socket) is an asynchronous object of its own, owned by this service and asked to destroy
// itself with it; all their operations run on the connection's socket, so neither is deleted
// before the connection, which outlives every operation it carries.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "users/VfsWalker.h"
#include "users/policy/AccessPolicy.h"
#include "web/CHTTPService.h"
#include "web/zip/CStreamZip.h"

namespace marlox {

class DravoHTTP;

class CWebZip : public CHTTPService {
public:
    explicit CWebZip(DravoHTTP& connection);
    ~CWebZip() override;

    // read_full_request with zip_request_event.
    void Start() override;
    // The ZIP of a share link's visitor (web/shares/): the item's folder linkPath of the
    // creator's tree root, walked as who (its name, the token, is copied), answered like a form's
    // (Content-Disposition under the folder's name). A GET archives the whole folder; a POST
    // reads a form whose "folder" is a folder below the item ("/": the item) and whose "item"s are
    // names in it. Called instead of Start.
    void StartForShareLink(std::shared_ptr<const VfsNode> root, const Principal& who, const std::string& linkPath);
    // The whole request is in the connection's full_request.
    void zip_request_event(IoPacket* packet, uint64_t bytes, bool failed);
    // Completion of each entry: feeds the next item, or finishes the archive.
    void next_entry(bool failed);

    // Every "<name>" element of body, left to right without overlap: the text "<name>", one or
    // more characters none of which is "<" (the name), then "</name>". Entities stay as sent.
    static std::vector<std::string> FindNames(std::string_view body);
    // The entry name of a walked item: the last component of the named path (normalised first:
    // "." elements dropped, an element removed with a following "..", a trailing "/" ignored),
    // then "/" and the relative name when that is not empty. A named path with no component
    // ("/", "/sub/..") gives the relative name alone.
    static std::string EntryName(std::string_view namedPath, const std::string& relativeName);
    // An archive entry name that extracts inside the folder it is extracted to: not empty, no
    // leading "/", and no element (between "/" or "\\") that is empty, "." or "..". Items whose
    // name fails this are left out of the archive.
    static bool IsSafeEntryName(std::string_view name);

    // True when a "Content-Type" value is the form encoding (parameters after ";" allowed).
    static bool IsFormType(std::string_view value);
    // The fields of a form body: the first "folder" and every "item", each decoded.
    static void ParseForm(std::string_view body, std::string& folder, std::vector<std::string>& items);
    // The named paths of a form's selection: the folder itself without items, else each item
    // (a plain name: not empty, ".", "..", nor holding "/") inside the folder. None when the
    // folder does not start with "/".
    static std::vector<std::string> SelectionNames(const std::string& folder, const std::vector<std::string>& items);
    // "attachment; filename=..." with the folder's last component and ".zip" ("files.zip" for the
    // root): an ASCII-only quoted name, then the exact UTF-8 name as RFC 5987 "filename*".
    static std::string ContentDisposition(std::string_view folder);

private:
    class Writer;
    void end_connection();
    void archive_done(bool failed);
    // Sends the answer's header, then the entries one after the other.
    void start_archive();

    DravoHTTP& connection_;
    Writer* writer_;
    std::vector<std::string> names_;
    size_t nextName_ = 0;
    std::string walkedPath_;
    std::string walkedName_;   // EntryName(walkedPath_, "")
    std::string entryName_;    // the current item's, kept for its capacity
    VfsEntry entry_;           // the current item's, kept for the capacity of its real path
    std::string mappingPath_;  // the current item's mapping folder
    std::string itemBeneath_;  // and its path below that folder
    bool form_ = false;        // asked by a form (or a GET): named download, form fields
    std::string folder_;       // the form's folder
    VfsWalker walker_;
    // The walk leaves out what the user may not list, be shown or read (the access policy).
    std::string userName_;  // what filter_'s principal names
    ListingFilter filter_{Principal{}, ListingFilter::FOR_DOWNLOAD};
    // A share link's visitor: the creator's tree, the link's principal (its name a view of
    // userName_) and the item's path in the tree; shareRoot_ is null otherwise.
    std::shared_ptr<const VfsNode> shareRoot_;
    Principal sharePrincipal_;
    std::string sharePath_;
};

}  // namespace marlox
