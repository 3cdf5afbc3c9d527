#include "users/VfsCursor.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "config/CLoadConfig.h"
#include "messages/Report.h"
#include "tests/support/TestSupport.h"

namespace marlox {
namespace {

// Built from a count and a character, because a literal passed as a C string would end at the NUL
// and come out empty.
const std::string kNul(1, '\0');

// tmp/music holds Rock/a.mp3 and a file literally named "a\b"; tmp/secret.txt lies beside the
// mapped folder, and so does a file named "music\..\secret.txt" (where a backslash glued to the
// folder's name would lead).
class VfsResolve : public ::testing::Test {
protected:
    void SetUp() override {
        dir_.Write("music/Rock/a.mp3", "mp3");
        dir_.Write("music/a\\b", "b");
        dir_.Write("secret.txt", "secret");
        dir_.Write("music\\..\\secret.txt", "secret");
        music_ = dir_.File("music");
        ApplyRootRights(root_);
        // AddPathMapping drops one leading slash from the real path, so the extra one is what goes
        // and music_ is stored whole.
        VfsCursor::AddPathMapping(root_, "/Music", ("/" + music_).c_str(), 0);
    }
    VfsNode& Music() { return *root_.children.at("Music"); }

    test::TempDir dir_;
    std::string music_;
    VfsNode root_;
};

struct ResolveCase {
    const char* path;
    bool ok;
    const char* realPath;  // relative to the temporary folder; "" for a purely virtual folder
    int fileType;
    // With OPEN_DECIDES: whether it resolves, and to which type (the real path is the same).
    bool okUnasked;
    int typeUnasked;
};

// Asking the host, a walk that leaves the tree types its real path from the disk. Without asking
// it gives the same real path and rights, but every name below the mapped folder is taken for
// a file (a folder and a missing name too), which the caller's open then checks; mapped nodes
// keep the type the tree has, and what the tree refuses stays refused either way.
TEST_F(VfsResolve, MappedFolderWithDirectoryAccess) {
    const ResolveCase cases[] = {
        {"/", true, "", 1, true, 1},
        {"", true, "", 1, true, 1},
        {"/Music", true, "music", 1, true, 1},
        {"/Music/", true, "music/.", 1, true, 0},
        {"/Music/Rock", true, "music/Rock", 1, true, 0},
        {"/Music/Rock/a.mp3", true, "music/Rock/a.mp3", 0, true, 0},
        {"/Music/./Rock//a.mp3", true, "music/Rock/a.mp3", 0, true, 0},
        {"/Music/Jazz/../Rock/a.mp3", true, "music/Rock/a.mp3", 0, true, 0},
        {"/Music/a\\b", true, "music/a\\b", 0, true, 0},
        {"/Music/Rock/missing.mp3", false, "music/Rock/missing.mp3", 0, true, 0},
        {"/music/Rock/a.mp3", false, "", 0, false, 0},  // names are case-sensitive; the root has no real path
        {"/Unmapped", false, "", 0, false, 0},
    };
    for (const auto& c : cases) {
        std::string path = c.path;
        std::string again = path;
        VfsCursor asked, unasked;
        ASSERT_EQ(asked.Resolve(path, root_), c.ok) << c.path;
        ASSERT_EQ(unasked.Resolve(again, root_, VfsCursor::OPEN_DECIDES), c.okUnasked) << c.path;
        const std::string realPath = *c.realPath ? dir_.File(c.realPath) : "";
        if (c.ok) {
            EXPECT_EQ(asked.effective.realPath, realPath) << c.path;
            EXPECT_EQ(asked.effective.fileType, c.fileType) << c.path;
        }
        if (!c.okUnasked)
            continue;
        EXPECT_EQ(unasked.effective.realPath, realPath) << c.path;
        EXPECT_EQ(unasked.effective.fileType, c.typeUnasked) << c.path;
        for (int r = 0; c.ok && r < kNumRights; ++r)
            EXPECT_EQ(unasked.effective.rights[r].allowed, asked.effective.rights[r].allowed) << c.path << " " << r;
    }
    std::string nul = "/Music/a" + kNul + ".mp3";
    EXPECT_FALSE(VfsCursor().Resolve(nul, root_, VfsCursor::OPEN_DECIDES));
}

TEST_F(VfsResolve, WalkLeavesTheTreeOnlyWithDirectoryAccess) {
    VfsCursor cursor;
    std::string path = "/Music/Rock/a.mp3";
    ASSERT_TRUE(cursor.Resolve(path, root_));
    // Rock and a.mp3 exist on disk but not as nodes below Music, so no tree node stands for the
    // result.
    EXPECT_EQ(cursor.node, nullptr);
    EXPECT_EQ(cursor.effective.name, "a.mp3");

    // Mode 0 makes this refusal Music's own value, so the root's permission no longer reaches it.
    Music().rights[right::directory_access] = {false, 0};
    path = "/Music/Rock/a.mp3";
    EXPECT_FALSE(cursor.Resolve(path, root_));
    // The mapped folder itself still resolves.
    path = "/Music";
    // Music is a tree node, so reaching it takes no step onto the disk and needs no directory
    // access.
    ASSERT_TRUE(cursor.Resolve(path, root_));
    EXPECT_EQ(cursor.node, &Music());
    EXPECT_FALSE(cursor.effective.rights[right::directory_access].allowed);
}

TEST_F(VfsResolve, RightsInheritDownTheWalk) {
    Music().rights[right::file_write] = {true, 0};
    // Without a path of its own, Rock derives music/Rock from Music. Its fresh rights are all mode
    // 1, so file_write comes from Music and file_read passes down from the root.
    VfsCursor::AddPathMapping(root_, "/Music/Rock", nullptr, 1);  // derived child, rights mode 1
    VfsCursor cursor;
    std::string path = "/Music/Rock/a.mp3";
    ASSERT_TRUE(cursor.Resolve(path, root_));
    EXPECT_TRUE(cursor.effective.rights[right::file_write].allowed);
    EXPECT_EQ(cursor.effective.rights[right::file_write].mode, 1);
    EXPECT_EQ(cursor.effective.realPath, dir_.File("music/Rock/a.mp3"));
    EXPECT_TRUE(cursor.effective.rights[right::file_read].allowed);  // the root's explicit value

    // A mode-1 right on the root takes the default of a fresh entry.
    root_.rights[right::file_read].mode = 1;
    root_.rights[right::directory_access].mode = 1;
    // The root has no parent to inherit from. The stored false gives way to the default, which
    // allows directory_access; file_read goes the other way, from true to the default false.
    root_.rights[right::directory_access].allowed = false;
    path = "/";
    ASSERT_TRUE(cursor.Resolve(path, root_));
    EXPECT_FALSE(cursor.effective.rights[right::file_read].allowed);
    EXPECT_TRUE(cursor.effective.rights[right::directory_access].allowed);
}

TEST_F(VfsResolve, RootWithRealPathContinuesCaseSensitively) {
    root_.realPath = dir_.Path();
    root_.realPathMode = 0;
    VfsCursor cursor;
    std::string path = "/music/Rock/a.mp3";  // not the child Music: the root's real folder
    ASSERT_TRUE(cursor.Resolve(path, root_));
    // No child is called music in lower case, so the walk left the tree at the root and joined the
    // names to the temporary folder.
    EXPECT_EQ(cursor.node, nullptr);
    EXPECT_EQ(cursor.effective.realPath, dir_.File("music/Rock/a.mp3"));
    path = "/Music/Rock/a.mp3";
    ASSERT_TRUE(cursor.Resolve(path, root_));
    EXPECT_EQ(cursor.effective.realPath, dir_.File("music/Rock/a.mp3"));
}

TEST_F(VfsResolve, DerivedChildrenOfAVirtualRootHaveNoHostFolder) {
    // Even with a folder of that name in the current folder, a derived child of a root without
    // real path resolves nowhere.
    test::TempDir cwd(true);
    // Joining a name to an empty folder gives the bare name, so a walk that did so would look up
    // the relative path Virt/file.txt and find this file.
    cwd.Write("Virt/file.txt", "x");
    VfsCursor::AddPathMapping(root_, "/Virt", nullptr, 1);
    VfsCursor::AddPathMapping(root_, "/Virt/Inner", ("/" + music_).c_str(), 0);
    VfsCursor cursor;
    std::string path = "/Virt";
    EXPECT_FALSE(cursor.Resolve(path, root_));
    path = "/Virt/file.txt";
    EXPECT_FALSE(cursor.Resolve(path, root_));
    // A mapped descendant has its own real path.
    path = "/Virt/Inner/Rock/a.mp3";
    ASSERT_TRUE(cursor.Resolve(path, root_));
    EXPECT_EQ(cursor.effective.realPath, dir_.File("music/Rock/a.mp3"));
}

// The resolution names the mapping's folder a path lies under and the rest of the path below
// it: the nearest node with a real path of its own, derived nodes and real names added below it.
TEST_F(VfsResolve, TheEffectiveEntryNamesItsMappingFolderAndThePathBelowIt) {
    VfsCursor::AddPathMapping(root_, "/Music/Live", nullptr, 1);
    VfsCursor::AddPathMapping(root_, "/Music/Own", ("/" + music_ + "/Rock/").c_str(), 0)->followLinks = true;
    dir_.Write("music/Live/b.mp3", "b");
    struct Case {
        const char* path;
        std::string mapping;
        const char* beneath;
        bool followLinks;
    };
    const Case cases[] = {
        {"/Music", music_, "", false},
        {"/Music/Rock/a.mp3", music_, "Rock/a.mp3", false},
        {"/Music/Live/b.mp3", music_, "Live/b.mp3", false},
        {"/Music/Rock/", music_, "Rock/.", false},
        {"/Music/Own/a.mp3", music_ + "/Rock/.", "a.mp3", true},
        {"/", "", "", false},
    };
    for (const Case& c : cases) {
        VfsCursor cursor;
        std::string path = c.path;
        ASSERT_TRUE(cursor.Resolve(path, root_)) << c.path;
        EXPECT_EQ(cursor.effective.mappingPath, c.mapping) << c.path;
        EXPECT_EQ(cursor.effective.beneath, c.beneath) << c.path;
        EXPECT_EQ(cursor.effective.followLinks, c.followLinks) << c.path;
    }
}

// Asking the host below a mapping's folder asks beneath it: a link out of the folder does not
// resolve, a link that stays inside does; with the mapping's setting on, both do.
TEST_F(VfsResolve, TheHostIsAskedBeneathTheMappingFolder) {
    ASSERT_EQ(::symlink("../secret.txt", dir_.File("music/out.txt").c_str()), 0);
    ASSERT_EQ(::symlink((music_ + "/Rock").c_str(), dir_.File("music/in").c_str()), 0);
    VfsCursor cursor;
    std::string path = "/Music/out.txt";
    EXPECT_FALSE(cursor.Resolve(path, root_));
    path = "/Music/in/a.mp3";
    EXPECT_TRUE(cursor.Resolve(path, root_));
    EXPECT_EQ(cursor.effective.fileType, 0);
    path = "/Music/in";
    ASSERT_TRUE(cursor.Resolve(path, root_));
    EXPECT_EQ(cursor.effective.fileType, 1);
    Music().followLinks = true;
    path = "/Music/out.txt";
    EXPECT_TRUE(cursor.Resolve(path, root_));
}

TEST_F(VfsResolve, HostilePathsNeverLeaveTheRealFolder) {
    // The same table against a root mapped onto the music folder and against the child Music.
    VfsNode mappedRoot;
    ApplyRootRights(mappedRoot);
    // Mapping "/" sets the root node itself, so this tree has the music folder at its top and no
    // child Music.
    VfsCursor::AddPathMapping(mappedRoot, "/", ("/" + music_).c_str(), 0);
    // 5000 times "/Rock" makes about 25,000 bytes, far over the 4096 that Linux takes for one
    // path.
    std::string longPath = "/Music";
    for (int i = 0; i < 5000; ++i)
        longPath += "/Rock";
    std::string longName = "/Music/" + std::string(9000, 'a');
    const std::string cases[] = {
        "/../secret.txt",
        "/Music/../../secret.txt",
        "/Music/../secret.txt",
        "/Music/Rock/../../../secret.txt",
        "/Music/..",  // the root: virtual, but must not reach the host's parent folder
        "/Music/..\\secret.txt",
        "/Music/\\..\\secret.txt",
        "/Music/..\\..\\secret.txt",
        std::string("/Music/Rock/a.mp3") + kNul + ".txt",
        std::string("/Music/Rock") + kNul + "/../../secret.txt",
        std::string("/Music/") + kNul,
        "../secret.txt",
        "/Music/Rock/a.mp3/..",
        longPath + "/a.mp3",
        longName,
    };
    for (const VfsNode* tree : {&root_, &mappedRoot}) {
        for (const std::string& hostile : cases) {
            VfsCursor cursor;
            std::string path = hostile;
            // The second tree has Music as its root, so the six characters of "/Music" go:
            // "/Music/../secret.txt" becomes "/../secret.txt".
            if (tree == &mappedRoot && path.rfind("/Music", 0) == 0)
                path = path.substr(6);
            bool ok = cursor.Resolve(path, *tree);
            if (!ok)
                continue;
            // Only two outcomes may succeed: a virtual folder, or a path inside the music folder.
            const std::string& real = cursor.effective.realPath;
            // The slash after music_ matters: the sibling file "music\..\secret.txt" also starts
            // with the folder's name and would pass a bare prefix test.
            EXPECT_TRUE(real.empty() || real == music_ || real.rfind(music_ + "/", 0) == 0)
                << "escaped to " << real << " from " << hostile;
            EXPECT_EQ(real.find(".."), std::string::npos) << real;
        }
    }
    // These must not resolve at all. Others in the table may succeed: "/Music/Rock/a.mp3/.."
    // normalises to "/Music/Rock", which lies inside the folder.
    const std::string mustFail[] = {"/../secret.txt",          "/Music/../../secret.txt",
                                    "/Music/\\..\\secret.txt", std::string("/Music/Rock/a.mp3") + kNul + ".txt",
                                    longPath + "/a.mp3",       longName};
    for (const std::string& hostile : mustFail) {
        VfsCursor cursor;
        std::string path = hostile;
        EXPECT_FALSE(cursor.Resolve(path, root_)) << hostile.substr(0, 60);
    }
    VfsCursor cursor;
    std::string path = "/Music/../../secret.txt";
    EXPECT_FALSE(cursor.Resolve(path, root_));
    // The first ".." cancels Music, the second has nothing left to cancel and stays. The string is
    // rewritten even though the call fails.
    EXPECT_EQ(path, "/../secret.txt");  // the caller sees the normalised text
}

TEST(VfsRefresh, TypesAndNormalisesFromDisk) {
    test::TempDir dir;
    dir.Write("f.txt", "x");
    VfsEntry entry;
    // No folder sub exists, so the system would reject this path as it stands; the ".." has to be
    // cancelled in the text before the disk is asked.
    entry.realPath = dir.Path() + "/./sub/../f.txt";
    entry.fileType = 1;
    ASSERT_TRUE(VfsCursor::RefreshFromDisk(entry));
    EXPECT_EQ(entry.realPath, dir.File("f.txt"));
    EXPECT_EQ(entry.fileType, 0);
    entry.realPath = dir.Path();
    ASSERT_TRUE(VfsCursor::RefreshFromDisk(entry));
    EXPECT_EQ(entry.fileType, 1);
    entry.realPath = dir.File("missing");
    entry.fileType = 1;
    EXPECT_FALSE(VfsCursor::RefreshFromDisk(entry));
    EXPECT_EQ(entry.fileType, 0);
    entry.realPath.clear();
    entry.fileType = 1;
    // An empty path means a virtual folder with nothing to look up: the call succeeds and leaves
    // the type alone.
    EXPECT_TRUE(VfsCursor::RefreshFromDisk(entry));
    EXPECT_EQ(entry.fileType, 1);
    // A C call would stop at the NUL and find f.txt, so the string must be refused as a whole.
    entry.realPath = dir.File("f.txt") + kNul + "x";
    EXPECT_FALSE(VfsCursor::RefreshFromDisk(entry));
}

TEST(VfsMapping, AddPathMappingCreatesAndMaps) {
    test::TempDir dir;
    dir.Write("folder/f.txt", "x");
    VfsNode root;
    ApplyRootRights(root);

    VfsNode* c = VfsCursor::AddPathMapping(root, "/a/b/c", ("/" + dir.File("folder")).c_str(), 0);
    ASSERT_EQ(c, root.children.at("a")->children.at("b")->children.at("c").get());
    EXPECT_EQ(c->realPath, dir.File("folder"));
    EXPECT_EQ(c->realPathMode, 0);
    EXPECT_EQ(c->fileType, 1);
    const VfsNode& b = *root.children.at("a")->children.at("b");
    EXPECT_EQ(b.realPathMode, 1);  // intermediate folders: default state
    EXPECT_EQ(b.rights[right::file_read].mode, 1);

    VfsNode* file = VfsCursor::AddPathMapping(root, "/f", ("/" + dir.File("folder/f.txt")).c_str(), 0);
    EXPECT_EQ(file->fileType, 0);
    VfsNode* missing = VfsCursor::AddPathMapping(root, "/m", "/nowhere/at/all", 0);
    EXPECT_EQ(missing->realPath, "nowhere/at/all");  // one leading slash dropped, kept as given
    EXPECT_EQ(missing->fileType, 1);

    // Mode 1 keeps the previous text and makes a folder; rights stay as they were.
    file->rights[right::file_write] = {true, 0};
    VfsNode* again = VfsCursor::AddPathMapping(root, "/f", "/ignored", 1);
    // Mapping the same path again updates the existing node, so the pointer taken earlier stays
    // valid.
    EXPECT_EQ(again, file);
    EXPECT_EQ(file->realPath, dir.File("folder/f.txt"));
    EXPECT_EQ(file->realPathMode, 1);
    EXPECT_EQ(file->fileType, 1);
    EXPECT_TRUE(file->rights[right::file_write].allowed);

    EXPECT_EQ(VfsCursor::AddPathMapping(root, "/", nullptr, 0), &root);
    EXPECT_EQ(VfsCursor::AddPathMapping(root, "", nullptr, 0), &root);
    // Normalising comes before nodes are made: "y/.." cancels, x and z are created, and y never
    // appears.
    VfsNode* normalised = VfsCursor::AddPathMapping(root, "/x/./y/../z", nullptr, 2);
    EXPECT_EQ(normalised, root.children.at("x")->children.at("z").get());
    EXPECT_EQ(root.children.at("x")->children.count("y"), 0u);
    EXPECT_EQ(normalised->realPathMode, 2);
}

TEST(VfsMapping, RemovePathMapping) {
    VfsNode root;
    VfsCursor::AddPathMapping(root, "/a/b/c", nullptr, 1);
    VfsCursor::AddPathMapping(root, "/a/d", nullptr, 1);
    // Four calls that must change nothing: an unknown folder on the way, the root under both its
    // names, and a name that differs only in case.
    VfsCursor::RemovePathMapping(root, "/a/nope/c");
    VfsCursor::RemovePathMapping(root, "/");
    VfsCursor::RemovePathMapping(root, "");
    VfsCursor::RemovePathMapping(root, "/A");
    ASSERT_EQ(root.children.size(), 1u);
    EXPECT_EQ(root.children.at("a")->children.size(), 2u);
    VfsCursor::RemovePathMapping(root, "/a/b");
    ASSERT_EQ(root.children.at("a")->children.size(), 1u);
    EXPECT_EQ(root.children.at("a")->children.count("d"), 1u);
    VfsCursor::RemovePathMapping(root, "/a");
    EXPECT_TRUE(root.children.empty());
}

// The exact bytes of the written file. The suffix numbers the nodes in walk order, parent before
// children and children byte-wise, so "/Music/Live" is 3 and "/docs" is 4. A false right gets no
// bool key and mode 2 gets no inherit key, so docs has neither for its two stored rights.
const char kTreeText[] =
    "\xEF\xBB\xBF[General]\r\n"
    "[T]\r\n"
    "FSysMod_Path_1= \"/\"\r\n"
    "FSysMod_FileType_1=1\r\n"
    "FSysMod_RealPath_path_1= \"\"\r\n"
    "FSysMod_RealPath_inherit_1=1\r\n"
    "FSysMod_Rights_directory_access_bool_1= \"true\"\r\n"
    "FSysMod_Rights_directory_access_inherit_1=0\r\n"
    "FSysMod_Rights_file_write_inherit_1=0\r\n"
    "FSysMod_Path_2= \"/Music\"\r\n"
    "FSysMod_FileType_2=1\r\n"
    "FSysMod_RealPath_path_2= \"/srv/music\"\r\n"
    "FSysMod_RealPath_inherit_2=0\r\n"
    "FSysMod_Rights_directory_access_bool_2= \"true\"\r\n"
    "FSysMod_Rights_directory_access_inherit_2=1\r\n"
    "FSysMod_Rights_file_write_bool_2= \"true\"\r\n"
    "FSysMod_Path_3= \"/Music/Live\"\r\n"
    "FSysMod_FileType_3=1\r\n"
    "FSysMod_RealPath_path_3= \"\"\r\n"
    "FSysMod_RealPath_inherit_3=1\r\n"
    "FSysMod_Rights_directory_access_bool_3= \"true\"\r\n"
    "FSysMod_Rights_directory_access_inherit_3=1\r\n"
    "FSysMod_Rights_file_write_inherit_3=1\r\n"
    "FSysMod_Path_4= \"/docs\"\r\n"
    "FSysMod_FileType_4=0\r\n"
    "FSysMod_RealPath_path_4= \"/srv/readme.txt\"\r\n";

TEST(VfsSerialize, WritesKeysInOrderAndReadsThemBack) {
    test::TempDir dir;
    VfsNode root;
    ApplyRootRights(root);
    VfsNode* music = VfsCursor::AddPathMapping(root, "/Music", nullptr, 0);
    music->realPath = "/srv/music";
    music->rights[right::directory_access].mode = 1;
    music->rights[right::file_write] = {true, 2};
    VfsCursor::AddPathMapping(root, "/Music/Live", nullptr, 1);
    VfsNode* docs = VfsCursor::AddPathMapping(root, "/docs", nullptr, 0);
    docs->realPath = "/srv/readme.txt";
    docs->realPathMode = 2;
    docs->fileType = 0;
    docs->rights[right::directory_access] = {false, 2};
    docs->rights[right::file_write] = {false, 2};

    {
        CLoadConfig config;
        config.OpenWrite(dir.File("t.ini"));
        config.SelectSection("T");
        VfsCursor::SerializeTree(root, config);
        config.Save();
    }
    EXPECT_EQ(dir.Read("t.ini"), kTreeText);

    CLoadConfig config;
    config.OpenRead(dir.File("t.ini"));
    config.SelectSection("T");
    VfsNode read;
    ApplyRootRights(read);
    read.rights[right::file_write].mode = 2;  // what a preset root would be overwritten with
    VfsCursor::SerializeTree(read, config);
    EXPECT_EQ(read.realPathMode, 1);
    EXPECT_EQ(read.rights[right::file_write].mode, 0);
    EXPECT_EQ(read.rights[right::file_read].mode, 0);  // the preset stays
    const VfsNode& readMusic = *read.children.at("Music");
    EXPECT_EQ(readMusic.realPath, "/srv/music");
    EXPECT_EQ(readMusic.realPathMode, 0);
    EXPECT_TRUE(readMusic.rights[right::file_write].allowed);
    EXPECT_EQ(readMusic.rights[right::file_write].mode, 2);
    EXPECT_EQ(readMusic.rights[right::directory_access].mode, 1);
    const VfsNode& readDocs = *read.children.at("docs");
    EXPECT_EQ(readDocs.fileType, 0);
    EXPECT_EQ(readDocs.realPathMode, 2);
    EXPECT_FALSE(readDocs.rights[right::directory_access].allowed);
    // The nine later rights have no keys: they keep the state of a fresh node.
    EXPECT_FALSE(readDocs.rights[right::file_read].allowed);
    EXPECT_EQ(readDocs.rights[right::file_read].mode, 1);
    ASSERT_EQ(readMusic.children.count("Live"), 1u);
    EXPECT_EQ(readMusic.children.at("Live")->realPathMode, 1);
}

void WriteTree(VfsNode& root, const std::string& file) {
    CLoadConfig config;
    config.OpenWrite(file);
    config.SelectSection("T");
    VfsCursor::SerializeTree(root, config);
    config.Save();
}

// Read as a user's root is at load: over the ApplyRootRights preset.
VfsNode ReadTreeFile(const std::string& file) {
    CLoadConfig config;
    config.OpenRead(file);
    config.SelectSection("T");
    VfsNode root;
    ApplyRootRights(root);
    VfsCursor::SerializeTree(root, config);
    return root;
}

// The follow-links setting of a mapping has its own key, written only when on: a tree without
// it is written as before.
TEST(VfsSerialize, TheFollowLinksSettingRoundTripsAndIsWrittenOnlyWhenOn) {
    test::TempDir dir;
    VfsNode root;
    ApplyRootRights(root);
    VfsCursor::AddPathMapping(root, "/Music", "/srv/music", 0)->followLinks = true;
    VfsCursor::AddPathMapping(root, "/Docs", "/srv/docs", 0);
    WriteTree(root, dir.File("t.ini"));
    const std::string text = dir.Read("t.ini");
    EXPECT_NE(text.find("FSysMod_FollowLinks_3= \"true\""), std::string::npos) << text;
    EXPECT_EQ(text.find("FSysMod_FollowLinks_2"), std::string::npos) << text;
    const VfsNode read = ReadTreeFile(dir.File("t.ini"));
    EXPECT_TRUE(read.children.at("Music")->followLinks);
    EXPECT_FALSE(read.children.at("Docs")->followLinks);
    EXPECT_FALSE(read.followLinks);
}

TEST(VfsSerialize, FileWithoutTheLaterRightsIsWrittenBackByteForByte) {
    test::TempDir dir;
    dir.Write("old.ini", kTreeText);
    VfsNode root = ReadTreeFile(dir.File("old.ini"));
    WriteTree(root, dir.File("again.ini"));
    EXPECT_EQ(dir.Read("again.ini"), kTreeText);
}

// Every right, on the root and on a child, with each pair of allowed and mode: written and read
// back it is what it was. Directory_access and file_write always have their keys; a later right
// has keys exactly when it differs from what the node holds before reading.
TEST(VfsSerialize, EveryRightRoundTripsOnRootAndChild) {
    const VfsRight values[] = {{false, 0}, {true, 0}, {false, 1}, {true, 1}, {false, 2}, {true, 2}};
    test::TempDir dir;
    const std::string file = dir.File("t.ini");
    VfsNode preset;
    ApplyRootRights(preset);
    const VfsNode fresh;
    for (int r = 0; r < kNumRights; ++r) {
        for (size_t k = 0; k < std::size(values); ++k) {
            const std::string what = std::string(RightName(r)) + " value " + std::to_string(k);
            VfsNode root;
            ApplyRootRights(root);
            VfsNode* child = VfsCursor::AddPathMapping(root, "/c", nullptr, 0);
            root.rights[r] = values[k];
            child->rights[r] = values[(k + 3) % std::size(values)];
            WriteTree(root, file);
            const std::string text = dir.Read("t.ini");
            const VfsNode read = ReadTreeFile(file);
            ASSERT_EQ(read.children.count("c"), 1u) << what;
            const VfsNode& readChild = *read.children.at("c");
            for (int other = 0; other < kNumRights; ++other) {
                EXPECT_EQ(read.rights[other].allowed, root.rights[other].allowed) << what << " root " << other;
                EXPECT_EQ(read.rights[other].mode, root.rights[other].mode) << what << " root " << other;
                EXPECT_EQ(readChild.rights[other].allowed, child->rights[other].allowed) << what << " child " << other;
                EXPECT_EQ(readChild.rights[other].mode, child->rights[other].mode) << what << " child " << other;
            }
            if (r == right::directory_access || r == right::file_write)
                continue;
            const std::string prefix = std::string("FSysMod_Rights_") + RightName(r) + "_";
            const bool rootDiffers = values[k].allowed != preset.rights[r].allowed || values[k].mode != 0;
            const VfsRight& childValue = child->rights[r];
            const bool childDiffers = childValue.allowed != fresh.rights[r].allowed || childValue.mode != 1;
            EXPECT_EQ(text.find(prefix + "bool_1=") != std::string::npos, rootDiffers) << what << "\n" << text;
            EXPECT_EQ(text.find(prefix + "bool_2=") != std::string::npos, childDiffers) << what << "\n" << text;
            EXPECT_EQ(text.find(prefix + "inherit_1=") != std::string::npos, rootDiffers && values[k].mode != 2)
                << what;
        }
    }
}

// A file with keys of the later rights, as the server writes them and with one key of the two
// left out: a missing _bool_ reads as denied, a missing _inherit_ as unset, and a right without
// either key keeps the node's state before reading.
TEST(VfsSerialize, ReadsTheLaterRights) {
    test::TempDir dir;
    dir.Write("t.ini",
              "[T]\r\n"
              "FSysMod_Path_1= \"/\"\r\n"
              "FSysMod_Rights_file_read_bool_1= \"false\"\r\n"
              "FSysMod_Rights_file_read_inherit_1=0\r\n"
              "FSysMod_Rights_file_create_inherit_1=1\r\n"
              "FSysMod_Path_2= \"/Share\"\r\n"
              "FSysMod_RealPath_path_2= \"/srv/share\"\r\n"
              "FSysMod_Rights_file_delete_bool_2= \"true\"\r\n"
              "FSysMod_Rights_file_delete_inherit_2=0\r\n"
              "FSysMod_Rights_file_show_bool_2= \"false\"\r\n"
              "FSysMod_Rights_directory_list_bool_2= \"true\"\r\n"
              "FSysMod_Rights_file_append_inherit_2=2\r\n");
    const VfsNode root = ReadTreeFile(dir.File("t.ini"));
    EXPECT_FALSE(root.rights[right::file_read].allowed);
    EXPECT_EQ(root.rights[right::file_read].mode, 0);
    EXPECT_FALSE(root.rights[right::file_create].allowed);
    EXPECT_EQ(root.rights[right::file_create].mode, 1);
    EXPECT_TRUE(root.rights[right::file_show].allowed);  // no key: the preset
    EXPECT_EQ(root.rights[right::file_show].mode, 0);
    // The first two rights without keys: denied and unset, as they always read.
    EXPECT_FALSE(root.rights[right::directory_access].allowed);
    EXPECT_EQ(root.rights[right::directory_access].mode, 2);
    const VfsNode& share = *root.children.at("Share");
    EXPECT_TRUE(share.rights[right::file_delete].allowed);
    EXPECT_EQ(share.rights[right::file_delete].mode, 0);
    EXPECT_FALSE(share.rights[right::file_show].allowed);
    EXPECT_EQ(share.rights[right::file_show].mode, 2);
    EXPECT_TRUE(share.rights[right::directory_list].allowed);
    EXPECT_EQ(share.rights[right::directory_list].mode, 2);
    EXPECT_FALSE(share.rights[right::file_append].allowed);
    EXPECT_EQ(share.rights[right::file_append].mode, 2);
    EXPECT_FALSE(share.rights[right::file_read].allowed);  // no key: a fresh node's state
    EXPECT_EQ(share.rights[right::file_read].mode, 1);
}

TEST(VfsTrace, TraceEffectiveNamesTheAllowedRights) {
    VfsEffective entry;
    entry.realPath = "/srv/a.mp3";
    entry.realPathMode = 0;
    entry.rights[right::file_read].allowed = true;
    // The flag is global, so its earlier value is put back at the end and other tests see no
    // change.
    const bool saved = g_traceEnabled;
    g_traceEnabled = true;
    test::CaptureStdout capture;
    VfsCursor::TraceEffective(entry);
    std::string text = capture.Take();
    g_traceEnabled = false;
    test::CaptureStdout quiet;
    VfsCursor::TraceEffective(entry);
    std::string none = quiet.Take();
    g_traceEnabled = saved;
    // The mode comes first, then the path. directory_access is listed though the test never sets
    // it, because a fresh entry allows it; the names follow their indexes, 1 before 9.
    EXPECT_EQ(text, "real_path: 0 ; /srv/a.mp3\nfile_read ; directory_access ; \n");
    EXPECT_EQ(none, "");
}

}  // namespace
}  // namespace marlox
