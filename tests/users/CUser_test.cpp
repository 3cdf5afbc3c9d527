#include "users/CUser.h"

#include <gtest/gtest.h>

#include "users/PasswordDigest.h"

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

TEST(CClassicUser, PasswordIsStoredAsASaltedSlowDigest) {
    CClassicUser user;
    CClassicUser same;
    user.SetPassword("password");
    same.SetPassword("password");
    const std::string text = user.PasswordText();
    EXPECT_TRUE(IsPasswordDigest(text)) << text;
    EXPECT_EQ(text.rfind("pbkdf2-sha256$100000$", 0), 0u) << text;
    EXPECT_NE(text, same.PasswordText());  // salted: the same password, another text
    EXPECT_FALSE(user.NeedsPasswordUpgrade());
    user.SetPassword("");
    EXPECT_EQ(user.PasswordText(), "");
    user.SetPassword("\xC3\xA9t\xC3\xA9");  // bytes as given, no re-encoding
    EXPECT_TRUE(user.CheckPassword("\xC3\xA9t\xC3\xA9"));
    EXPECT_FALSE(user.CheckPassword("\xE9t\xE9"));
    // The stored text is read back as it was written.
    CClassicUser loaded;
    loaded.SetPasswordText(user.PasswordText());
    EXPECT_EQ(loaded.PasswordText(), user.PasswordText());
    EXPECT_TRUE(loaded.CheckPassword("\xC3\xA9t\xC3\xA9"));
}

// An older version's MD5 digest signs in, and is replaced by the current form only with the
// password it matches; until then its text is written back as it was read.
TEST(CClassicUser, OlderMd5DigestIsReplacedByTheRightPasswordOnly) {
    CClassicUser user;
    user.SetUserName("ann");
    user.SetPasswordText("5f4dcc3b5aa765d61d8327deb882cf99");  // MD5 of "password"
    EXPECT_TRUE(user.NeedsPasswordUpgrade());
    EXPECT_EQ(user.PasswordText(), "5F4DCC3B5AA765D61D8327DEB882CF99");
    EXPECT_TRUE(user.CheckPassword("password"));
    EXPECT_FALSE(user.UpgradePassword("wrong"));
    EXPECT_FALSE(user.UpgradePassword(""));
    EXPECT_FALSE(user.UpgradePassword(nullptr));
    EXPECT_EQ(user.PasswordText(), "5F4DCC3B5AA765D61D8327DEB882CF99");
    ASSERT_TRUE(user.UpgradePassword("password"));
    EXPECT_FALSE(user.NeedsPasswordUpgrade());
    EXPECT_TRUE(IsPasswordDigest(user.PasswordText())) << user.PasswordText();
    EXPECT_TRUE(user.CheckPassword("password"));
    EXPECT_FALSE(user.CheckPassword("wrong"));
    EXPECT_FALSE(user.UpgradePassword("password"));  // once
    // A copy (the administration's working copy) carries the current form.
    CClassicUser copy;
    CopyUser(user, copy);
    EXPECT_EQ(copy.PasswordText(), user.PasswordText());
}

struct PasswordCase {
    const char* name;    // the user name
    const char* stored;  // null: no password
    const char* offered;
    bool accepted;
};

TEST(CClassicUser, CheckPassword) {
    const PasswordCase cases[] = {
        // The user without a name (the default user) has no password to give.
        {"", nullptr, "anything", true},
        {"", nullptr, "", true},
        {"", nullptr, nullptr, true},
        {"", "", "anything", true},
        // A named user without a password cannot sign in at all.
        {"bob", nullptr, "anything", false},
        {"bob", nullptr, "", false},
        {"bob", nullptr, nullptr, false},
        {"bob", "", "", false},
        {"bob", "secret", "secret", true},
        {"bob", "secret", "Secret", false},
        {"bob", "secret", "secret ", false},
        {"bob", "secret", "", false},
        {"bob", "secret", nullptr, false},
    };
    for (const auto& c : cases) {
        CClassicUser user;
        user.SetUserName(c.name);
        user.SetPassword(c.stored);
        EXPECT_EQ(user.CheckPassword(c.offered), c.accepted)
            << c.name << ": " << (c.stored ? c.stored : "(null)") << " / " << (c.offered ? c.offered : "(null)");
        // Whatever the user holds, HasPassword answers false.
        EXPECT_FALSE(user.HasPassword());
    }
}

TEST(CClassicUser, PasswordTextDecoding) {
    CClassicUser user;
    user.SetPasswordText("5f4dcc3b5aa765d61d8327deb882cf99");  // lower case is read too
    EXPECT_TRUE(user.HasStoredPassword());
    EXPECT_TRUE(user.CheckPassword("password"));
    EXPECT_EQ(user.PasswordText(), "5F4DCC3B5AA765D61D8327DEB882CF99");
    user.SetPasswordText("5F4DCC3B5AA765D61D8327DEB882CF9");  // 31 characters: no password
    EXPECT_FALSE(user.HasStoredPassword());
    EXPECT_TRUE(user.CheckPassword("whatever"));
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
