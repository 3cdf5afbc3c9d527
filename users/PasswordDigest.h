#pragma once
// The stored form of a password: a salted PBKDF2-HMAC-SHA256 digest written as one
// self-describing text,
//     pbkdf2-sha256$<iterations>$<salt, 32 lower-case hex digits>$<hash, 64 lower-case hex digits>
// used for the users' passwords, the administrator password and the share links' passwords.
//
// Checking a password costs the digest's iterations (some tens of milliseconds), and Basic
// clients send their password with every request. So a password once found right is
// remembered for its stored digest, as an HMAC-SHA256 of it under a key drawn at random for the
// process (kept in memory only, never written): the same password for the same digest is then
// found right by one HMAC. The last wrong password tried for a digest is remembered the same
// way, so that a client repeating an outdated password with every request does not cost a
// derivation each time; any other wrong password costs the whole derivation, so guessing stays
// slow. The memory holds at most kRememberedDigests digests (then starts afresh). Thread-safe
// (one mutex).

#include <string>
#include <string_view>

namespace marlox {

inline constexpr int kPasswordIterations = 100000;
inline constexpr size_t kRememberedDigests = 4096;

// True when text is a digest in the stored form (iterations 1..10000000, hex of the right
// lengths).
bool IsPasswordDigest(std::string_view text);

// A digest of password with a fresh random salt; empty when it cannot be computed (or password
// is empty).
std::string MakePasswordDigest(std::string_view password, int iterations = kPasswordIterations);

// True when password matches the stored digest.
bool PasswordDigestMatches(std::string_view stored, std::string_view password);

}  // namespace marlox
