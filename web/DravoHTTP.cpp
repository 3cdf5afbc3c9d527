#include "web/DravoHTTP.h"

#include <cassert>
#include <functional>
#include <mutex>
#include <shared_mutex>

#include "base/BlockPool.h"
#include "media/ThumbnailService.h"
#include "messages/Report.h"
#include "users/CUser.h"
#include "users/CUserProvider.h"
#include "web/CHTTPListener.h"
#include "web/auth/AccessChecks.h"
#include "web/auth/AdminPassword.h"
#include "web/auth/SessionLookup.h"
#include "web/auth/SignIn.h"
#include "web/auth/SignInThrottle.h"
#include "web/files/Thumbnail.h"
#include "web/routing/RouteTable.h"

namespace marlox {

namespace {

const std::string kAdminRight = "Admin";

constexpr std::string_view kAdminHttpsOnly =
    "Administration from another computer works only over HTTPS: open the same address with https:// "
    "(the same host and port), then sign in as an administrator.\n";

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
    shareForm.reset();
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
        add_header("Set-Cookie", WriteSessionCookie(sessionId(), IsTls(), cookie));
    }
    if (userFileAnswer_) {
        // A user's file is the user's content, not the server's: no type guessing, and HTML
        // runs in a unique origin, so its scripts cannot act on this server's pages.
        add_header("X-Content-Type-Options", "nosniff");
        add_header("Content-Security-Policy", "sandbox");
    } else {
        // Older browsers know only X-Frame-Options; both keep the pages out of other sites'
        // frames, where a click could be stolen.
        add_header("Content-Security-Policy", kPagePolicy);
        add_header("X-Frame-Options", "DENY");
    }
    // A share link's address is its secret: its pages send no Referer, and search engines keep
    // them out of their index.
    if (shareAnswer_) {
        add_header("Referrer-Policy", "no-referrer");
        add_header("X-Robots-Tag", "noindex, nofollow");
    } else {
        add_header("Referrer-Policy", "same-origin");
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
    shareAnswer_ = false;
    if (redirect_to_https()) [[unlikely]]
        return;
    // Both decoded before the query is split: an encoded "&" or "=" separates.
    UrlDecodePath(request.path);
    UrlDecode(request.query);
    request.ParseParameters();
    find_session();
    if (sign_in_refused())
        return;

    const auto action = request.parameters.find(std::string_view("action"));
    RouteRequest route;
    route.method = request.method;
    if (action != request.parameters.end()) {
        route.hasAction = true;
        route.action = action->second;
    } else if (IsThumbnailQuery(request.query)) {
        // FILE_URL?thumb is the file's thumbnail (web/files/Thumbnail.h): routed as an action.
        route.hasAction = true;
        route.action = "thumb";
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

bool DravoHTTP::sign_in_refused() {
    if (signInRetryAfter_ <= 0)
        return false;
    const std::string seconds = std::to_string(signInRetryAfter_);
    start_response(429, "Too Many Requests");
    add_header("Retry-After", seconds);
    add_content_length(0);
    // The body of the request (an upload, a SOAP call) is not read.
    add_connection_close();
    consume_header();
    send_header(true);
    return true;
}

void DravoHTTP::thumbnail_event(IoPacket* packet, uint64_t, bool) {
    // Released last: the count the thumbnail service took for the job.
    auto completing = PendingOperation::Adopt(*this);
    packet->Release();  // the job is free again: the connection's next request may submit it
    SendThumbnail(*this, *static_cast<ThumbJob*>(packet));
}

void DravoHTTP::send_not_implemented() {
    start_response(501, "Not Implemented");
    add_content_length(0);
    // Like any answer that reads no body: a Content-Length body is skipped before the next
    // request, and one that cannot be skipped (chunked) ends the connection after it (CHTTP).
    consume_header();
    send_header(true);
}

void DravoHTTP::find_session() {
    EnterSession(listener(), request, session_, sessionId_);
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

void DravoHTTP::sign_in(bool resume) {
    currentUser_.reset();
    SignInResult result;
    if (directory_) {
        const bool credentials = request.ParseBasicCredentials();
        uint8_t state = session_ ? session_->signIn.load(std::memory_order_acquire) : uint8_t{SESSION_BASIC};
        // The session's user goes where a request's credentials put the name (principal()).
        if ((state == SESSION_SIGNED_IN && (credentials || !session_->SignedInUser(request.user))) ||
            (state == SESSION_SIGNED_OUT && resume))
            state = SESSION_BASIC;
        // The client's address and the clock are read only for a sign-in to check.
        const bool attempt = state != SESSION_SIGNED_OUT && IsSignInAttempt(credentials, request.user);
        // The administrator password is read only for credentials that sign no user in.
        const std::function<bool(std::string_view)> isAdminPassword = [this](std::string_view password) {
            std::string stored;
            {
                std::shared_lock<std::shared_mutex> guard(listener().listenerLock);
                stored = listener().admin_password;
            }
            return !stored.empty() && AdminPasswordMatches(stored, password);
        };
        result = SignIn(*directory_, credentials, request.user, request.password, SignInThrottle::Instance(),
                        attempt ? std::string_view(peer_address()) : std::string_view(), attempt ? listener().Now() : 0,
                        state, state == SESSION_SIGNED_IN ? request.user : "", isAdminPassword);
    }
    currentUser_ = std::move(result.user);
    hasCredentials_ = result.hasCredentials;
    namedUser_ = result.namedUser;
    signInRetryAfter_ = result.retryAfter;
    adminPassword_ = result.adminPassword;
    // Only a sign-in that succeeds takes a signed-out session back.
    if (resume && namedUser_ && session_)
        session_->ResumeBasicSignIn();
}

bool DravoHTTP::foreign_origin_refused() {
    if (FromOwnPages(request, listener()))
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
    switch (admin_access_rule()) {
        case ADMIN_ALLOWED:
            return false;
        case ADMIN_HTTPS_ONLY:
            send_forbidden(kAdminHttpsOnly);
            return true;
        default:
            send_unauthorized();
            return true;
    }
}

bool DravoHTTP::admin_access_allowed() { return admin_access_rule() == ADMIN_ALLOWED; }

int DravoHTTP::admin_access_rule() {
    AdminAccessFacts facts;
    {
        std::shared_lock<std::shared_mutex> guard(listener().listenerLock);
        facts.requireLocal = listener().AdminRequireLocalConnection != 0;
        facts.requireAuth = listener().AdminRequireHttpAuth != 0;
    }
    facts.localPeer = IsLocalPeer();
    facts.adminSignedIn = currentUser_ && currentUser_->HasRight(kAdminRight);
    facts.namedUser = namedUser_;
    facts.anyUser = directory_ && directory_->GetUserCount() > 0;
    facts.tls = IsTls();
    facts.adminPassword = adminPassword_;
    return AdminAccessRule(facts);
}

bool DravoHTTP::browse_access_denied() {
    if (currentUser_)
        return false;
    send_unauthorized();
    return true;
}

void DravoHTTP::sign_in_with(const std::string& name, const std::string& password) {
    currentUser_.reset();
    SignInResult result;
    if (directory_)
        result =
            SignIn(*directory_, true, name, password, SignInThrottle::Instance(), peer_address(), listener().Now());
    currentUser_ = std::move(result.user);
    hasCredentials_ = false;
    namedUser_ = result.namedUser;
    signInRetryAfter_ = result.retryAfter;
    if (namedUser_ && session_)
        session_->SignInAs(name);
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

Principal DravoHTTP::principal() const {
    if (!namedUser_)
        return Principal{PRINCIPAL_GUEST, std::string_view()};
    return Principal{PRINCIPAL_USER, request.user};
}

std::string DravoHTTP::server_address() {
    if (const http_header_option* host = request.FindHeader("Host"))
        return std::string(host->value);
    char address[256];
    GetLocalAddress(address);
    return std::string(address) + ":3334";
}

}  // namespace marlox
