/*
 * Pins down single-user behaviour: a plain CUser stores and grants nothing, while CClassicUser
 * keeps a password digest, an admin right and a path tree. SetPassword hashes clear text and
 * SetPasswordText takes the digest as text; CheckPassword gives the same answers after either.
 * CopyUser carries all of this to another user.
 */
#include "users/CUser.h"

#include <gtest/gtest.h>

namespace marlox {
namespace {

TEST(CUser, BaseOperationsAreInert) {
    CUser user;
    user.SetPassword("x");
    EXPECT_FALSE(user.HasPassword());
    EXPECT_FALSE(user.CheckPassword("x"));
    EXPECT_FALSE(user.CheckPassword(nullptr));
    EXPECT_FALSE(user.HasRight("Admin"));
    EXPECT_EQ(user.GetFileSystem(), nullptr);
}

TEST(CClassicUser, PasswordDigestIsUpperCaseMd5) {
    CClassicUser user;
    user.SetPassword("password");
    EXPECT_EQ(user.PasswordText(), "5F9706BFAF87B74CDA08AE7B830DC6D0");
    user.SetPassword("");
    EXPECT_EQ(user.PasswordText(), "");
    user.SetPassword("\xC3\xA9t\xC3\xA9");  // bytes as given, no re-encoding
    EXPECT_EQ(user.PasswordText(), "DE494B42BDE9EE34FBA267D97DB2DB85");
}

struct PasswordCase {
    const char* stored;  // null: no password
    const char* offered;
    bool accepted;
};

// A user without a password accepts whatever is offered, null included. Once one is stored, case
// and trailing spaces count, and a null offer is refused.
TEST(CClassicUser, CheckPassword) {
    const PasswordCase cases[] = {
        {nullptr, "anything", true},  {nullptr, "", true},        {nullptr, nullptr, true},
        {"", "anything", true},       {"secret", "secret", true}, {"secret", "Secret", false},
        {"secret", "secret ", false}, {"secret", "", false},      {"secret", nullptr, false},
    };
    for (const auto& c : cases) {
        CClassicUser user;
        user.SetPassword(c.stored);
        EXPECT_EQ(user.CheckPassword(c.offered), c.accepted)
            << (c.stored ? c.stored : "(null)") << " / " << (c.offered ? c.offered : "(null)");
        // Whatever the user holds, HasPassword answers false.
        EXPECT_FALSE(user.HasPassword());
    }
}

// Hex digits are read in either case and given back in upper case.
TEST(CClassicUser, PasswordTextDecoding) {
    CClassicUser user;
    user.SetPasswordText("5f933566e6a228758725650790720349");  // lower case is read too
    EXPECT_TRUE(user.HasStoredPassword());
    EXPECT_TRUE(user.CheckPassword("password"));
    EXPECT_EQ(user.PasswordText(), "5F9706BFAF87B74CDA08AE7B830DC6D0");
    user.SetPasswordText("5FFE0057D33AB62AC954948F26D6674");  // 31 characters: no password
    EXPECT_FALSE(user.HasStoredPassword());
    EXPECT_TRUE(user.CheckPassword("whatever"));
    // The right length is enough to count as a stored password, even without hex digits. Unlike
    // the 31-character text, this one makes the check refuse both offers.
    user.SetPasswordText("ZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZ");
    EXPECT_TRUE(user.HasStoredPassword());
    EXPECT_FALSE(user.CheckPassword(""));
    EXPECT_FALSE(user.CheckPassword("password"));
}

// The right is held when the number is above zero and the name matches exactly, so 5 passes while
// 0, -1, another case or a trailing space fail.
TEST(CClassicUser, HasRight) {
    struct Case {
        int adminRight;
        const char* name;
        bool result;
    };
    const Case cases[] = {{1, "Admin", true},  {5, "Admin", true},   {0, "Admin", false}, {-1, "Admin", false},
                          {1, "admin", false}, {1, "Admin ", false}, {1, "", false}};
    for (const auto& c : cases) {
        CClassicUser user;
        user.SetAdminRight(c.adminRight);
        EXPECT_EQ(user.HasRight(c.name), c.result) << c.adminRight << " " << c.name;
    }
}

TEST(CClassicUser, CopyUserCopiesEverythingButTheIdDeeply) {
    CClassicUser source, target;
    source.SetDisplayName("Ann");
    source.SetUserName("ann");
    source.SetPassword("pw");
    source.SetAdminRight(-1);
    auto tree = std::make_shared<VfsNode>();
    // Children are held by unique_ptr, so a tree can be copied only by cloning each node.
    tree->children["Music"] = std::make_unique<VfsNode>();
    tree->children["Music"]->realPath = "/srv/music";
    source.SetFileSystem(tree);
    CopyUser(source, target);
    EXPECT_EQ(target.GetDisplayName(), "Ann");
    EXPECT_EQ(target.GetUserName(), "ann");
    EXPECT_TRUE(target.CheckPassword("pw"));
    EXPECT_FALSE(target.CheckPassword("other"));
    EXPECT_EQ(target.GetAdminRight(), -1);
    auto copied = target.GetFileSystem();
    ASSERT_NE(copied, tree);
    // Changes the source after the copy. A node shared between the two trees would show the new
    // path in the target as well.
    tree->children["Music"]->realPath = "/changed";
    EXPECT_EQ(copied->children.at("Music")->realPath, "/srv/music");
}

}  // namespace
}  // namespace marlox
