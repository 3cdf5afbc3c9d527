#include "web/DravoHTTP.h"

#include <cassert>
#include <filesystem>
#include <mutex>

#include "base/BlockPool.h"
#include "base/CDiskFile.h"
#include "http/CFlashUpload.h"
#include "messages/MessageCatalog.h"
#include "messages/Report.h"
#include "users/CUser.h"
#include "users/CUserProvider.h"
#include "users/Rights.h"
#include "web/CHTTPListener.h"
#include "web/ServerOrigin.h"
#include "web/SignInThrottle.h"
#include "web/routing/RouteTable.h"

namespace marlox {

namespace {

const std::string kAdminRight = "Admin";
// The user name of the sign-out route's dummy credentials; never an account.
constexpr std::string_view kSignOutUser = "signout";

constexpr std::string_view kSignedOutPage =
    "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>Signed out</title></head>"
    "<body><h1>You are signed out</h1><p>The browser no longer sends your password to this server. "
    "<a href=\"/?action=browse\">Continue</a> or <a href=\"/?action=signin\">sign in again</a>.</p>"
    "</body></html>\n";

// The sign-out route refuses every request that does not carry the dummy "signout" account; a
// browser that comes here by a plain link shows this body when its prompt is cancelled, and the
// script replaces the browser's remembered credentials by that dummy account.
constexpr std::string_view kSignOutBody =
    "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>Signing out</title></head>"
    "<body><h1>Signing out</h1><p>If this page stays, close the browser to sign out.</p><script>"
    "var x=new XMLHttpRequest();x.open('GET','/?action=signout',true,'signout','signout');"
    "x.onloadend=function(){location.href='/?action=browse';};x.send();</script></body></html>\n";

constexpr std::string_view kNoAccountBody =
    "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>No account yet</title></head>"
    "<body><h1>No account is set up yet</h1><p>This server has no user account yet. Its owner sets "
    "one up from the administration page, opened on the server's own machine.</p></body></html>\n";

// Appends path percent-encoded: every byte except letters, digits, "-", ".", "_", "~" and "/"
// becomes "%" and two upper-case hexadecimal digits, so the text can stand in a Location
// header and a page can decode each segment.
void AppendEncodedPath(std::string& out, std::string_view path) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (char c : path) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9') || c == '-' ||
            c == '.' || c == '_' || c == '~' || c == '/') {
            out += c;
        } else {
            out += '%';
            out += kHex[byte >> 4];
            out += kHex[byte & 15];
        }
    }
}

// A name the upload may create in a real folder.
bool IsPlainFileName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

}  // namespace

namespace {

// Made once and never destroyed: engine workers may free connections until the process ends.
BlockPool& ConnectionPool() {
    static BlockPool& pool = *new BlockPool(sizeof(DravoHTTP), [] {
        const ConnectionLimits& limits = CNetwork::Limits();
        return size_t{limits.maxConnections} + limits.localReserve;
    });
    return pool;
}

}  // namespace

void* DravoHTTP::operator new(size_t size) {
    void* block = operator new(size, std::nothrow);
    if (block == nullptr)
        throw std::bad_alloc();
    return block;
}

void* DravoHTTP::operator new([[maybe_unused]] size_t size, const std::nothrow_t&) noexcept {
    assert(size == sizeof(DravoHTTP));
    return ConnectionPool().Allocate();
}

void DravoHTTP::operator delete(void* block) noexcept { ConnectionPool().Release(block); }

void DravoHTTP::operator delete(void* block, const std::nothrow_t&) noexcept { ConnectionPool().Release(block); }

size_t DravoHTTP::pooled_objects() { return ConnectionPool().kept(); }

DravoHTTP::DravoHTTP(CHTTPListener* listener_) : CNetConnection(listener_), directory_(GetUserDirectory()) {}

DravoHTTP::~DravoHTTP() {
    currentUser_.reset();
    session_.reset();
    soapBridge.reset();
    zipDownload.reset();
}

void DravoHTTP::RequestDestroy() {
    MX_TRACE("%x destroy called!\n", TraceId());
    CHTTP::RequestDestroy();
}

CHTTPListener& DravoHTTP::listener() const { return static_cast<CHTTPListener&>(*owningListener); }

SSL_CTX* DravoHTTP::acquire_tls_context() { return listener().AcquireTlsContext(); }

bool DravoHTTP::redirect_to_https() {
    if (IsTls() || listener().RedirectToHttps.load(std::memory_order_relaxed) == 0 || IsLocalPeer() ||
        !listener().TlsOffered())
        return false;
    // 307 keeps the method and body of a POST and is not cached for good: turning the setting
    // off takes effect at once. The request's target is used as received (still encoded).
    std::string location = "https://" + server_address() + request.path;
    if (!request.query.empty())
        location += "?" + request.query;
    start_response(307, "Temporary Redirect");
    add_header("Location", location);
    add_content_length(0);
    add_connection_close();
    send_header(true);
    return true;
}

void DravoHTTP::end_header() {
    if (session_ && !sessionId().empty()) {
        char cookie[kSessionCookieLength];
        add_header("Set-Cookie", WriteSessionCookie(sessionId(), cookie));
    }
    if (userFileAnswer_) {
        // A user's file is the user's content, not the server's: no type guessing, and HTML
        // runs in a unique origin, so its scripts cannot act on this server's pages.
        add_header("X-Content-Type-Options", "nosniff");
        add_header("Content-Security-Policy", "sandbox");
    }
    // A day, not a year: the browser forgets it soon after the setting is turned off (it holds
    // for every port of the host).
    if (IsTls() && listener().RedirectToHttps.load(std::memory_order_relaxed) != 0)
        add_header("Strict-Transport-Security", "max-age=86400");
    // The connection ends after a service answer (closeServiceAnswers), and after the answer to
    // a request that asked for the close or came as HTTP/1.0: the answer says so, or a client
    // would send its next request on a connection that is going away.
    if (closeServiceAnswers || (!closeAfterResponse && (connection_close_requested() || request.version == "HTTP/1.0")))
        add_connection_close();
    CHTTP::end_header();
}

// ---------------------------------------------------------------------------------------------
// Routing

void DravoHTTP::dispatch() {
    if (redirect_to_https()) [[unlikely]]
        return;
    // Both decoded before the query is split: an encoded "&" or "=" separates.
    UrlDecodePath(request.path);
    UrlDecode(request.query);
    request.ParseParameters();
    find_session();
    if (signInRetryAfter_ > 0) {
        const std::string seconds = std::to_string(signInRetryAfter_);
        start_response(429, "Too Many Requests");
        add_header("Retry-After", seconds);
        add_content_length(0);
        // The body of the request (an upload, a SOAP call) is not read.
        add_connection_close();
        consume_header();
        send_header(true);
        return;
    }

    const auto action = request.parameters.find(std::string_view("action"));
    RouteRequest route;
    route.method = request.method;
    if (action != request.parameters.end()) {
        route.hasAction = true;
        route.action = action->second;
    } else {
        route.soapAction = has_soap_action();
    }
    route.path = request.path;
    const RouteMatch match = listener().Routes().Find(route);
    if (match.handler != nullptr) [[likely]] {
        match.handler(*this);
        return;
    }
    switch (match.miss) {
        case ROUTE_NO_SOAP_SERVICE:
            // No SOAP service in this server: the request cannot be served, as if unparseable.
            MX_TRACE("%x no SOAP bridge\n", TraceId());
            RequestDestroy();
            return;
        case ROUTE_NO_METHOD:
            send_not_implemented();
            return;
        default:
            send_not_found();
            return;
    }
}

void DravoHTTP::send_not_implemented() {
    start_response(501, "Not Implemented");
    add_content_length(0);
    // A Content-Length body is skipped before the next request, as after any answer; a body of
    // another framing would be read as the next request: the connection ends after the answer.
    if (request.FindHeader("Transfer-Encoding") != nullptr)
        add_connection_close();
    consume_header();
    send_header(true);
}

void DravoHTTP::find_session() {
    CHTTPListener& owner = listener();
    if (const http_header_option* cookie = request.FindHeader("Cookie")) {
        session_.reset();
        std::string_view id;
        if (FindSessionCookie(cookie->value, id)) {
            // Looking up changes nothing in the table: a shared hold of the table's lock is
            // enough and lets requests of other connections look up at the same time.
            std::shared_lock<std::shared_mutex> guard(owner.sessionLock);
            const auto found = owner.sessions.find(id);
            if (found != owner.sessions.end()) {
                session_ = found->second;
                use_session_id(found->first);
                session_->lastAccess.store(owner.Now(), std::memory_order_relaxed);
            }
        }
    }
    if (!session_) {
        CHTTPListener::NewSession fresh;
        CHTTPListener::SessionTable::node_type dropped;  // freed after the lock is released
        if (CHTTPListener::PrepareSession(fresh)) {
            std::unique_lock<std::shared_mutex> guard(owner.sessionLock);
            auto* entry = owner.create_session(std::move(fresh), dropped);
            session_ = entry->second;
            use_session_id(entry->first);
        }
    }
    if (!session_)
        sessionId_ = std::string_view();
    sign_in();
}

const std::string& DravoHTTP::peer_address() {
    if (peer_.empty()) {
        char address[256];
        if (!GetPeerAddress(address))
            peer_ = address;
    }
    return peer_;
}

void DravoHTTP::sign_in() {
    currentUser_.reset();
    namedUser_ = false;
    hasCredentials_ = false;
    signInRetryAfter_ = 0;
    if (!directory_)
        return;
    std::shared_ptr<CUser> user;
    hasCredentials_ = request.ParseBasicCredentials();
    const std::string& name = request.user;
    if (hasCredentials_ && name != kSignOutUser) {
        SignInThrottle& throttle = SignInThrottle::Instance();
        const int64_t now = listener().Now();
        signInRetryAfter_ = throttle.RetryAfter(peer_address(), now);
        if (signInRetryAfter_ > 0)
            return;
        {
            std::lock_guard<std::mutex> guard(directory_->Mutex());
            user = directory_->FindUserByName(name.c_str());
        }
        // The digest is checked under the user's own lock, outside the directory's: a user stays
        // valid while it is held, whatever a save does to the directory meanwhile.
        if (user && user->CheckPassword(request.password.c_str())) {
            currentUser_ = std::move(user);
        } else {
            // Only a digest of what was tried is kept, to know a repeated attempt.
            const size_t tried = std::hash<std::string>{}(name)*31 + std::hash<std::string>{}(request.password);
            throttle.Failed(peer_address(), tried, now);
        }
        // The default user has no name: its empty name and password are no sign-in.
        namedUser_ = currentUser_ && !name.empty();
    }
    if (!currentUser_) {
        std::lock_guard<std::mutex> guard(directory_->Mutex());
        currentUser_ = directory_->GetDefaultUser();
    }
}

bool DravoHTTP::foreign_origin_refused() {
    const http_header_option* host = request.FindHeader("Host");
    const http_header_option* origin = request.FindHeader("Origin");
    // Browsers always send Host; a request without one comes from a program, not from a page.
    bool own = host == nullptr || HostNamesThisServer(host->value, MachineNames());
    if (!own) {
        std::string extra;
        {
            std::shared_lock<std::shared_mutex> guard(listener().listenerLock);
            extra = listener().ServerNames;
        }
        own = !extra.empty() && HostNamesThisServer(host->value, SplitServerNames(extra));
    }
    if (own && origin != nullptr)
        own = host != nullptr && OriginMatchesHost(origin->value, host->value);
    if (own)
        return false;
    MX_TRACE("%x refused: Host or Origin of another site\n", TraceId());
    start_response(403, "Forbidden");
    add_content_length(0);
    add_connection_close();
    consume_header();
    send_header(true);
    return true;
}

bool DravoHTTP::admin_access_denied() {
    if (foreign_origin_refused())
        return true;
    int requireLocal;
    int requireAuth;
    {
        std::shared_lock<std::shared_mutex> guard(listener().listenerLock);
        requireLocal = listener().AdminRequireLocalConnection;
        requireAuth = listener().AdminRequireHttpAuth;
    }
    bool allow;
    if (requireLocal != 0 && !IsLocalPeer())
        allow = false;
    else if (requireAuth == 0 || (currentUser_ && currentUser_->HasRight(kAdminRight)))
        allow = true;
    else  // no administrator signed in: only while there is no user at all, from this machine
        allow = !(directory_ && directory_->GetUserCount() > 0) && IsLocalPeer();
    if (allow)
        return false;
    send_unauthorized();
    return true;
}

bool DravoHTTP::browse_access_denied() {
    if (currentUser_)
        return false;
    send_unauthorized();
    return true;
}

void DravoHTTP::serve_sign_in() {
    if (!namedUser_) {
        send_unauthorized();
        return;
    }
    std::string location = "/?action=browse";
    const auto path = request.parameters.find(std::string_view("path"));
    if (path != request.parameters.end() && !path->second.empty() && path->second.front() == '/') {
        location += '#';
        AppendEncodedPath(location, path->second);
    }
    send_see_other(location);
}

void DravoHTTP::serve_sign_out() {
    if (hasCredentials_ && request.user == kSignOutUser) {
        textBody.assign(kSignedOutPage);
        send_text(textBody.data(), static_cast<uint32_t>(textBody.size()), true);
        return;
    }
    send_unauthorized(kSignOutBody);
}

std::shared_ptr<CClassicUserProvider> DravoHTTP::GetWorkingDirectory() {
    if (!session_)
        return nullptr;
    if (!session_->workingDirectory) {
        auto copy = std::make_shared<CClassicUserProvider>();
        if (directory_)
            CopyUserDirectory(*directory_, *copy);
        session_->workingDirectory = std::move(copy);
    }
    return session_->workingDirectory;
}

// ---------------------------------------------------------------------------------------------
// Pages

std::string DravoHTTP::server_address() {
    if (const http_header_option* host = request.FindHeader("Host"))
        return std::string(host->value);
    char address[256];
    GetLocalAddress(address);
    return std::string(address) + ":3334";
}

void DravoHTTP::serve_page(const char* pagePath, const char* field) {
    // The administration page names the rights as the server's table does.
    const std::map<std::string, std::string> fields{{field, server_address()}, {"right_names", RightNamesText()}};
    serve_template(fields, pagePath);
}

bool DravoHTTP::serve_template(const std::map<std::string, std::string>& fields, const char* pagePath) {
    const std::string name = listener().ProgramFolder() + pagePath;
    CDiskFile page;
    if (page.Open(name.c_str(), CDiskFile::MODE_READ, CDiskFile::OPEN_EXISTING, CDiskFile::SHARE_READ) != 0) {
        send_not_found();
        return true;
    }
    const uint64_t size = page.Size();
    if (size > UINT32_MAX) {
        send_not_found();
        return true;
    }
    textBody.resize(size);
    if (size != 0 && page.Read(textBody.data(), static_cast<uint32_t>(size)) != size) {
        send_not_found();
        return true;
    }
    page.Close();
    for (const auto& [key, fieldValue] : fields) {
        std::string bracketed = "[" + key + "]";
        std::string value = fieldValue;
        // The service location in the WSDL names the scheme the WSDL was fetched with.
        if (key == "location" && IsTls()) {
            bracketed.insert(0, "http://");
            value.insert(0, "https://");
        }
        std::string out;
        size_t from = 0;
        for (size_t at = textBody.find(bracketed); at != std::string::npos; at = textBody.find(bracketed, from)) {
            out.append(textBody, from, at - from);
            out.append(value);
            from = at + bracketed.size();
        }
        if (from == 0)
            continue;
        out.append(textBody, from, std::string::npos);
        textBody.swap(out);
    }
    send_text(textBody.data(), static_cast<uint32_t>(textBody.size()), true);
    return false;
}

// ---------------------------------------------------------------------------------------------
// Downloads and uploads

void DravoHTTP::serve_download() {
    // Before any account exists, "/" leads the server's owner to the setup on the server's own
    // machine and tells anyone else why there is nothing to see. The redirection is a 303: a
    // browser must not remember it once accounts exist.
    if (request.path == "/" && directory_ && directory_->GetUserCount() == 0) {
        if (IsLocalPeer())
            send_see_other("/?action=admin#setup");
        else
            send_unauthorized(kNoAccountBody);
        return;
    }
    const std::shared_ptr<const VfsNode>& pages = listener().PagesTree();
    std::shared_ptr<const VfsNode> root;
    if (currentUser_)
        root = currentUser_->GetFileSystem();
    else
        root = pages;
    if (!root) {
        send_not_found();
        return;
    }
    VfsCursor cursor;
    bool page = root == pages;
    // Most requests name a file of the tree: it is opened at once, and the host is asked what
    // the path names only when that open fails (a folder, a missing file, a page), which spares
    // every download a look-up of its whole path.
    if (cursor.Resolve(request.path, *root, VfsCursor::OPEN_DECIDES) && cursor.effective.fileType == 0 &&
        !cursor.effective.realPath.empty() && send_resolved_file(cursor, page) == SEND_FILE_HANDLED)
        return;
    bool found = cursor.Resolve(request.path, *root);
    // A path that the user's tree does not hold is looked up among the web pages.
    if (!found && pages && root != pages) {
        found = cursor.Resolve(request.path, *pages);
        page = true;
    }
    if (!found) {
        send_not_found();
        return;
    }
    trace_resolution(cursor);
    if (cursor.effective.fileType == 1) {
        // The browsing page opens the folder named after "#": the decoded path, encoded again
        // in one canonical form, ending with "/".
        if (request.path == "/") {
            send_redirect("/?action=browse");
            return;
        }
        // Resolve has normalised the path in place; a trailing "/" comes back as "/.".
        std::string_view folder = request.path;
        if (folder.size() >= 2 && folder.substr(folder.size() - 2) == "/.")
            folder.remove_suffix(1);
        std::string location = "/?action=browse#";
        AppendEncodedPath(location, folder);
        if (location.back() != '/')
            location += '/';
        send_redirect(location);
        return;
    }
    // Resolve has just asked the disk about the real path: a missing file did not resolve.
    if (send_resolved_file(cursor, page, false) == SEND_FILE_NOT_FOUND)
        send_not_found();
}

CHTTP::SendFileResult DravoHTTP::send_resolved_file(const VfsCursor& cursor, bool page, bool trace) {
    if (trace)
        trace_resolution(cursor);
    // The web pages change with the server: the browser asks again every time (and gets a 304
    // when it holds the current version). A file of the user's tree is user content; the
    // server's pages are not.
    userFileAnswer_ = !page;
    const SendFileResult sent = send_file(cursor.effective.realPath.c_str(), page);
    userFileAnswer_ = false;
    return sent;
}

void DravoHTTP::trace_resolution(const VfsCursor& cursor) {
    if (!g_traceEnabled)
        return;
    MX_TRACE("\n \"%s\" information : ;", request.path.c_str());
    cursor.TraceEffective();
}

std::string DravoHTTP::new_upload_target(const std::string& path, const VfsNode& root, const VfsEffective& full) {
    if (!full.rights[right::file_write].allowed || full.realPath.empty())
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
    std::error_code error;
    if (std::filesystem::symlink_status(target, error).type() != std::filesystem::file_type::not_found)
        return std::string();
    return target;
}

void DravoHTTP::refuse_upload() {
    // The client learns why before the connection ends; the body is not read.
    ReportMessage(HttpCatalog, HttpMsg::ERR_HTTP_FLASH_UPLOAD_FAILED);
    send_forbidden_and_close();
}

void DravoHTTP::serve_upload() {
    if (foreign_origin_refused())
        return;
    if (!currentUser_) {
        refuse_upload();
        return;
    }
    const std::shared_ptr<const VfsNode> root = currentUser_->GetFileSystem();
    if (!root) {
        refuse_upload();
        return;
    }
    VfsCursor cursor;
    std::string target;
    if (cursor.Resolve(request.path, *root)) {
        // A folder cannot be replaced by a file: refused like a missing right.
        if (cursor.effective.rights[right::file_write].allowed && cursor.effective.fileType != 1)
            target = cursor.effective.realPath;
    } else {
        // A new file: only its last element is missing.
        target = new_upload_target(request.path, *root, cursor.effective);
    }
    if (target.empty()) {
        refuse_upload();
        return;
    }
    MX_TRACE("\n \"%s\" information : ;", request.path.c_str());
    cursor.TraceEffective();
    auto* upload = new CFlashUpload(*this, std::move(target));
    handlerObject.reset(upload);
    if (upload->Start() != 0) {
        // The receiver may have begun reading the body: no answer can be framed any more.
        ReportMessage(HttpCatalog, HttpMsg::ERR_HTTP_FLASH_UPLOAD_FAILED);
        RequestDestroy();
    }
}

}  // namespace marlox
