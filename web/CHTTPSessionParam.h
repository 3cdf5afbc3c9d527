#pragma once
// CHTTPSessionParam: one browser session of the web application, and the session id and cookie
// texts that name it.
//
// Sign-in and the session: a request's Basic credentials sign it in, whatever its session
// (SESSION_BASIC). Signing out on the sign-out route makes the session forget it
// (SESSION_SIGNED_OUT): from then on the credentials the browser still sends are not even
// checked on that session, and its requests are served as the guest, until the browser signs
// in again on the sign-in route. A sign-in kept by the session itself (SESSION_SIGNED_IN, its
// user's name in signedInUser) serves the session's requests that carry no credentials as that
// user. A client without the cookie gets a new session, so Basic clients that keep no cookie
// sign in with every request as before.
//
// Ownership: a session is shared (std::shared_ptr) between the listener's session table and the
// connections attached to it; it is freed with the last reference. Locks: `lock` guards
// workingDirectory (used exclusively by the administration operations); lastAccess is a single
// atomic value, written by requests and read by the expiry sweep without the lock. Lock order:
// the listener's lock before a session's lock; nobody holds two sessions' locks at once.
//
// Memory: the table holds up to 100 000 sessions, one per cookie-less request, and almost none
// of them ever reaches the administration. So a session carries no mutex of its own: `lock` is
// one of a fixed set shared by all sessions (chosen by the session's address), which costs a
// rare administration operation on another session of the same set a wait, and the session 8
// bytes instead of the 56 of a std::shared_mutex.

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

namespace marlox {

class CClassicUserProvider;

// What a session says about sign-in (see above).
enum SessionSignIn : uint8_t {
    SESSION_BASIC = 0,   // every request's credentials are checked
    SESSION_SIGNED_OUT,  // signed out: credentials are not checked until the sign-in route
    SESSION_SIGNED_IN,   // signed in by the session itself: signedInUser
};

class CHTTPSessionParam {
public:
    explicit CHTTPSessionParam(int64_t now) : lock(LockFor(this)), lastAccess(now) {}
    CHTTPSessionParam(const CHTTPSessionParam&) = delete;
    CHTTPSessionParam& operator=(const CHTTPSessionParam&) = delete;

    // The lock of the set that session belongs to.
    static std::shared_mutex& LockFor(const CHTTPSessionParam* session);

    std::shared_mutex& lock;
    // Seconds of the listener's clock at creation and at every request that found the session
    // by its cookie.
    std::atomic<int64_t> lastAccess;
    // The session's working copy of the user directory; null until the administration first
    // needs it.
    std::shared_ptr<CClassicUserProvider> workingDirectory;

    // A SessionSignIn, read by every request without the lock. signedInUser is read and
    // written under `lock`; made by the first SignInAs (8 bytes per session until then).
    std::atomic<uint8_t> signIn{SESSION_BASIC};
    std::unique_ptr<std::string> signedInUser;

    // The sign-out route: the session forgets any sign-in.
    void SignOut();
    // The sign-in route: the request's credentials count again on this session.
    void ResumeBasicSignIn();
    // The session itself keeps user signed in.
    void SignInAs(std::string_view user);
    // The user the session keeps signed in, copied into user; false (user untouched) unless
    // signIn is SESSION_SIGNED_IN.
    bool SignedInUser(std::string& user) const;
};

inline constexpr size_t kSessionIdBytes = 20;
inline constexpr size_t kSessionIdLength = 2 * kSessionIdBytes;

// A session id as the session table keeps it: its kSessionIdLength characters in place, without
// the heap block of a std::string. Built from other text it keeps the first kSessionIdLength
// characters, padded with NUL; it equals only a text of exactly its kSessionIdLength characters.
struct SessionKey {
    char text[kSessionIdLength];

    // Implicit, like the conversions below: the table is searched and filled with text.
    SessionKey(std::string_view id) {
        const size_t n = id.size() < kSessionIdLength ? id.size() : kSessionIdLength;
        if (n > 0)  // an empty view may have no data at all
            std::memcpy(text, id.data(), n);
        std::memset(text + n, 0, kSessionIdLength - n);
    }
    SessionKey(const std::string& id) : SessionKey(std::string_view(id)) {}
    std::string_view view() const { return {text, kSessionIdLength}; }
    operator std::string_view() const { return view(); }
    operator std::string() const { return std::string(view()); }
    friend bool operator==(const SessionKey& key, std::string_view id) { return key.view() == id; }
    friend bool operator==(const SessionKey& a, const SessionKey& b) {
        return std::memcmp(a.text, b.text, kSessionIdLength) == 0;
    }
};

// A new session id in key: 40 lower-case hexadecimal digits for 20 bytes of the cryptographic
// random generator. False (key untouched) when the generator fails.
bool MakeSessionKey(SessionKey& key);

// Searches a "Cookie" header value for the session's id (put in id): "session=" and one or more
// hexadecimal digits, which are either the whole value of the cookie named "session" (the name
// at the start or after ";" or a blank, the digits followed by the end, ";" or blanks), or, as
// older versions of the server wrote the cookie, followed by any blanks (space or tab) and
// "path=/" anywhere in the text. The first such text from the left counts.
bool FindSessionCookie(std::string_view cookie, std::string_view& id);

// The value of the session's "Set-Cookie" line,
//     session=<id>; Path=/; HttpOnly; SameSite=Lax
// followed by "; Secure" when secure (the answer goes over TLS), written into out for an id of
// kSessionIdLength characters (a longer one is cut there); returns the text written.
// AppendSessionCookie appends the same text to out. The cookie has no expiry: the browser
// forgets it when it ends, the server its session after kSessionIdleLimit seconds unused.
inline constexpr std::string_view kSessionCookieName = "session=";
inline constexpr std::string_view kSessionCookieAttributes = "; Path=/; HttpOnly; SameSite=Lax";
inline constexpr std::string_view kSessionCookieSecure = "; Secure";
inline constexpr size_t kSessionCookieLength =
    kSessionCookieName.size() + kSessionIdLength + kSessionCookieAttributes.size() + kSessionCookieSecure.size();
std::string_view WriteSessionCookie(std::string_view id, bool secure, char (&out)[kSessionCookieLength]);
void AppendSessionCookie(std::string& out, std::string_view id, bool secure);

}  // namespace marlox
