#include "users/VfsWalker.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/TestSupport.h"

namespace marlox {
namespace {

std::string Walk(VfsWalker& walker) {
    std::string order;
    int guard = 0;
    for (const VfsEntry* item = walker.CurrentItem(); item != nullptr && guard < 100; item = walker.NextItem(), ++guard)
        order += "[" + walker.relativeName + (item->fileType == 1 ? "/" : "") + "]";
    return order;
}

class VfsWalkerTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_.Write("F/a.txt", "a");
        dir_.Write("F/sub/b.txt", "b");
        dir_.Write("F/.hidden/c.txt", "c");
        root_ = std::make_shared<VfsNode>();
        ApplyRootRights(*root_);
        VfsCursor::AddPathMapping(*root_, "/F", ("/" + dir_.File("F")).c_str(), 0);
    }
    void TearDown() override { SetProgramFolder(""); }

    test::TempDir dir_;
    std::shared_ptr<VfsNode> root_;
};

TEST_F(VfsWalkerTest, FolderBeforeItsContentDepthFirst) {
    VfsWalker walker;
    walker.StartWalk("/F", root_);
    EXPECT_EQ(Walk(walker), "[/][a.txt][sub/][sub/b.txt]");
    EXPECT_EQ(walker.CurrentItem(), nullptr);
    EXPECT_EQ(walker.NextItem(), nullptr);
}

TEST_F(VfsWalkerTest, ItemsCarryTheirRealPaths) {
    VfsWalker walker;
    walker.StartWalk("/F", root_);
    std::vector<std::string> paths;
    for (const VfsEntry* item = walker.CurrentItem(); item != nullptr; item = walker.NextItem())
        paths.push_back(item->realPath);
    ASSERT_EQ(paths.size(), 4u);
    EXPECT_EQ(paths[0], dir_.File("F"));
    EXPECT_EQ(paths[1], dir_.File("F/a.txt"));
    EXPECT_EQ(paths[2], dir_.File("F/sub"));
    EXPECT_EQ(paths[3], dir_.File("F/sub/b.txt"));
}

TEST_F(VfsWalkerTest, MappedChildrenAndVirtualFolders) {
    dir_.Write("G/g.txt", "g");
    VfsCursor::AddPathMapping(*root_, "/F/sub/mapped", ("/" + dir_.File("G")).c_str(), 0);
    VfsWalker walker;
    walker.StartWalk("/F", root_);
    EXPECT_EQ(Walk(walker), "[/][a.txt][sub/][sub/b.txt][sub/mapped/][sub/mapped/g.txt]");
}

TEST_F(VfsWalkerTest, UnlistableStartsAndSubfoldersYieldNothing) {
    VfsWalker walker;
    walker.StartWalk("/Missing", root_);
    EXPECT_EQ(walker.CurrentItem(), nullptr);
    EXPECT_EQ(walker.NextItem(), nullptr);

    // A subfolder inside the program's folder is left out, its own entry included.
    SetProgramFolder(dir_.File("F/sub"));
    walker.StartWalk("/F", root_);
    EXPECT_EQ(Walk(walker), "[/][a.txt]");

    // A derived virtual folder without host folder yields nothing either.
    SetProgramFolder("");
    VfsCursor::AddPathMapping(*root_, "/Virtual", nullptr, 1);
    walker.StartWalk("/", root_);
    std::string all = Walk(walker);
    EXPECT_EQ(all, "[/][F/][F/a.txt][F/sub/][F/sub/b.txt]");
}

// Links that lead back to a folder of the current path (itself, its parent) would make the walk
// endless: such a folder yields nothing. A link to a folder elsewhere is walked as usual.
TEST_F(VfsWalkerTest, FolderCyclesThroughLinksEnd) {
    namespace fs = std::filesystem;
    fs::create_directory_symlink(".", dir_.File("F/loop1"));
    fs::create_directory_symlink(".", dir_.File("F/loop2"));
    fs::create_directory_symlink("..", dir_.File("F/sub/up"));
    dir_.Write("G/g.txt", "g");
    fs::create_directory_symlink(dir_.File("G"), dir_.File("F/sub/other"));
    VfsWalker walker;
    // The link other leads out of the mapping: it is not followed.
    walker.StartWalk("/F", root_);
    EXPECT_EQ(Walk(walker), "[/][a.txt][sub/][sub/b.txt]");

    // With the mapping's "follow links" setting it is, and the loops still end.
    root_->children.at("F")->followLinks = true;
    walker.StartWalk("/F", root_);
    EXPECT_EQ(Walk(walker), "[/][a.txt][sub/][sub/b.txt][sub/other/][sub/other/g.txt]");

    // Named through the link itself: its content once, its loops left out.
    walker.StartWalk("/F/loop1", root_);
    EXPECT_EQ(Walk(walker), "[/][a.txt][sub/][sub/b.txt][sub/other/][sub/other/g.txt]");

    // A mapping onto a folder that is also an ancestor on the disk.
    VfsCursor::AddPathMapping(*root_, "/F/sub/again", ("/" + dir_.File("F")).c_str(), 0);
    walker.StartWalk("/F", root_);
    EXPECT_EQ(Walk(walker), "[/][a.txt][sub/][sub/b.txt][sub/other/][sub/other/g.txt]");
}

TEST_F(VfsWalkerTest, AFileWalksAsItself) {
    VfsWalker walker;
    walker.StartWalk("/F/a.txt", root_);
    EXPECT_EQ(Walk(walker), "[]");
}

}  // namespace
}  // namespace marlox
