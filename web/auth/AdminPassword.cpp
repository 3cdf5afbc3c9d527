#include "web/auth/AdminPassword.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <charconv>
#include <cstdint>
#include <vector>

namespace marlox {

namespace {

constexpr std::string_view kScheme = "pbkdf2-sha256$";
constexpr size_t kSaltBytes = 16;
constexpr size_t kHashBytes = 32;
constexpr int kMaxIterations = 10000000;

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

std::vector<unsigned char> FromHex(std::string_view hex) {
    std::vector<unsigned char> out(hex.size() / 2);
    auto value = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
    for (size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<unsigned char>(value(hex[2 * i]) << 4 | value(hex[2 * i + 1]));
    return out;
}

struct DigestParts {
    int iterations = 0;
    std::string_view salt;
    std::string_view hash;
};

bool SplitDigest(std::string_view text, DigestParts& parts) {
    if (text.substr(0, kScheme.size()) != kScheme)
        return false;
    text.remove_prefix(kScheme.size());
    const size_t first = text.find('$');
    if (first == std::string_view::npos || first == 0)
        return false;
    const std::string_view count = text.substr(0, first);
    auto [end, error] = std::from_chars(count.data(), count.data() + count.size(), parts.iterations);
    if (error != std::errc() || end != count.data() + count.size() || count[0] == '0' || parts.iterations < 1 ||
        parts.iterations > kMaxIterations)
        return false;
    text.remove_prefix(first + 1);
    const size_t second = text.find('$');
    if (second == std::string_view::npos)
        return false;
    parts.salt = text.substr(0, second);
    parts.hash = text.substr(second + 1);
    return parts.salt.size() == 2 * kSaltBytes && parts.hash.size() == 2 * kHashBytes && IsLowerHex(parts.salt) &&
           IsLowerHex(parts.hash);
}

bool Derive(std::string_view password, const unsigned char* salt, size_t saltLength, int iterations,
            unsigned char* out) {
    return PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt, static_cast<int>(saltLength),
                             iterations, EVP_sha256(), static_cast<int>(kHashBytes), out) == 1;
}

}  // namespace

bool IsAdminPasswordDigest(std::string_view text) {
    DigestParts parts;
    return SplitDigest(text, parts);
}

std::string StoredAdminPassword(const std::string& value, int iterations) {
    if (value.empty() || IsAdminPasswordDigest(value))
        return value;
    unsigned char salt[kSaltBytes];
    unsigned char hash[kHashBytes];
    if (RAND_bytes(salt, static_cast<int>(sizeof salt)) != 1 || !Derive(value, salt, sizeof salt, iterations, hash))
        return std::string();
    return std::string(kScheme) + std::to_string(iterations) + "$" + ToHex(salt, sizeof salt) + "$" +
           ToHex(hash, sizeof hash);
}

bool AdminPasswordMatches(std::string_view stored, std::string_view password) {
    DigestParts parts;
    if (!SplitDigest(stored, parts))
        return false;
    const std::vector<unsigned char> salt = FromHex(parts.salt);
    const std::vector<unsigned char> expected = FromHex(parts.hash);
    unsigned char hash[kHashBytes];
    if (!Derive(password, salt.data(), salt.size(), parts.iterations, hash))
        return false;
    return CRYPTO_memcmp(hash, expected.data(), kHashBytes) == 0;
}

}  // namespace marlox
