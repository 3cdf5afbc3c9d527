#include "web/CHTTPSessionParam.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>
#include <mutex>

namespace marlox {

namespace {

bool IsHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Random bytes drawn ahead, per thread: one call of the generator serves many session ids
// (the generator itself checks the process id on every call). Bytes leave the pool once and
// are wiped as they go.
struct RandomPool {
    static constexpr size_t kSize = 32 * kSessionIdBytes;
    unsigned char bytes[kSize];
    size_t used = kSize;

    ~RandomPool() { OPENSSL_cleanse(bytes, sizeof bytes); }

    bool Take(unsigned char* out, size_t count) {
        if (kSize - used < count) {
            if (RAND_bytes(bytes, static_cast<int>(kSize)) != 1)
                return false;
            used = 0;
        }
        std::memcpy(out, bytes + used, count);
        OPENSSL_cleanse(bytes + used, count);
        used += count;
        return true;
    }
};

thread_local RandomPool t_randomPool;

}  // namespace

std::shared_mutex& CHTTPSessionParam::LockFor(const CHTTPSessionParam* session) {
    // A power of two; sessions are at least 32 bytes apart, so the low bits say nothing.
    static constexpr size_t kLocks = 64;
    static std::shared_mutex locks[kLocks];
    const auto address = reinterpret_cast<uintptr_t>(session);
    return locks[(address >> 5 ^ address >> 11) & (kLocks - 1)];
}

bool MakeSessionKey(SessionKey& key) {
    unsigned char bytes[kSessionIdBytes];
    if (!t_randomPool.Take(bytes, sizeof bytes))
        return false;
    static constexpr char kDigits[] = "0123456789abcdef";
    for (size_t i = 0; i < kSessionIdBytes; ++i) {
        key.text[2 * i] = kDigits[bytes[i] >> 4];
        key.text[2 * i + 1] = kDigits[bytes[i] & 0x0f];
    }
    return true;
}

void CHTTPSessionParam::SignOut() {
    std::unique_lock<std::shared_mutex> guard(lock);
    signIn.store(SESSION_SIGNED_OUT, std::memory_order_release);
    signedInUser.reset();
}

void CHTTPSessionParam::ResumeBasicSignIn() {
    std::unique_lock<std::shared_mutex> guard(lock);
    signIn.store(SESSION_BASIC, std::memory_order_release);
    signedInUser.reset();
}

void CHTTPSessionParam::SignInAs(std::string_view user) {
    std::unique_lock<std::shared_mutex> guard(lock);
    signedInUser = std::make_unique<std::string>(user);
    signIn.store(SESSION_SIGNED_IN, std::memory_order_release);
}

bool CHTTPSessionParam::SignedInUser(std::string& user) const {
    if (signIn.load(std::memory_order_acquire) != SESSION_SIGNED_IN)
        return false;
    std::shared_lock<std::shared_mutex> guard(lock);
    // Checked again under the lock: a sign-out may have come in between.
    if (signIn.load(std::memory_order_relaxed) != SESSION_SIGNED_IN || !signedInUser)
        return false;
    user.assign(*signedInUser);
    return true;
}

bool FindSessionCookie(std::string_view cookie, std::string_view& id) {
    static constexpr std::string_view kPath = "path=/";
    auto blank = [](char c) { return c == ' ' || c == '\t'; };
    for (size_t at = cookie.find(kSessionCookieName); at != std::string_view::npos;
         at = cookie.find(kSessionCookieName, at + 1)) {
        const size_t start = at + kSessionCookieName.size();
        size_t end = start;
        while (end < cookie.size() && IsHexDigit(cookie[end]))
            ++end;
        if (end == start)
            continue;
        // The digits are taken as a whole: fewer of them would leave a hexadecimal digit where
        // a blank, ";" or the "p" of "path" must follow.
        size_t next = end;
        while (next < cookie.size() && blank(cookie[next]))
            ++next;
        // The older form: " path=/" was part of the value that browsers sent back.
        bool found = cookie.substr(next, kPath.size()) == kPath;
        // The cookie named "session" whose value is the digits.
        if (!found && (next == cookie.size() || cookie[next] == ';'))
            found = at == 0 || cookie[at - 1] == ';' || blank(cookie[at - 1]);
        if (found) {
            id = cookie.substr(start, end - start);
            return true;
        }
    }
    return false;
}

void AppendSessionCookie(std::string& out, std::string_view id, bool secure) {
    char cookie[kSessionCookieLength];
    out.append(WriteSessionCookie(id, secure, cookie));
}

std::string_view WriteSessionCookie(std::string_view id, bool secure, char (&out)[kSessionCookieLength]) {
    id = id.substr(0, kSessionIdLength);
    char* next = std::copy(kSessionCookieName.begin(), kSessionCookieName.end(), out);
    next = std::copy(id.begin(), id.end(), next);
    next = std::copy(kSessionCookieAttributes.begin(), kSessionCookieAttributes.end(), next);
    if (secure)
        next = std::copy(kSessionCookieSecure.begin(), kSessionCookieSecure.end(), next);
    return {out, static_cast<size_t>(next - out)};
}

}  // namespace marlox
