#include "users/policy/AccessPolicy.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/support/TestSupport.h"
#include "users/VfsWalker.h"

namespace marlox {
namespace {

// A right set on a node of the tree: the root ("/") or the mapped share ("/Share").
struct Setting {
    const char* node;
    int right;
    bool allowed;
    int mode;
};

struct PolicyCase {
    const char* what;
    AccessAction action;
    // The path whose effective entry is asked: the item, or the folder for create and make
    // folder.
    const char* path;
    std::vector<Setting> settings;
    bool allowed;
};

// The tree as a user's tree is after loading a file written before the nine later rights were
// stored: the root with the ApplyRootRights preset and whatever the file gives directory_access
// and file_write; a mapped share in the default node state (every right inherited). Rows that
// set a later right are trees the new storage can hold.
const std::vector<PolicyCase> kCases = {
    // Old files: only directory_access and file_write were ever stored.
    {"old: read inherits the root's file_read", ACCESS_READ, "/Share/f.txt", {}, true},
    {"old: list inherits the root's directory_list", ACCESS_LIST, "/Share", {}, true},
    {"old: list below a share", ACCESS_LIST, "/Share/sub", {}, true},
    {"old: create without file_write", ACCESS_CREATE, "/Share", {}, false},
    {"old: create with file_write on the share",
     ACCESS_CREATE,
     "/Share",
     {{"/Share", right::file_write, true, 0}},
     true},
    {"old: create with file_write inherited from the root",
     ACCESS_CREATE,
     "/Share/sub",
     {{"/", right::file_write, true, 0}},
     true},
    {"old: create with file_write unset (mode 2)",
     ACCESS_CREATE,
     "/Share",
     {{"/Share", right::file_write, true, 2}},
     true},
    {"old: create where file_write is denied below a granting root",
     ACCESS_CREATE,
     "/Share",
     {{"/", right::file_write, true, 0}, {"/Share", right::file_write, false, 0}},
     false},
    {"old: replace with file_write inherited from the share",
     ACCESS_REPLACE,
     "/Share/f.txt",
     {{"/Share", right::file_write, true, 0}},
     true},
    {"old: replace without file_write", ACCESS_REPLACE, "/Share/f.txt", {}, false},
    {"old: append", ACCESS_APPEND, "/Share/f.txt", {{"/Share", right::file_write, true, 0}}, false},
    {"old: delete", ACCESS_DELETE, "/Share/f.txt", {{"/Share", right::file_write, true, 0}}, false},
    {"old: make folder", ACCESS_MAKE_FOLDER, "/Share", {{"/Share", right::file_write, true, 0}}, false},
    {"old: delete folder", ACCESS_DELETE_FOLDER, "/Share/sub", {{"/Share", right::file_write, true, 0}}, false},
    // Read.
    {"read denied on the share", ACCESS_READ, "/Share/f.txt", {{"/Share", right::file_read, false, 0}}, false},
    {"read denied on the root, inherited", ACCESS_READ, "/Share/f.txt", {{"/", right::file_read, false, 0}}, false},
    {"read denied on the root, allowed on the share",
     ACCESS_READ,
     "/Share/f.txt",
     {{"/", right::file_read, false, 0}, {"/Share", right::file_read, true, 0}},
     true},
    {"read denied, unset behaves as explicit",
     ACCESS_READ,
     "/Share/f.txt",
     {{"/Share", right::file_read, false, 2}},
     false},
    {"read: a share whose right inherits takes the root's denial",
     ACCESS_READ,
     "/Share/f.txt",
     {{"/", right::file_read, false, 0}, {"/Share", right::file_read, true, 1}},
     false},
    // List.
    {"list denied on the share", ACCESS_LIST, "/Share", {{"/Share", right::directory_list, false, 0}}, false},
    {"list denied on the share, inherited below",
     ACCESS_LIST,
     "/Share/sub",
     {{"/Share", right::directory_list, false, 0}},
     false},
    {"list denied on the root only",
     ACCESS_LIST,
     "/Share",
     {{"/", right::directory_list, false, 0}, {"/Share", right::directory_list, true, 0}},
     true},
    // Create and replace.
    {"create with file_create alone", ACCESS_CREATE, "/Share", {{"/Share", right::file_create, true, 0}}, true},
    {"create with file_create inherited from the root",
     ACCESS_CREATE,
     "/Share/sub",
     {{"/", right::file_create, true, 0}},
     true},
    {"replace is not granted by file_create",
     ACCESS_REPLACE,
     "/Share/f.txt",
     {{"/Share", right::file_create, true, 0}},
     false},
    // The others, explicit and inherited.
    {"append with file_append", ACCESS_APPEND, "/Share/f.txt", {{"/Share", right::file_append, true, 0}}, true},
    {"append is not granted by file_write",
     ACCESS_APPEND,
     "/Share/f.txt",
     {{"/Share", right::file_write, true, 0}},
     false},
    {"delete with file_delete inherited", ACCESS_DELETE, "/Share/f.txt", {{"/", right::file_delete, true, 0}}, true},
    {"delete denied on the share below a granting root",
     ACCESS_DELETE,
     "/Share/f.txt",
     {{"/", right::file_delete, true, 0}, {"/Share", right::file_delete, false, 0}},
     false},
    {"make folder with directory_create",
     ACCESS_MAKE_FOLDER,
     "/Share",
     {{"/Share", right::directory_create, true, 0}},
     true},
    {"make folder below, inherited",
     ACCESS_MAKE_FOLDER,
     "/Share/sub",
     {{"/Share", right::directory_create, true, 0}},
     true},
    {"delete folder with directory_delete",
     ACCESS_DELETE_FOLDER,
     "/Share/sub",
     {{"/Share", right::directory_delete, true, 0}},
     true},
    {"delete folder is not granted by file_delete",
     ACCESS_DELETE_FOLDER,
     "/Share/sub",
     {{"/Share", right::file_delete, true, 0}},
     false},
};

class AccessPolicyTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_.Write("share/f.txt", "f");
        dir_.Write("share/sub/g.txt", "g");
        dir_.Write("share/.hidden", "h");
    }

    // A fresh tree with the case's settings.
    VfsNode Tree(const std::vector<Setting>& settings) const {
        VfsNode root;
        ApplyRootRights(root);
        VfsCursor::AddPathMapping(root, "/Share", ("/" + dir_.File("share")).c_str(), 0);
        for (const Setting& s : settings) {
            VfsNode* node = std::string(s.node) == "/" ? &root : root.children.at("Share").get();
            node->rights[s.right] = {s.allowed, s.mode};
        }
        return root;
    }

    test::TempDir dir_;
};

TEST_F(AccessPolicyTest, DecisionTable) {
    // A link whose mode would allow every action is decided on its creator's rights alone (the
    // modes are tested in ShareLinkModeAndCreatorRightsTogether).
    const Principal principals[] = {
        {PRINCIPAL_USER, "ann"}, {PRINCIPAL_GUEST, ""}, {PRINCIPAL_SHARE_LINK, "k1", 0xFFFF}};
    for (const PolicyCase& c : kCases) {
        const VfsNode root = Tree(c.settings);
        VfsCursor cursor;
        std::string path = c.path;
        ASSERT_TRUE(cursor.Resolve(path, root)) << c.what;
        for (const Principal& who : principals) {
            const AccessDecision decision = Decide(who, c.action, cursor.effective);
            EXPECT_EQ(decision.allowed, c.allowed) << c.what << " (principal " << int(who.kind) << ")";
            EXPECT_EQ(decision.reason == nullptr, c.allowed) << c.what;
            EXPECT_EQ(static_cast<bool>(decision), c.allowed) << c.what;
        }
    }
}

TEST_F(AccessPolicyTest, RefusalNamesThePrincipalAndTheRight) {
    const VfsNode root = Tree({{"/Share", right::file_read, false, 0}});
    VfsCursor cursor;
    std::string path = "/Share/f.txt";
    ASSERT_TRUE(cursor.Resolve(path, root));
    const AccessDecision refused = Decide({PRINCIPAL_USER, "ann"}, ACCESS_READ, cursor.effective);
    EXPECT_EQ(refused.right, right::file_read);
    EXPECT_EQ(RefusalText({PRINCIPAL_USER, "ann"}, refused),
              "user ann: downloading this file is not allowed (file_read)");
    EXPECT_EQ(RefusalText({PRINCIPAL_GUEST, ""}, Decide({}, ACCESS_CREATE, cursor.effective)),
              "the guest: adding files to this folder is not allowed (file_create, file_write)");
    EXPECT_EQ(RefusalText({}, Decide({}, ACCESS_LIST, cursor.effective)), "");
}

TEST(AccessPrincipal, TheUserWithoutANameIsTheGuest) {
    EXPECT_EQ(UserPrincipal("").kind, PRINCIPAL_GUEST);
    const Principal who = UserPrincipal("ann");
    EXPECT_EQ(who.kind, PRINCIPAL_USER);
    EXPECT_EQ(who.name, "ann");
}

TEST_F(AccessPolicyTest, FolderAbilitiesAsTheBrowsePageShowsThem) {
    struct AbilityCase {
        std::vector<Setting> settings;
        FolderAbilities expected;
    };
    const AbilityCase cases[] = {
        {{}, {true, false, false, false}},
        {{{"/Share", right::file_write, true, 0}}, {true, true, false, false}},
        {{{"/Share", right::file_create, true, 0}}, {true, true, false, false}},
        {{{"/Share", right::directory_access, false, 0}}, {false, false, false, false}},
        {{{"/Share", right::directory_list, false, 0}}, {false, false, false, false}},
        {{{"/Share", right::directory_create, true, 0}, {"/Share", right::file_delete, true, 0}},
         {true, false, true, true}},
    };
    for (const AbilityCase& c : cases) {
        const VfsNode root = Tree(c.settings);
        VfsCursor cursor;
        std::string path = "/Share";
        ASSERT_TRUE(cursor.Resolve(path, root));
        const FolderAbilities got = AbilitiesIn({}, cursor.effective);
        EXPECT_EQ(got.open, c.expected.open);
        EXPECT_EQ(got.addFiles, c.expected.addFiles);
        EXPECT_EQ(got.makeFolders, c.expected.makeFolders);
        EXPECT_EQ(got.deleteFiles, c.expected.deleteFiles);
    }
}

std::vector<std::string> Names(const VfsListing& listing) {
    std::vector<std::string> names;
    for (const auto& [name, entry] : listing)
        names.push_back(name);
    return names;
}

// Listings through the filter: files by file_show, folders always, mapped children by their own
// rights, and a hidden mapped child does not let the real entry it covers through.
TEST_F(AccessPolicyTest, ListingShowsFilesByFileShowAndEveryFolder) {
    VfsNode root = Tree({});
    const ListingFilter browsing({}, ListingFilter::FOR_BROWSING);
    VfsListing listing;
    std::string path = "/Share";
    ASSERT_TRUE(VfsCursor().ListFolder(path, root, listing, VfsCursor::LISTING_FULL, &browsing));
    EXPECT_EQ(Names(listing), (std::vector<std::string>{"f.txt", "sub"}));

    // file_show denied on the share: its files go, its folder stays.
    root.children.at("Share")->rights[right::file_show] = {false, 0};
    path = "/Share";
    ASSERT_TRUE(VfsCursor().ListFolder(path, root, listing, VfsCursor::LISTING_TYPES, &browsing));
    EXPECT_EQ(Names(listing), (std::vector<std::string>{"sub"}));
    // Unfiltered (the administrator's view), everything.
    path = "/Share";
    ASSERT_TRUE(VfsCursor().ListFolder(path, root, listing));
    EXPECT_EQ(Names(listing), (std::vector<std::string>{"f.txt", "sub"}));

    // A mapped file hidden by its own file_show, over a real file of the same name.
    VfsNode* mapped = VfsCursor::AddPathMapping(root, "/Share/f.txt", ("/" + dir_.File("share/sub/g.txt")).c_str(), 0);
    mapped->rights[right::file_show] = {false, 0};
    root.children.at("Share")->rights[right::file_show] = {true, 0};
    path = "/Share";
    ASSERT_TRUE(VfsCursor().ListFolder(path, root, listing, VfsCursor::LISTING_FULL, &browsing));
    EXPECT_EQ(Names(listing), (std::vector<std::string>{"sub"}));
    mapped->rights[right::file_show] = {true, 1};
    path = "/Share";
    ASSERT_TRUE(VfsCursor().ListFolder(path, root, listing, VfsCursor::LISTING_FULL, &browsing));
    ASSERT_EQ(Names(listing), (std::vector<std::string>{"f.txt", "sub"}));
    EXPECT_EQ(listing.at("f.txt").realPath, dir_.File("share/sub/g.txt"));

    // A folder that may not be listed fails as a folder that does not resolve, output untouched.
    root.children.at("Share")->rights[right::directory_list] = {false, 0};
    path = "/Share";
    EXPECT_FALSE(VfsCursor().ListFolder(path, root, listing, VfsCursor::LISTING_FULL, &browsing));
    EXPECT_EQ(Names(listing), (std::vector<std::string>{"f.txt", "sub"}));
}

std::vector<std::string> Walk(const std::string& path, const VfsNode& root, const VfsListingFilter* filter) {
    VfsWalker walker;
    walker.StartWalk(path, std::make_shared<VfsNode>(root), filter);
    std::vector<std::string> names;
    for (const VfsEntry* item = walker.CurrentItem(); item != nullptr; item = walker.NextItem())
        names.push_back(walker.relativeName);
    return names;
}

// The ZIP download's walk: a file needs file_show and file_read, a folder directory_list.
TEST_F(AccessPolicyTest, DownloadWalkLeavesOutWhatMayNotBeReadOrListed) {
    VfsNode root = Tree({});
    const ListingFilter download({}, ListingFilter::FOR_DOWNLOAD);
    const std::vector<std::string> all = {"", "f.txt", "sub", "sub/g.txt"};
    EXPECT_EQ(Walk("/Share", root, &download), all);
    EXPECT_EQ(Walk("/Share", root, nullptr), all);

    VfsNode* sub = VfsCursor::AddPathMapping(root, "/Share/sub", nullptr, 1);
    sub->rights[right::file_read] = {false, 0};
    EXPECT_EQ(Walk("/Share", root, &download), (std::vector<std::string>{"", "f.txt", "sub"}));
    const ListingFilter browsing({}, ListingFilter::FOR_BROWSING);
    EXPECT_EQ(Walk("/Share", root, &browsing), all);

    sub->rights[right::file_read] = {true, 1};
    sub->rights[right::directory_list] = {false, 0};
    EXPECT_EQ(Walk("/Share", root, &download), (std::vector<std::string>{"", "f.txt"}));

    // A walk started on a file it may not read yields nothing.
    root.children.at("Share")->rights[right::file_read] = {false, 0};
    EXPECT_TRUE(Walk("/Share/f.txt", root, &download).empty());
    EXPECT_EQ(Walk("/Share/f.txt", root, nullptr), (std::vector<std::string>{""}));
}

}  // namespace
}  // namespace marlox

namespace marlox {
namespace {

// A share link may do what its mode allows and its creator's rights allow, never more.
TEST(AccessPolicy, ShareLinkModeAndCreatorRightsTogether) {
    VfsEntry all;
    VfsEntry none;
    for (size_t i = 0; i < kNumRights; ++i) {
        all.rights[i].allowed = true;
        none.rights[i].allowed = false;
    }
    const AccessAction actions[] = {ACCESS_READ,   ACCESS_LIST,   ACCESS_CREATE,      ACCESS_REPLACE,
                                    ACCESS_APPEND, ACCESS_DELETE, ACCESS_MAKE_FOLDER, ACCESS_DELETE_FOLDER};
    struct Case {
        ShareMode mode;
        std::vector<AccessAction> allowed;
    };
    const Case cases[] = {
        {SHARE_MODE_READ, {ACCESS_READ, ACCESS_LIST}},
        {SHARE_MODE_READ_UPLOAD, {ACCESS_READ, ACCESS_LIST, ACCESS_CREATE}},
        {SHARE_MODE_UPLOAD_ONLY, {ACCESS_CREATE}},
    };
    for (const Case& c : cases) {
        const Principal link = ShareLinkPrincipal("tokentokentokentoken12", c.mode);
        EXPECT_EQ(link.kind, PRINCIPAL_SHARE_LINK);
        for (const AccessAction action : actions) {
            const bool modeAllows = std::find(c.allowed.begin(), c.allowed.end(), action) != c.allowed.end();
            EXPECT_EQ(Decide(link, action, all).allowed, modeAllows) << ShareModeName(c.mode) << " " << int{action};
            // The creator's rights bound the link's.
            EXPECT_FALSE(Decide(link, action, none).allowed) << ShareModeName(c.mode) << " " << int{action};
        }
        // One right of the creator taken away takes it from the link.
        VfsEntry noRead = all;
        noRead.rights[right::file_read].allowed = false;
        EXPECT_FALSE(Decide(link, ACCESS_READ, noRead).allowed);
    }
    // A refusal names the link by the start of its token only.
    const Principal link = ShareLinkPrincipal("abcdefSECRETSECRETSECR", SHARE_MODE_UPLOAD_ONLY);
    const std::string text = RefusalText(link, Decide(link, ACCESS_READ, all));
    EXPECT_EQ(text.find("SECRET"), std::string::npos) << text;
    EXPECT_NE(text.find("abcdef"), std::string::npos) << text;
}

}  // namespace
}  // namespace marlox
