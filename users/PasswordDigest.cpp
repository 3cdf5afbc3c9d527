/*
 * Builds the salted digest text for a password and checks a password against such a text.
 * IsPasswordDigest and PasswordDigestMatches both parse through SplitDigest, so a text that the
 * first rejects matches no password in the second. A check first looks up an HMAC of the stored
 * text and the password in the process-wide memory; an unknown pair goes through the derivation,
 * and its outcome is then remembered. The memory's mutex is not held during the derivation, so two
 * threads may derive the same pair at once and reach the same answer.
 */
#include "users/PasswordDigest.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace marlox {

namespace {

constexpr std::string_view kScheme = "pbkdf2-sha256$";
constexpr size_t kSaltBytes = 16;
constexpr size_t kHashBytes = 32;
constexpr int kMaxIterations = 10000000;

// Upper-case digits are refused, so a salt or hash has one spelling. An empty text passes;
// SplitDigest checks the lengths itself.
bool IsLowerHex(std::string_view text) {
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    }
    return true;
}

std::string ToHex(const unsigned char* data, size_t length) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out(2 * length, '0');
    for (size_t i = 0; i < length; ++i) {
        out[2 * i] = kDigits[data[i] >> 4];
        out[2 * i + 1] = kDigits[data[i] & 0x0f];
    }
    return out;
}

// Expects lower-case hex of even length, which SplitDigest has ensured: "a7" gives 10 << 4 | 7 =
// 167. Other characters would give wrong bytes without an error.
std::vector<unsigned char> FromHex(std::string_view hex) {
    std::vector<unsigned char> out(hex.size() / 2);
    auto value = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
    for (size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<unsigned char>(value(hex[2 * i]) << 4 | value(hex[2 * i + 1]));
    return out;
}

// The views point into the text given to SplitDigest and are valid only as long as that text.
struct DigestParts {
    int iterations = 0;
    std::string_view salt;
    std::string_view hash;
};

// On false, parts may already be partly filled and must not be used.
bool SplitDigest(std::string_view text, DigestParts& parts) {
    if (text.substr(0, kScheme.size()) != kScheme)
        return false;
    text.remove_prefix(kScheme.size());
    const size_t first = text.find('$');
    if (first == std::string_view::npos || first == 0)
        return false;
    const std::string_view count = text.substr(0, first);
    auto [end, error] = std::from_chars(count.data(), count.data() + count.size(), parts.iterations);
    // from_chars stops at the first character that is no digit, so "100x" is caught by end, a
    // number too large for int by error, and "-5" by the range. A leading zero is refused to keep
    // one spelling per count.
    if (error != std::errc() || end != count.data() + count.size() || count[0] == '0' || parts.iterations < 1 ||
        parts.iterations > kMaxIterations)
        return false;
    text.remove_prefix(first + 1);
    const size_t second = text.find('$');
    if (second == std::string_view::npos)
        return false;
    parts.salt = text.substr(0, second);
    parts.hash = text.substr(second + 1);
    // A further '$' would end up in hash and fail the hex check. The exact lengths also guarantee
    // that the decoded hash has the kHashBytes bytes that PasswordDigestMatches compares.
    return parts.salt.size() == 2 * kSaltBytes && parts.hash.size() == 2 * kHashBytes && IsLowerHex(parts.salt) &&
           IsLowerHex(parts.hash);
}

// out must have room for kHashBytes bytes.
bool Derive(std::string_view password, const unsigned char* salt, size_t saltLength, int iterations,
            unsigned char* out) {
    return PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt, static_cast<int>(saltLength),
                             iterations, EVP_sha256(), static_cast<int>(kHashBytes), out) == 1;
}

// Passwords found right, per stored digest (see the header).
class Remembered {
public:
    // The HMAC of password for stored into mac; false when it cannot be computed.
    bool Mac(std::string_view stored, std::string_view password, unsigned char (&mac)[kHashBytes]) {
        std::lock_guard<std::mutex> guard(lock_);
        // The key is drawn at the first use, under the lock. If that fails, keyed_ stays false and
        // the next call tries again.
        if (!keyed_) {
            if (RAND_bytes(key_, static_cast<int>(sizeof key_)) != 1)
                return false;
            keyed_ = true;
        }
        // The digest and the password, separated by a byte no digest holds.
        std::string text;
        text.reserve(stored.size() + 1 + password.size());
        text.append(stored).push_back('\0');
        text.append(password);
        unsigned int length = 0;
        const bool made =
            HMAC(EVP_sha256(), key_, static_cast<int>(sizeof key_), reinterpret_cast<const unsigned char*>(text.data()),
                 text.size(), mac, &length) != nullptr &&
            length == kHashBytes;
        // text holds the plain password, so it is wiped before its memory is released.
        OPENSSL_cleanse(text.data(), text.size());
        return made;
    }
    // KNOWN_RIGHT, KNOWN_WRONG (the last wrong password tried for that digest), or UNKNOWN.
    enum Verdict : uint8_t { UNKNOWN = 0, KNOWN_RIGHT, KNOWN_WRONG };
    Verdict Known(std::string_view stored, const unsigned char (&mac)[kHashBytes]) {
        std::lock_guard<std::mutex> guard(lock_);
        const auto found = macs_.find(std::string(stored));
        if (found == macs_.end())
            return UNKNOWN;
        if (found->second.right && CRYPTO_memcmp(found->second.right->data(), mac, kHashBytes) == 0)
            return KNOWN_RIGHT;
        if (found->second.wrong && CRYPTO_memcmp(found->second.wrong->data(), mac, kHashBytes) == 0)
            return KNOWN_WRONG;
        return UNKNOWN;
    }
    void Remember(std::string_view stored, const unsigned char (&mac)[kHashBytes], bool right) {
        std::lock_guard<std::mutex> guard(lock_);
        // Only a digest not yet held empties a full memory: with 4096 held, the next new one
        // leaves just itself. Forgotten passwords merely cost one derivation again.
        if (macs_.size() >= kRememberedDigests && macs_.find(std::string(stored)) == macs_.end())
            macs_.clear();
        Macs& macs = macs_[std::string(stored)];
        // The other slot stays as it is. A changed password needs no clearing here, because its
        // new salt gives a new stored text and so another entry.
        std::optional<std::array<unsigned char, kHashBytes>>& slot = right ? macs.right : macs.wrong;
        slot.emplace();
        std::memcpy(slot->data(), mac, kHashBytes);
    }

private:
    std::mutex lock_;
    bool keyed_ = false;
    unsigned char key_[32] = {};
    struct Macs {
        std::optional<std::array<unsigned char, kHashBytes>> right;
        std::optional<std::array<unsigned char, kHashBytes>> wrong;
    };
    std::unordered_map<std::string, Macs> macs_;
};

Remembered& RememberedPasswords() {
    // Never destroyed: workers may check passwords until the process ends.
    static Remembered& remembered = *new Remembered;
    return remembered;
}

}  // namespace

bool IsPasswordDigest(std::string_view text) {
    DigestParts parts;
    return SplitDigest(text, parts);
}

// iterations must lie in 1..kMaxIterations, or SplitDigest will not accept the resulting text.
std::string MakePasswordDigest(std::string_view password, int iterations) {
    if (password.empty())
        return std::string();
    unsigned char salt[kSaltBytes];
    unsigned char hash[kHashBytes];
    if (RAND_bytes(salt, static_cast<int>(sizeof salt)) != 1 || !Derive(password, salt, sizeof salt, iterations, hash))
        return std::string();
    return std::string(kScheme) + std::to_string(iterations) + "$" + ToHex(salt, sizeof salt) + "$" +
           ToHex(hash, sizeof hash);
}

bool PasswordDigestMatches(std::string_view stored, std::string_view password) {
    DigestParts parts;
    if (!SplitDigest(stored, parts))
        return false;
    unsigned char mac[kHashBytes];
    Remembered& remembered = RememberedPasswords();
    const bool macMade = remembered.Mac(stored, password, mac);
    // Without an HMAC the check still works: it derives the hash and remembers nothing.
    const Remembered::Verdict known = macMade ? remembered.Known(stored, mac) : Remembered::UNKNOWN;
    if (known != Remembered::UNKNOWN)
        return known == Remembered::KNOWN_RIGHT;
    const std::vector<unsigned char> salt = FromHex(parts.salt);
    const std::vector<unsigned char> expected = FromHex(parts.hash);
    unsigned char hash[kHashBytes];
    // A failed derivation says nothing about the password, so it is not remembered as wrong and a
    // later attempt derives again.
    if (!Derive(password, salt.data(), salt.size(), parts.iterations, hash))
        return false;
    const bool right = CRYPTO_memcmp(hash, expected.data(), kHashBytes) == 0;
    if (macMade)
        remembered.Remember(stored, mac, right);
    return right;
}

}  // namespace marlox
