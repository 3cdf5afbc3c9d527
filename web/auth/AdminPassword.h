#pragma once
// The stored form of the administration password: config.ini never holds it in clear. It holds
// the digest of users/PasswordDigest.h (salted PBKDF2-HMAC-SHA256, one self-describing text).

#include <string>
#include <string_view>

#include "users/PasswordDigest.h"

namespace marlox {

inline constexpr int kAdminPasswordIterations = kPasswordIterations;

// True when text is a digest in the stored form (iterations 1..10000000, hex of the right
// lengths).
bool IsAdminPasswordDigest(std::string_view text);

// The stored form of a setting: a digest is kept as it is, the empty text stays empty, any other
// text is digested with a fresh random salt. Empty when the digest cannot be computed (the clear
// text is then never written).
std::string StoredAdminPassword(const std::string& value, int iterations = kAdminPasswordIterations);

// True when password matches the stored digest.
bool AdminPasswordMatches(std::string_view stored, std::string_view password);

}  // namespace marlox
