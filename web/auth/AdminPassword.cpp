/*
 * Keeps the administration password setting in digest form and checks passwords against it;
 * users/PasswordDigest.h does the hashing.
 */
#include "web/auth/AdminPassword.h"

#include "users/PasswordDigest.h"

namespace marlox {

bool IsAdminPasswordDigest(std::string_view text) { return IsPasswordDigest(text); }

std::string StoredAdminPassword(const std::string& value, int iterations) {
    // A digest passes through unchanged, so storing twice never digests a digest.
    if (value.empty() || IsPasswordDigest(value))
        return value;
    return MakePasswordDigest(value, iterations);
}

bool AdminPasswordMatches(std::string_view stored, std::string_view password) {
    return PasswordDigestMatches(stored, password);
}

}  // namespace marlox
