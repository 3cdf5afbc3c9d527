#pragma once
// DravoHTTP: the connection of the web application. For every request head it decodes the
// target, attaches the request to a browser session (found by its cookie or newly made), picks
// the user it serves (Basic credentials, else the default user) and hands the request to the
// handler that the listener's route table (web/routing/RouteTable.h) gives for its "action"
// parameter, else its SOAPAction header, else its method and path: pages, downloads, uploads,
// the SOAP bridge, the ZIP download; 404 for an unknown action, 501 for an unserved method.
// The handlers live in their rooms: web/pages/ (templates, sign-in pages), web/files/ (downloads,
// uploads), web/CWebZip, admin/WebServiceHTTP; web/auth/ decides who asks.
//
// Threads: like CHTTP, one stage at a time on a worker; the fields need no lock. The session is
// shared with other connections (its lock guards it); the listener's settings are read under
// the listener's lock. Lifetime: made by CHTTPListener::CreateConnection, ended only through
// RequestDestroy; it owns its upload receiver (handlerObject), its SOAP bridge and its ZIP
// download, and holds a reference to its session and its current user.
//
// Memory: connection objects come from one pool shared by all threads (base/BlockPool.h), so
// that a wave of connections reuses the memory of the previous one whichever worker accepts it;
// the pool keeps as many free objects as the listener may hold connections.

#include <cstddef>
#include <memory>
#include <new>
#include <string>
#include <string_view>

#include "http/CHTTP.h"
#include "net/CListen.h"
#include "users/VfsCursor.h"
#include "users/policy/AccessPolicy.h"
#include "web/CHTTPService.h"
#include "web/CHTTPSessionParam.h"

namespace marlox {

class CClassicUserProvider;
class CHTTPListener;
class CUser;
class CUserProvider;
struct ThumbJob;

class DravoHTTP final : public CHTTP, public CNetConnection {
public:
    // The policy of every answer that is not a user's file: the pages run only the scripts and
    // styles the server serves as files (no inline script, style attribute, eval or plug-in),
    // talk only to this server, and are never framed; images and media may also come from
    // the page's own data: and blob: URLs.
    static constexpr std::string_view kPagePolicy =
        "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data: blob:; "
        "media-src 'self' blob:; connect-src 'self'; object-src 'none'; base-uri 'none'; form-action 'self'; "
        "frame-ancestors 'none'";

    explicit DravoHTTP(CHTTPListener* listener);
    ~DravoHTTP() override;

    // From the shared pool (final: every object has the pool's size).
    static void* operator new(size_t size);
    static void* operator new(size_t size, const std::nothrow_t&) noexcept;
    static void operator delete(void* block) noexcept;
    static void operator delete(void* block, const std::nothrow_t&) noexcept;
    // Free connection objects the pool keeps now (a diagnostic for tests).
    static size_t pooled_objects();

    // Traces "%x destroy called!", then the socket's version. Both bases' slots lead here.
    void RequestDestroy() override;
    // Leaves the listener's list before the destroy step deletes it.
    bool ReadyForDelete() override { return UnlistForDelete(); }
    // The listener's tick checks the time limits of the connection's own socket.
    CSocket* TimedSocket() override { return this; }
    // The session's "Set-Cookie" line, the security headers (a user's file: nosniff and a
    // sandbox policy; any other answer: kPagePolicy and "X-Frame-Options: DENY"; every answer:
    // "Referrer-Policy: same-origin", or what a share answer sends instead) and, when the connection ends after
    // this answer, "Connection: close"; then the CHTTP version.
    void end_header() override;

    // --- Routing (one call per request head) ---
    void dispatch();
    // 501 for a method no route serves; the connection goes on after it as after any answer
    // that leaves the body unread (CHTTP::end_header).
    void send_not_implemented();
    // The request's session (web/auth/SessionLookup.h), then sign_in.
    void find_session();
    // The user the request is served as (web/auth/SignIn.h), on what the session says of it;
    // with resume (the sign-in route), credentials are checked on a signed-out session too, and
    // a named user they sign in takes the session back (CHTTPSessionParam::ResumeBasicSignIn).
    void sign_in(bool resume = false);
    // While the client must wait after failed sign-ins: 429 with Retry-After has been sent
    // (true) and the caller sends nothing more.
    bool sign_in_refused();
    // The administration's checks (web/auth/AccessChecks.h) and the browsing page's (a user).
    // When denied, the 401 (or 403) answer has been sent and the caller sends nothing more.
    bool admin_access_denied();
    bool browse_access_denied();
    // The administration's checks without an answer: true when this request may open it.
    bool admin_access_allowed();
    // The rule's answer (an AdminAccess value of web/auth/AccessChecks.h) for this request.
    int admin_access_rule();
    // The sign-in form's check of name and password (web/auth/SignIn.h, counted by the
    // throttle): a named user they sign in is kept signed in by the session
    // (CHTTPSessionParam::SignInAs) and is currentUser(); sign_in_retry_after() > 0 when the
    // client must wait first (nothing was checked).
    void sign_in_with(const std::string& name, const std::string& password);
    int64_t sign_in_retry_after() const { return signInRetryAfter_; }
    // Administration and uploads answer only requests from this server's own pages: a Host
    // that names this server and, when an Origin is sent, the same origin (web/auth/).
    // When refused, 403 has been sent (its connection closed after it) and the caller sends
    // nothing more.
    bool foreign_origin_refused();

    // The "Host" header as sent, else the local address followed by ":3334".
    std::string server_address();

    // --- What the rooms (pages, downloads, uploads), the SOAP bridge and the ZIP download use ---
    CHTTPListener& listener() const;
    // The live user directory, read when the connection was made; null without one.
    const std::shared_ptr<CUserProvider>& directory() const { return directory_; }
    const std::shared_ptr<CUser>& currentUser() const { return currentUser_; }
    // Who the request runs as, for the access policy: a named user (its name a view of the
    // request's credentials) or the guest.
    Principal principal() const;
    // Set while the answer is a user's file: it goes out with nosniff and a sandbox policy.
    void set_user_file_answer(bool userFile) { userFileAnswer_ = userFile; }
    // Set for the answers of a share link's address (web/shares/): they go out with
    // "Referrer-Policy: no-referrer" (the token must not leak through a link on its pages) and
    // "X-Robots-Tag: noindex". Cleared at each request.
    void set_share_answer(bool share) { shareAnswer_ = share; }
    // The client's address (read once per connection); empty when it cannot be read.
    const std::string& client_address() { return peer_address(); }
    // The request carries Basic credentials (request.user, request.password).
    bool hasCredentials() const { return hasCredentials_; }
    // They signed in a user with a name: currentUser().
    bool namedUser() const { return namedUser_; }
    const std::shared_ptr<CHTTPSessionParam>& session() const { return session_; }
    // The session's id; empty without a session.
    std::string_view sessionId() const { return sessionId_.text[0] == 0 ? std::string_view() : sessionId_.view(); }
    // The session's working copy of the user directory, made from the live directory on first
    // use. The caller holds the session's lock exclusively. Null without a session.
    std::shared_ptr<CClassicUserProvider> GetWorkingDirectory();
    bool IsLocalPeer() { return CSocket::IsLocalPeer(); }

    std::unique_ptr<CHTTPService, RequestDestroyDeleter> soapBridge;
    std::unique_ptr<CHTTPService, RequestDestroyDeleter> zipDownload;
    // A share link's form (the password sent as a POST), web/shares/.
    std::unique_ptr<CHTTPService, RequestDestroyDeleter> shareForm;
    // The thumbnail being made for the current request (web/files/Thumbnail.h), kept for the
    // connection's next one; its completion is thumbnail_event.
    std::unique_ptr<ThumbJob> thumbJob;
    void thumbnail_event(IoPacket* packet, uint64_t bytes, bool failed);
    // The sign-in page's form (a POST to ?action=signin), web/pages/SignPages.
    std::unique_ptr<CHTTPService, RequestDestroyDeleter> signInForm;
    // Set by the SOAP bridge for the length of an exchange: an answer the connection composes
    // itself meanwhile (the 401 of the administrator check) carries "Connection: close" and
    // ends the connection once sent.
    bool closeServiceAnswers = false;

protected:
    void handle_command() override { dispatch(); }
    SSL_CTX* acquire_tls_context() override;

private:
    // Plain HTTP from elsewhere than 127.0.0.1 while the listener asks for HTTPS: a 307 to the
    // same target over https:// (true, answered).
    bool redirect_to_https();

    std::shared_ptr<CUserProvider> directory_;  // the live user directory
    std::shared_ptr<CUser> currentUser_;
    std::shared_ptr<CHTTPSessionParam> session_;
    // The id of session_, kept between requests (all NUL without one): in place, as ten
    // thousand idle connections would otherwise each hold a string block for it.
    SessionKey sessionId_{std::string_view()};
    bool hasCredentials_ = false;  // the request carries Basic credentials (request.user, request.password)
    bool namedUser_ = false;       // they are those of a user with a name: currentUser_
    bool adminPassword_ = false;   // they carry the administrator password (and sign no user in)
    // Failed sign-ins are counted per client address (SignInThrottle). While the client must
    // wait, a request with credentials is answered 429 with this many seconds in Retry-After.
    const std::string& peer_address();
    int64_t signInRetryAfter_ = 0;
    std::string peer_;             // the client's address, read once
    bool userFileAnswer_ = false;  // set_user_file_answer
    bool shareAnswer_ = false;     // set_share_answer
};

}  // namespace marlox
