/*
 * Checks the stored form of the administrator password, "pbkdf2-sha256$iterations$salt$hash" in
 * lower-case hex. StoredAdminPassword turns clear text into that form, IsAdminPasswordDigest
 * recognises it, and AdminPasswordMatches compares a typed password with it. The low iteration
 * counts passed here keep the tests quick.
 */
#include "web/auth/AdminPassword.h"

#include <gtest/gtest.h>

#include <string>

namespace marlox {
namespace {

// 32 hex digits stand for 16 bytes of salt, and the 64 of kHash for 32 bytes of SHA-256 output.
// Only the form is tested with them, so no password belongs to them.
const std::string kSalt(32, 'a');
const std::string kHash(64, '0');

TEST(AdminPassword, DigestFormTable) {
    struct Case {
        std::string text;
        bool digest;
    };
    // The count must be a decimal number from 1 up without a leading zero, and 99999999 is already
    // too large. Salt and hash must have their exact lengths: 31 digits of salt or 65 of hash are
    // refused.
    const Case cases[] = {
        {"pbkdf2-sha256$100000$" + kSalt + "$" + kHash, true},
        {"pbkdf2-sha256$1$" + kSalt + "$" + kHash, true},
        {"pbkdf2-sha256$0$" + kSalt + "$" + kHash, false},
        {"pbkdf2-sha256$01$" + kSalt + "$" + kHash, false},
        {"pbkdf2-sha256$$" + kSalt + "$" + kHash, false},
        {"pbkdf2-sha256$x$" + kSalt + "$" + kHash, false},
        {"pbkdf2-sha256$99999999$" + kSalt + "$" + kHash, false},
        {"pbkdf2-sha256$1000$" + kSalt.substr(1) + "$" + kHash, false},
        {"pbkdf2-sha256$1000$" + kSalt + "$" + kHash + "0", false},
        {"pbkdf2-sha256$1000$" + std::string(32, 'A') + "$" + kHash, false},
        {"pbkdf2-sha1$1000$" + kSalt + "$" + kHash, false},
        {"pbkdf2-sha256$1000$" + kSalt + kHash, false},
        {"secret", false},
        {"", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(IsAdminPasswordDigest(c.text), c.digest) << c.text;
}

TEST(AdminPassword, ClearTextIsDigestedWithAFreshSalt) {
    const std::string first = StoredAdminPassword("s3cret", 1000);
    const std::string second = StoredAdminPassword("s3cret", 1000);
    ASSERT_TRUE(IsAdminPasswordDigest(first)) << first;
    // rfind with position 0 can match only at the start, so this asks for a prefix.
    EXPECT_EQ(first.rfind("pbkdf2-sha256$1000$", 0), 0u);
    EXPECT_EQ(first.find("s3cret"), std::string::npos);
    EXPECT_NE(first, second);  // salted
    EXPECT_TRUE(AdminPasswordMatches(first, "s3cret"));
    EXPECT_TRUE(AdminPasswordMatches(second, "s3cret"));
    EXPECT_FALSE(AdminPasswordMatches(first, "s3cres"));
    EXPECT_FALSE(AdminPasswordMatches(first, ""));
    // A stored value that is not a digest matches nothing, not even the same text.
    EXPECT_FALSE(AdminPasswordMatches("s3cret", "s3cret"));
}

TEST(AdminPassword, DigestKeptEmptyStaysEmpty) {
    const std::string digest = StoredAdminPassword("pw", 1000);
    // Without this, storing a setting that was already digested would digest it again, and the
    // password would stop matching.
    EXPECT_EQ(StoredAdminPassword(digest), digest);
    EXPECT_EQ(StoredAdminPassword(""), "");
}

TEST(AdminPassword, KnownVector) {
    // PBKDF2-HMAC-SHA256 of "password" with the 16-byte salt "salt" + 12 zero bytes and one
    // iteration, computed independently (Python's hashlib.pbkdf2_hmac).
    const std::string stored =
        "pbkdf2-sha256$1$73616c74000000000000000000000000$"
        "3267a06614b9d090bc3e684eebdb6af8ee753cf80b7f7f7cf5e676c65422d054";
    EXPECT_TRUE(AdminPasswordMatches(stored, "password"));
    EXPECT_FALSE(AdminPasswordMatches(stored, "Password"));
}

}  // namespace
}  // namespace marlox
