/*
 * Checks DravoAdminContext against real users, a listener and a temporary folder, on a connection
 * that is not attached to the network engine. The fixture registers a provider holding one user
 * and gives the connection a session; a context built on that connection keeps its edits in the
 * session until they are committed. Edits run inside a callback that gets the working directory,
 * so a test can compare that copy with the live users before and after the commit. Listings,
 * settings and sign-in are tested through the same fixture.
 */
#include "admin/DravoAdminContext.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "tests/support/TestSupport.h"
#include "users/CUser.h"
#include "users/CUserProvider.h"
#include "web/CHTTPListener.h"
#include "web/DravoHTTP.h"

namespace marlox {
namespace {

class AdminContextTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Providers are registered outside the fixture, so the list is emptied here and again in
        // TearDown; otherwise one test's users could still be there for the next.
        ClearUserProviders();
        live_ = std::make_shared<CClassicUserProvider>();
        RegisterUserProvider(live_);
        {
            // The inner block releases the mutex before the connection and its session are set up.
            std::lock_guard<std::mutex> guard(live_->Mutex());
            auto ann = live_->CreateUser();
            ann->SetUserName("ann");
            ann->SetDisplayName("Ann");
            annId_ = ann->Id();
        }
        // The connection is given the address of listener_, so TearDown deletes it while that
        // member still exists.
        connection_ = new DravoHTTP(&listener_);
        connection_->find_session();
    }
    void TearDown() override {
        delete connection_;  // never attached to the engine: nothing can be pending
        ClearUserProviders();
    }

    test::TempDir temp_;
    // Initialised from temp_, so temp_ has to stay declared above it.
    const std::string dir_ = temp_.Path();
    std::shared_ptr<CClassicUserProvider> live_;
    int annId_ = -1;
    CHTTPListener listener_;
    DravoHTTP* connection_ = nullptr;
};

TEST_F(AdminContextTest, EditsStayInTheWorkingCopyUntilCommitted) {
    DravoAdminContext context(*connection_);
    std::array<bool, kNumRights> rights{};
    rights[right::file_write] = true;
    rights[right::directory_access] = true;
    // Carries the new user out of the callback by id; the second edit looks the user up again
    // instead of keeping the reference.
    int bobId = -1;
    // The callback's result is passed through, so the 7 returned below must come out unchanged.
    EXPECT_EQ(context.WithWorkingDirectory([&](AdminDirectory& directory) {
        AdminUser& bob = directory.CreateUser();
        bob.SetUserName("bob");
        bob.SetDisplayName("Bob");
        bob.AddPathMapping("/Music", "/" + dir_, 0, rights, false, false);
        // Mode 1 and no rights mean that nothing is set here: the second edit expects realPathMode
        // 1 and right mode 1 for this entry, against 0 and 0 for its parent.
        bob.AddPathMapping("/Music/Inner", "", 1, std::nullopt, false, false);
        bobId = bob.Id();
        EXPECT_EQ(directory.GetUserCount(), 2);
        return 7;
    }),
              7);
    // The working copy already counts two users, the live provider still one.
    EXPECT_EQ(live_->GetUserCount(), 1);
    // A second edit of the same session sees the first one.
    context.WithWorkingDirectory([&](AdminDirectory& directory) {
        AdminUser* bob = directory.FindUserById(bobId);
        // The ASSERT macros return without a value and so do not compile in a lambda returning
        // int; at(0) below throws if the listing is empty.
        EXPECT_NE(bob, nullptr);
        std::vector<AdminListingEntry> entries;
        EXPECT_TRUE(bob->ListFolder("/", entries));
        EXPECT_EQ(entries.size(), 1u);
        const AdminListingEntry& music = entries.at(0);
        EXPECT_EQ(music.name, "Music");
        EXPECT_EQ(music.realPath, dir_);  // one leading slash dropped
        EXPECT_EQ(music.fileType, 1);
        EXPECT_EQ(music.realPathMode, 0);
        for (int i = 0; i < kNumRights; ++i) {
            EXPECT_EQ(music.rightModes[i], 0) << i;
            EXPECT_EQ(music.allowed[i], rights[i]) << i;
        }
        // The vector still holds the root listing, so ListFolder must replace its contents: if it
        // appended, at(0) would be "Music" again.
        EXPECT_TRUE(bob->ListFolder("/Music", entries));
        EXPECT_EQ(entries.at(0).name, "Inner");
        EXPECT_EQ(entries.at(0).realPathMode, 1);
        EXPECT_EQ(entries.at(0).rightModes[right::file_write], 1);
        return 0;
    });
    context.CommitWorkingDirectory();
    EXPECT_EQ(connection_->session()->workingDirectory, nullptr);
    // Taken after the commit has returned and held to the end of the test, while the live user and
    // its file system are read.
    std::lock_guard<std::mutex> guard(live_->Mutex());
    EXPECT_EQ(live_->GetUserCount(), 2);
    auto bob = live_->FindUserByName("bob");
    ASSERT_NE(bob, nullptr);
    EXPECT_EQ(bob->GetDisplayName(), "Bob");
    EXPECT_EQ(bob->GetFileSystem()->children.count("Music"), 1u);
}

// The browse page's listing of a user's folder: the entries of the full listing, in its order,
// with name, type, size and date, no real path; what the user may do there, from the folder's
// rights after inheritance.
void ExpectBrowseListing(AdminUser& user, const std::string& path) {
    std::vector<AdminListingEntry> full;
    ASSERT_TRUE(user.ListFolder(path, full));
    std::vector<AdminListingEntry> entries;
    AdminFolderAbilities abilities;
    ASSERT_TRUE(user.ListFolderWithRights(path, entries, abilities));
    ASSERT_EQ(entries.size(), 3u);
    ASSERT_EQ(entries.size(), full.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        SCOPED_TRACE(full[i].name);
        EXPECT_EQ(entries[i].name, full[i].name);
        EXPECT_EQ(entries[i].fileType, full[i].fileType);
        EXPECT_EQ(entries[i].size, full[i].size);
        EXPECT_EQ(entries[i].mtime, full[i].mtime);
        EXPECT_NE(full[i].mtime, 0);
        // The full listing has to carry a real path, or the check that the browse listing drops it
        // would prove nothing.
        EXPECT_NE(full[i].realPath, "");
        EXPECT_EQ(entries[i].realPath, "");
    }
    EXPECT_EQ(entries[0].name, "Sub");
    EXPECT_EQ(entries[0].fileType, 1);
    EXPECT_EQ(entries[2].name, "b & c.txt");
    EXPECT_EQ(entries[2].size, 5u);
    EXPECT_TRUE(abilities.read);
    EXPECT_TRUE(abilities.write);
    // The caller grants file_write but neither directory_create nor a right to delete, hence write
    // is true and these two are false.
    EXPECT_FALSE(abilities.createFolder);
    EXPECT_FALSE(abilities.deleteFiles);
    EXPECT_FALSE(user.ListFolderWithRights("/Nowhere", entries, abilities));
}

TEST_F(AdminContextTest, ListingWithRightsGivesWhatTheBrowsePageShows) {
    std::filesystem::create_directory(dir_ + "/Sub");
    std::ofstream(dir_ + "/b & c.txt") << "12345";
    std::ofstream(dir_ + "/a.bin") << "1";
    DravoAdminContext context(*connection_);
    // The page's "upload" choice without directory_create.
    std::array<bool, kNumRights> rights{};
    for (int r : {right::file_exists, right::file_read, right::file_write, right::file_show, right::directory_list,
                  right::directory_access})
        rights[r] = true;
    context.WithWorkingDirectory([&](AdminDirectory& directory) {
        AdminUser& bob = directory.CreateUser();
        bob.AddPathMapping("/Music", "/" + dir_, 0, rights, false, false);
        ExpectBrowseListing(bob, "/Music");

        // Through the access policy: without file_show the files are not shown (the folder is),
        // without directory_list the folder is not listed; the administrator's listing shows all.
        std::vector<AdminListingEntry> entries;
        AdminFolderAbilities abilities;
        rights[right::file_show] = false;
        // Mapping the same path again replaces the earlier mapping; this is how the changed rights
        // reach the user. The listing shrinks from three entries to one.
        bob.AddPathMapping("/Music", "/" + dir_, 0, rights, false, false);
        EXPECT_TRUE(bob.ListFolderWithRights("/Music", entries, abilities));
        EXPECT_EQ(entries.size(), 1u);
        // A failed EXPECT does not stop the test, so the emptiness check guards the index.
        EXPECT_TRUE(!entries.empty() && entries[0].name == "Sub");
        rights[right::directory_list] = false;
        bob.AddPathMapping("/Music", "/" + dir_, 0, rights, false, false);
        EXPECT_FALSE(bob.ListFolderWithRights("/Music", entries, abilities));
        EXPECT_TRUE(bob.ListFolder("/Music", entries));
        EXPECT_EQ(entries.size(), 3u);
        return 0;
    });
}

TEST_F(AdminContextTest, SettingsChangeTheListenerAndThePasswordIsNotHandedOut) {
    DravoAdminContext context(*connection_);
    // The two flags get different values, so a mix-up between them would show.
    context.SetAdminSettings(AdminSettings{"secret", 1, 0});
    EXPECT_EQ(listener_.admin_password, "secret");
    EXPECT_EQ(listener_.AdminRequireHttpAuth, 1);
    EXPECT_EQ(listener_.AdminRequireLocalConnection, 0);
    const AdminSettings settings = context.GetAdminSettings();
    EXPECT_EQ(settings.adminPassword, "");
    EXPECT_EQ(settings.adminRequireHttpAuth, 1);
    EXPECT_EQ(settings.adminRequireLocalConnection, 0);
    context.SetRedirectIfIGD(false);
    EXPECT_EQ(listener_.redirectIfIGD.load(), 0u);
    EXPECT_EQ(context.ListenerPort(), 3334);
}

TEST_F(AdminContextTest, SystemFolderListing) {
    std::filesystem::create_directory(dir_ + "/b");
    std::ofstream(dir_ + "/a") << "x";
    std::ofstream(dir_ + "/.hidden") << "x";
    DravoAdminContext context(*connection_);
    std::vector<AdminListingEntry> entries;
    ASSERT_TRUE(context.ListSystemFolder(dir_, entries));
    // Three items were created, but the name starting with a dot is left out. The file "a" comes
    // before the folder "b", so folders are not put first here.
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].name, "a");
    EXPECT_EQ(entries[0].fileType, 0);
    EXPECT_EQ(entries[1].name, "b");
    EXPECT_EQ(entries[1].fileType, 1);
    EXPECT_FALSE(context.ListSystemFolder(dir_ + "/missing", entries));
    // A failed listing must also drop the two entries left from the call before.
    EXPECT_TRUE(entries.empty());
    ASSERT_TRUE(context.ListSystemFolder("", entries));
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].name, "/");
}

TEST_F(AdminContextTest, CurrentUserIsTheDefaultUserWithoutCredentials) {
    DravoAdminContext context(*connection_);
    EXPECT_EQ(context.currentUser(), nullptr);
    {
        // The default user is set on the live provider, and the lock is released before sign_in
        // runs.
        std::lock_guard<std::mutex> guard(live_->Mutex());
        live_->SetDefaultUser(live_->FindUserById(annId_).get());
    }
    // No credentials were given, so signing in falls back to the default user; before this call
    // currentUser was null.
    connection_->sign_in();
    AdminUser* user = context.currentUser();
    ASSERT_NE(user, nullptr);
    EXPECT_EQ(user->Id(), annId_);
    EXPECT_EQ(user->UserName(), "ann");
}

}  // namespace
}  // namespace marlox
