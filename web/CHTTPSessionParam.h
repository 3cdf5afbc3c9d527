#pragma once
// CHTTPSessionParam: one browser session of the web application, and the session id and cookie
// texts that name it.
//
// Ownership: a session is shared (std::shared_ptr) between the listener's session table and the
// connections attached to it; it is freed with the last reference. Locks: `lock` guards
// workingDirectory (used exclusively by the administration operations); lastAccess is a single
// atomic value, written by requests and read by the expiry sweep without the lock. Lock order:
// the listener's lock before a session's lock.

#include <atomic>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

namespace marlox {

class CClassicUserProvider;

class CHTTPSessionParam {
public:
    explicit CHTTPSessionParam(int64_t now) : lastAccess(now) {}
    CHTTPSessionParam(const CHTTPSessionParam&) = delete;
    CHTTPSessionParam& operator=(const CHTTPSessionParam&) = delete;

    std::shared_mutex lock;
    // Seconds of the listener's clock at creation and at every request that found the session
    // by its cookie.
    std::atomic<int64_t> lastAccess;
    // The session's working copy of the user directory; null until the administration first
    // needs it.
    std::shared_ptr<CClassicUserProvider> workingDirectory;
};

inline constexpr size_t kSessionIdBytes = 20;
inline constexpr size_t kSessionIdLength = 2 * kSessionIdBytes;

// A new session id: 40 lower-case hexadecimal digits for 20 bytes of the cryptographic random
// generator. False (id untouched) when the generator fails.
bool MakeSessionId(std::string& id);

// Searches a "Cookie" header value for "session=", one or more hexadecimal digits (the id, put
// in id), any blanks (space or tab), then "path=/". The first such text from the left counts.
bool FindSessionCookie(std::string_view cookie, std::string_view& id);

// The value of the session's "Set-Cookie" line: "session=" + id + " path=/" (no semicolon: a
// browser keeps " path=/" as part of the value and sends it back, which the pattern expects).
void AppendSessionCookie(std::string& out, std::string_view id);

}  // namespace marlox
