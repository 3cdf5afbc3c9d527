#pragma once
// CHTTPSessionParam: one browser session of the web application, and the session id and cookie
// texts that name it.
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

// Searches a "Cookie" header value for "session=", one or more hexadecimal digits (the id, put
// in id), any blanks (space or tab), then "path=/". The first such text from the left counts.
bool FindSessionCookie(std::string_view cookie, std::string_view& id);

// The value of the session's "Set-Cookie" line, "session=" + id + " path=/" (no semicolon: a
// browser keeps " path=/" as part of the value and sends it back, which the pattern expects),
// written into out for an id of kSessionIdLength characters (a longer one is cut there);
// returns the text written. AppendSessionCookie appends the same text to out.
inline constexpr size_t kSessionCookieLength = 8 + kSessionIdLength + 7;
std::string_view WriteSessionCookie(std::string_view id, char (&out)[kSessionCookieLength]);
void AppendSessionCookie(std::string& out, std::string_view id);

}  // namespace marlox
