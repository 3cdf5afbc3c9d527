/*
 * Exercises a user directory through its life: drawing ids, finding and iterating users, saving to
 * and loading from config.ini, copying one directory over another and registering the live one.
 * The tests create users in a CClassicUserProvider, change them through shared pointers, then
 * compare what lookups or the written text give back. WriteUsers and ReadUsers carry the file
 * tests: both call the same Serialize under the directory's mutex, and the mode in which the
 * CLoadConfig was opened decides the direction. Ids are random, so expectations are taken from the
 * users just created, not from fixed numbers.
 */
#include "users/CUserProvider.h"

#include <gtest/gtest.h>

#include <set>

#include "config/CLoadConfig.h"
#include "tests/support/TestSupport.h"
#include "users/VfsCursor.h"

namespace marlox {
namespace {

// Gives access to members that the tests reach only through CClassicUser, such as PasswordText and
// GetAdminRight. The result shares ownership with the argument; it is null when the argument is
// null or holds another kind of user, so callers that dereference it rely on a classic user being
// there.
std::shared_ptr<CClassicUser> Classic(const std::shared_ptr<CUser>& user) {
    return std::dynamic_pointer_cast<CClassicUser>(user);
}

// 3000 independent draws from 32768 values would be expected to collide about 137 times (3000 *
// 2999 / 2 / 32768), so the uniqueness check passes only if CreateUser avoids ids already in use.
TEST(CClassicUserProvider, CreateUserDrawsFreshIdsInRange) {
    CClassicUserProvider directory;
    std::set<int> ids;
    for (int i = 0; i < 3000; ++i) {
        // Starts outside the valid range, so a CreateUser that left the output untouched would
        // fail the checks below.
        int id = -1;
        auto user = directory.CreateUser(&id);
        ASSERT_NE(user, nullptr);
        EXPECT_EQ(user->Id(), id);
        EXPECT_GE(id, 0);
        EXPECT_LE(id, 32767);
        EXPECT_TRUE(ids.insert(id).second) << "id used twice: " << id;
    }
    EXPECT_EQ(directory.GetUserCount(), 3000);
    // A new user: empty names, no password, root with the root rights and no real path.
    auto user = Classic(directory.FindUserById(*ids.begin()));
    EXPECT_EQ(user->GetDisplayName(), "");
    EXPECT_EQ(user->GetUserName(), "");
    EXPECT_FALSE(user->HasStoredPassword());
    EXPECT_EQ(user->GetAdminRight(), 0);
    auto root = user->GetFileSystem();
    EXPECT_TRUE(root->realPath.empty());
    // Mode 0 makes the denial the root's own value, not an inherited one.
    EXPECT_EQ(root->rights[right::file_write].mode, 0);
    EXPECT_FALSE(root->rights[right::file_write].allowed);
    EXPECT_TRUE(root->rights[right::directory_list].allowed);
}

TEST(CClassicUserProvider, LookupsIterationAndDefaultUser) {
    CClassicUserProvider directory;
    EXPECT_EQ(directory.GetDefaultUser(), nullptr);
    EXPECT_EQ(directory.FirstUser(), nullptr);
    // NextUser before any successful FirstUser must answer null too.
    EXPECT_EQ(directory.NextUser(), nullptr);
    std::vector<std::shared_ptr<CUser>> users;
    for (int i = 0; i < 5; ++i) {
        users.push_back(directory.CreateUser());
        // Users 0 and 1 share a login on purpose, for the duplicate lookup below; the others
        // become user2 to user4.
        users.back()->SetUserName(i < 2 ? "same" : "user" + std::to_string(i));
    }
    std::vector<int> order;
    // The loop passes no position to NextUser: the iteration state lies behind the directory's
    // calls, so one loop should end before another starts on the same directory.
    for (auto user = directory.FirstUser(); user; user = directory.NextUser())
        order.push_back(user->Id());
    std::vector<int> sorted = order;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(order, sorted);
    ASSERT_EQ(order.size(), 5u);

    // A duplicate name resolves to the user with the smallest id, whatever the order of creation.
    // If the first "same" drew 900 and the second 120, the lookup must give 120.
    int smallerSame = std::min(users[0]->Id(), users[1]->Id());
    EXPECT_EQ(directory.FindUserByName("same")->Id(), smallerSame);
    EXPECT_EQ(directory.FindUserByName("SAME"), nullptr);
    EXPECT_EQ(directory.FindUserByName(nullptr), nullptr);
    EXPECT_EQ(directory.FindUserById(users[3]->Id()), users[3]);
    EXPECT_EQ(directory.FindUserById(-1), nullptr);

    directory.SetDefaultUser(users[2].get());
    EXPECT_EQ(directory.GetDefaultUser(), users[2]);
    // 40000 lies above the largest id, 32767, so no user can have it whatever was drawn.
    EXPECT_FALSE(directory.DeleteUser(40000));
    // Deleting the default user must also clear the default: the pointer becomes null and the id
    // -1, instead of still naming a user that has left the directory.
    EXPECT_TRUE(directory.DeleteUser(users[2]->Id()));
    EXPECT_EQ(directory.GetDefaultUser(), nullptr);
    EXPECT_EQ(directory.GetDefaultUserId(), -1);
    EXPECT_EQ(directory.GetUserCount(), 4);
    // The deleted user stays valid for whoever still holds it.
    EXPECT_EQ(users[2]->GetUserName(), "user2");

    // Deleting during an iteration does not break it.
    int seen = 0;
    // The current user is removed before NextUser is called, so advancing must not depend on that
    // user still being in the directory. Four visits show that no remaining user is skipped or
    // seen twice.
    for (auto user = directory.FirstUser(); user; user = directory.NextUser()) {
        ++seen;
        directory.DeleteUser(user->Id());
    }
    EXPECT_EQ(seen, 4);
    EXPECT_EQ(directory.GetUserCount(), 0);
}

// Saves the directory to a file. The caller must not hold the mutex already, since std::mutex
// cannot be locked twice by one thread; for the same reason Serialize relies on the caller's lock
// and takes none itself.
void WriteUsers(CClassicUserProvider& directory, const std::string& file) {
    CLoadConfig config;
    config.OpenWrite(file);
    {
        // The inner scope releases the lock before Save, which needs only the config and not the
        // directory.
        std::lock_guard<std::mutex> lock(directory.Mutex());
        directory.Serialize(config);
    }
    config.Save();
}

// Loads a file into the directory, replacing the users it held. OpenRead turns the Serialize call
// into a load, so there is nothing to Save afterwards.
void ReadUsers(CClassicUserProvider& directory, const std::string& file) {
    CLoadConfig config;
    config.OpenRead(file);
    std::lock_guard<std::mutex> lock(directory.Mutex());
    directory.Serialize(config);
}

TEST(CClassicUserProvider, UsersFileRoundTrip) {
    test::TempDir dir;
    CClassicUserProvider directory;
    auto anonymous = Classic(directory.CreateUser());
    anonymous->SetDisplayName("Guests");
    auto ann = Classic(directory.CreateUser());
    // Quotes and a line break would end a quoted value or a line early if they were written raw,
    // so this name checks that they survive the file format.
    ann->SetDisplayName("Ann \"the admin\"\r\nline");
    ann->SetUserName("ann");
    ann->SetPassword("pw");
    // A nonzero value is written even when negative, yet it grants nothing: HasRight("Admin") is
    // checked to be false for it after the load.
    ann->SetAdminRight(-1);
    // One of the two leading slashes is dropped, so the stored real path is "/srv/music/live", as
    // checked after the load.
    VfsCursor::AddPathMapping(*ann->GetFileSystem(), "/Music/Live", "//srv/music/live", 0);
    auto bob = Classic(directory.CreateUser());
    bob->SetDisplayName("Bob");
    bob->SetUserName("bob");
    bob->SetAdminRight(2);
    auto twin = Classic(directory.CreateUser());
    // Sections are headed by display name, so the file gets two with the same header. A load that
    // looked sections up by name would read the first one twice and lose the login "bob2".
    twin->SetDisplayName("Bob");  // same display name as another user
    twin->SetUserName("bob2");
    WriteUsers(directory, dir.File("config.ini"));

    const std::string text = dir.Read("config.ini");
    EXPECT_NE(text.find("Password= \"" + std::string("") + "\""), std::string::npos);
    EXPECT_NE(text.find("AdminRight=-1\r\n"), std::string::npos);
    EXPECT_NE(text.find("AdminRight=2\r\n"), std::string::npos);
    EXPECT_EQ(text.find("AdminRight=0"), std::string::npos);  // 0 is not written
    EXPECT_NE(text.find("Password= \"" + ann->PasswordText() + "\"\r\n"), std::string::npos);
    // rfind with position 0 can match only at the start, which makes this a prefix test.
    EXPECT_EQ(ann->PasswordText().rfind("pbkdf2-sha256$", 0), 0u);

    CClassicUserProvider loaded;
    {
        // A user present before the load is replaced.
        loaded.CreateUser()->SetUserName("stale");
    }
    ReadUsers(loaded, dir.File("config.ini"));
    ASSERT_EQ(loaded.GetUserCount(), 4);
    EXPECT_EQ(loaded.FindUserByName("stale"), nullptr);
    std::map<std::string, std::shared_ptr<CClassicUser>> byLogin;
    for (auto user = loaded.FirstUser(); user; user = loaded.NextUser())
        byLogin[user->GetUserName()] = Classic(user);
    ASSERT_EQ(byLogin.size(), 4u);
    EXPECT_EQ(byLogin[""]->GetDisplayName(), "Guests");
    // No default user was set before saving. The load picks the user whose login is empty.
    EXPECT_EQ(loaded.GetDefaultUser(), byLogin[""]);
    EXPECT_EQ(byLogin["ann"]->GetDisplayName(), "Ann \"the admin\"\r\nline");
    EXPECT_EQ(byLogin["ann"]->GetAdminRight(), -1);
    EXPECT_FALSE(byLogin["ann"]->HasRight("Admin"));
    EXPECT_TRUE(byLogin["ann"]->CheckPassword("pw"));
    EXPECT_FALSE(byLogin["ann"]->CheckPassword("PW"));
    EXPECT_EQ(byLogin["bob"]->GetDisplayName(), "Bob");
    EXPECT_EQ(byLogin["bob2"]->GetDisplayName(), "Bob");  // not shadowed by the first "Bob"
    EXPECT_TRUE(byLogin["bob"]->HasRight("Admin"));
    const auto& music = byLogin["ann"]->GetFileSystem()->children.at("Music");
    EXPECT_EQ(music->children.at("Live")->realPath, "/srv/music/live");

    // Written again, the file is the same (ids are new, but they follow the file's order).
    WriteUsers(loaded, dir.File("again.ini"));
    // This also shows that the password digest is carried over as text: hashing again would use a
    // new salt and change the line.
    EXPECT_EQ(dir.Read("again.ini"), text);
}

TEST(CClassicUserProvider, DefaultUserRuleOnLoad) {
    test::TempDir dir;
    // A, C and D end up with an empty login and so qualify as default user; B does not. C has a
    // password and D an unquoted value, the two cases explained below.
    dir.Write("config.ini",
              "[USER=A]\r\nUserName= \"\"\r\n"
              "[USER=B]\r\nUserName= \"b\"\r\n"
              "[USER=C]\r\nUserName= \"\"\r\nPassword= \"5F9706BFAF87B74CDA08AE7B830DC6D0\"\r\n"
              "[USER=D]\r\nUserName= d\r\n");
    CClassicUserProvider directory;
    ReadUsers(directory, dir.File("config.ini"));
    ASSERT_EQ(directory.GetUserCount(), 4);
    // The last section with an empty UserName wins (a password does not keep it out, since
    // HasPassword is false for every user); an unquoted value reads as empty.
    auto def = Classic(directory.GetDefaultUser());
    ASSERT_NE(def, nullptr);
    EXPECT_EQ(def->GetUserName(), "");
    // DisplayName absent from the section: empty, replacing the header's name.
    EXPECT_EQ(def->GetDisplayName(), "");
    std::vector<std::string> logins;
    for (auto user = directory.FirstUser(); user; user = directory.NextUser())
        logins.push_back(user->GetUserName());
    // Iteration goes by ascending id, so this order equals the file's order only because loading
    // gives later sections larger ids.
    EXPECT_EQ(logins, (std::vector<std::string>{"", "b", "", ""}));
    // D (unquoted UserName) is the last qualifying section.
    int lastId = -1;
    // After the loop lastId holds the largest id, which belongs to section D.
    for (auto user = directory.FirstUser(); user; user = directory.NextUser())
        lastId = user->Id();
    EXPECT_EQ(def->Id(), lastId);
}

TEST(CClassicUserProvider, EmptyFileHasNoUser) {
    test::TempDir dir;
    dir.Write("config.ini", "");
    CClassicUserProvider directory;
    // Loading an empty file is not an error, and no default user is made up for it.
    ReadUsers(directory, dir.File("config.ini"));
    EXPECT_EQ(directory.GetUserCount(), 0);
    EXPECT_EQ(directory.GetDefaultUser(), nullptr);
}

// config.ini written by hand: two users, nested mappings. Loading and writing it back gives the
// same bytes.
const char kHandWritten[] =
    "\xEF\xBB\xBF[General]\r\n"
    "[USER=Everyone]\r\n"
    "DisplayName= \"Everyone\"\r\n"
    "UserName= \"\"\r\n"
    "Password= \"\"\r\n"
    "FSysMod_Path_1= \"/\"\r\n"
    "FSysMod_FileType_1=1\r\n"
    "FSysMod_RealPath_path_1= \"\"\r\n"
    "FSysMod_RealPath_inherit_1=1\r\n"
    "FSysMod_Rights_directory_access_bool_1= \"true\"\r\n"
    "FSysMod_Rights_directory_access_inherit_1=0\r\n"
    "FSysMod_Rights_file_write_inherit_1=0\r\n"
    "FSysMod_Path_2= \"/Public\"\r\n"
    "FSysMod_FileType_2=1\r\n"
    "FSysMod_RealPath_path_2= \"/srv/public\"\r\n"
    "FSysMod_RealPath_inherit_2=0\r\n"
    "FSysMod_Rights_directory_access_bool_2= \"true\"\r\n"
    "FSysMod_Rights_directory_access_inherit_2=1\r\n"
    "FSysMod_Rights_file_write_inherit_2=1\r\n"
    "[USER=Ann]\r\n"
    "DisplayName= \"Ann\"\r\n"
    "UserName= \"ann\"\r\n"
    "Password= \"5F9706BFAF87B74CDA08AE7B830DC6D0\"\r\n"
    "AdminRight=1\r\n"
    "FSysMod_Path_1= \"/\"\r\n"
    "FSysMod_FileType_1=1\r\n"
    "FSysMod_RealPath_path_1= \"\"\r\n"
    "FSysMod_Rights_directory_access_bool_1= \"true\"\r\n"
    "FSysMod_Rights_directory_access_inherit_1=0\r\n"
    "FSysMod_Rights_file_write_inherit_1=0\r\n"
    "FSysMod_Path_2= \"/Music\"\r\n"
    "FSysMod_FileType_2=1\r\n"
    "FSysMod_RealPath_path_2= \"/srv/music\"\r\n"
    "FSysMod_RealPath_inherit_2=0\r\n"
    "FSysMod_Rights_directory_access_bool_2= \"true\"\r\n"
    "FSysMod_Rights_file_write_bool_2= \"true\"\r\n"
    "FSysMod_Rights_file_write_inherit_2=0\r\n"
    "FSysMod_Path_3= \"/Music/Live\"\r\n"
    "FSysMod_FileType_3=1\r\n"
    "FSysMod_RealPath_path_3= \"\"\r\n"
    "FSysMod_RealPath_inherit_3=1\r\n"
    "FSysMod_Rights_directory_access_bool_3= \"true\"\r\n"
    "FSysMod_Rights_directory_access_inherit_3=1\r\n"
    "FSysMod_Rights_file_write_inherit_3=1\r\n"
    "FSysMod_Path_4= \"/Music/Live/2008\"\r\n"
    "FSysMod_FileType_4=0\r\n"
    "FSysMod_RealPath_path_4= \"/srv/archive/2008.zip\"\r\n"
    "FSysMod_RealPath_inherit_4=0\r\n"
    "FSysMod_Path_5= \"/Photos\"\r\n"
    "FSysMod_FileType_5=1\r\n"
    "FSysMod_RealPath_path_5= \"/srv/photos\"\r\n"
    "FSysMod_RealPath_inherit_5=0\r\n"
    "FSysMod_Rights_directory_access_inherit_5=0\r\n";

TEST(CClassicUserProvider, HandWrittenFileIsWrittenBackIdentically) {
    test::TempDir dir;
    dir.Write("config.ini", kHandWritten);
    // A fresh directory per run draws new ids. Should the order of writing follow something other
    // than the file, a single run could still pass by chance with two users.
    for (int run = 0; run < 5; ++run) {  // ids are random: the order must not depend on them
        CClassicUserProvider directory;
        ReadUsers(directory, dir.File("config.ini"));
        ASSERT_EQ(directory.GetUserCount(), 2);
        auto ann = Classic(directory.FindUserByName("ann"));
        ASSERT_NE(ann, nullptr);
        // The stored text is an MD5 digest. Checking a password against it leaves it unchanged,
        // which the byte comparison at the end depends on.
        EXPECT_TRUE(ann->CheckPassword("password"));
        EXPECT_TRUE(ann->HasRight("Admin"));
        auto everyone = directory.GetDefaultUser();
        ASSERT_NE(everyone, nullptr);
        EXPECT_EQ(everyone->GetDisplayName(), "Everyone");
        const VfsNode& root = *ann->GetFileSystem();
        // Ann's root has no FSysMod_RealPath_inherit_1 key. The missing key reads as mode 2, and
        // mode 2 is written back as no key; Everyone's root has the key with 1.
        EXPECT_EQ(root.realPathMode, 2);
        EXPECT_EQ(root.children.at("Music")->children.at("Live")->children.at("2008")->fileType, 0);
        // Photos has an inherit key of 0 but no bool key, and a missing bool reads as denied.
        EXPECT_FALSE(root.children.at("Photos")->rights[right::directory_access].allowed);
        WriteUsers(directory, dir.File("written.ini"));
        ASSERT_EQ(dir.Read("written.ini"), kHandWritten) << "run " << run;
    }
}

TEST(CopyUserDirectory, DeletesCreatesAndCopiesById) {
    CClassicUserProvider source, target;
    auto keep = source.CreateUser();
    keep->SetUserName("keep");
    keep->SetPassword("new");
    VfsCursor::AddPathMapping(*keep->GetFileSystem(), "/Music", "//srv/music", 0);

    // The target: an older version of keep under the same id, and a user the source lacks.
    ASSERT_TRUE(CopyUserDirectory(source, target));
    std::shared_ptr<CUser> oldKeep = target.FindUserById(keep->Id());
    ASSERT_NE(oldKeep, nullptr);
    ASSERT_NE(oldKeep, keep);
    oldKeep->SetUserName("old");
    oldKeep->SetPassword("old");
    // Passing null leaves the user with an empty tree, not a null one: oldTree, taken from it
    // below, is dereferenced at the end.
    oldKeep->SetFileSystem(nullptr);
    std::shared_ptr<CUser> gone = target.CreateUser();
    gone->SetUserName("gone");
    std::shared_ptr<CUser> fresh;
    // Copying matches users by id, so a fresh user that drew gone's id would cause gone to be
    // updated instead of deleted. On such a clash, say both 77, the right side of && deletes fresh
    // and the loop draws again; without a clash DeleteUser is not called.
    do {
        fresh = source.CreateUser();
    } while (fresh->Id() == gone->Id() && source.DeleteUser(fresh->Id()));
    fresh->SetUserName("fresh");
    source.SetDefaultUser(fresh.get());
    // Held across the second copy, as a request would hold a tree while a save goes on.
    auto oldTree = oldKeep->GetFileSystem();

    ASSERT_TRUE(CopyUserDirectory(source, target));
    // The two are keep, updated in place, and fresh, newly created; gone has no counterpart in the
    // source.
    EXPECT_EQ(target.GetUserCount(), 2);
    EXPECT_EQ(target.FindUserByName("gone"), nullptr);
    // The user under keep's id is the same object, updated.
    EXPECT_EQ(target.FindUserById(keep->Id()), oldKeep);
    EXPECT_EQ(oldKeep->GetUserName(), "keep");
    EXPECT_TRUE(oldKeep->CheckPassword("new"));
    EXPECT_FALSE(oldKeep->CheckPassword("old"));
    auto copiedTree = oldKeep->GetFileSystem();
    // The copy installs a new tree instead of editing the old one, and that tree is not shared
    // with the source either, so later edits on one side cannot reach the other.
    EXPECT_NE(copiedTree, oldTree);
    EXPECT_NE(copiedTree, keep->GetFileSystem());
    EXPECT_EQ(copiedTree->children.at("Music")->realPath, "/srv/music");
    // A reader that held the old tree still has it intact.
    EXPECT_TRUE(oldTree->children.empty());
    // fresh was created under exactly its id, without the root preset.
    auto copiedFresh = target.FindUserById(fresh->Id());
    ASSERT_NE(copiedFresh, nullptr);
    EXPECT_NE(copiedFresh, fresh);
    EXPECT_EQ(copiedFresh->GetUserName(), "fresh");
    // The default is carried over by id and refers to the target's own object, not to the
    // source's.
    EXPECT_EQ(target.GetDefaultUser(), copiedFresh);

    // Copying back keeps the source's users and ids.
    keep->SetUserName("edited");
    // The held pointer keep sees the change because the source's user is also updated in place:
    // "edited" gives way to the target's "keep".
    ASSERT_TRUE(CopyUserDirectory(target, source));
    EXPECT_EQ(keep->GetUserName(), "keep");
    // Copying a directory onto itself is refused, and so is copying from a base CUserProvider, as
    // the next check shows.
    EXPECT_FALSE(CopyUserDirectory(source, source));
    CUserProvider inert;
    EXPECT_FALSE(CopyUserDirectory(inert, source));
}

TEST(UserRegistry, FirstRegisteredIsLive) {
    // The registry is shared by the whole process, so anything registered earlier would otherwise
    // count as the first and be the live one.
    ClearUserProviders();
    EXPECT_EQ(GetUserDirectory(), nullptr);
    auto live = std::make_shared<CClassicUserProvider>();
    auto second = std::make_shared<CClassicUserProvider>();
    RegisterUserProvider(live);
    RegisterUserProvider(second);
    EXPECT_EQ(GetUserDirectory(), live);
    // Shutting down also empties the registry, so no directory stays live for tests that run
    // later.
    ShutdownUserProviders();
    EXPECT_EQ(GetUserDirectory(), nullptr);
}

}  // namespace
}  // namespace marlox
