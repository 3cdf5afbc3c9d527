// The trash of a file system and the whole-tree operations beneath a folder (FolderTrees.h).
#include "base/fs/Trash.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/fs/FolderTrees.h"
#include "tests/support/TestSupport.h"

namespace marlox::fs {
namespace {

std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

dev_t DeviceOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_dev;
}

TEST(TrashInfo, WrittenAndReadBack) {
    TrashRecord record;
    record.path = "/srv/share/a b/été%.txt";
    record.deleted = 1767225600;
    record.by = "ann";
    record.virtualPath = "/A/a b/été%.txt";
    const std::string text = TrashInfoText(record);
    EXPECT_EQ(text.rfind("[Trash Info]\nPath=/srv/share/a%20b/%C3%A9t%C3%A9%25.txt\nDeletionDate=", 0), 0u) << text;
    // Local time as YYYY-MM-DDThh:mm:ss; that it is the deletion's time in local time is shown by
    // the reading below, which turns it back with the local zone. (A second localtime_r here once
    // gave another text than the writer's under ThreadSanitizer and a loaded machine.)
    const size_t at = text.find("\nDeletionDate=");
    ASSERT_NE(at, std::string::npos) << text;
    const std::string date = text.substr(at + 14, 20);
    ASSERT_EQ(date.size(), 20u) << text;
    for (size_t i = 0; i < 19; ++i)
        EXPECT_TRUE(i == 4 || i == 7     ? date[i] == '-'
                    : i == 10            ? date[i] == 'T'
                    : i == 13 || i == 16 ? date[i] == ':'
                                         : date[i] >= '0' && date[i] <= '9')
            << text;
    EXPECT_EQ(date[19], '\n') << text;

    TrashRecord back;
    ASSERT_TRUE(ParseTrashInfo(text, back));
    EXPECT_EQ(back.path, record.path);
    EXPECT_EQ(back.deleted, record.deleted);
    EXPECT_EQ(back.by, "ann");
    EXPECT_EQ(back.virtualPath, record.virtualPath);

    // A file manager's own info: no deleter; another group after ours is not read.
    ASSERT_TRUE(
        ParseTrashInfo("[Trash Info]\r\nPath=/x\r\nDeletionDate=2026-01-01T10:00:00\r\n[Other]\r\n"
                       "X-Marlox-DeletedBy=eve\r\n",
                       back));
    EXPECT_EQ(back.path, "/x");
    EXPECT_TRUE(back.by.empty());
    for (const char* broken :
         {"", "Path=/x\nDeletionDate=2026-01-01T10:00:00\n", "[Trash Info]\nPath=/x\n",
          "[Trash Info]\nDeletionDate=2026-01-01T10:00:00\n", "[Trash Info]\nPath=/x\nDeletionDate=yesterday\n"})
        EXPECT_FALSE(ParseTrashInfo(broken, back)) << broken;
}

TEST(TrashNames, TrashFoldersAreRecognised) {
    for (const char* name : {".Trash", ".Trash-0", ".Trash-1000"})
        EXPECT_TRUE(IsTrashName(name)) << name;
    for (const char* name : {"Trash", ".Trash-", ".Trash-1a", ".Trashcan", ".trash"})
        EXPECT_FALSE(IsTrashName(name)) << name;
    EXPECT_TRUE(IsInTrash("/mnt/disk/.Trash-1000/files/x", "/home/u/.local/share"));
    EXPECT_TRUE(IsInTrash("/home/u/.local/share/Trash", "/home/u/.local/share"));
    EXPECT_TRUE(IsInTrash("/home/u/.local/share/Trash/files/x", "/home/u/.local/share"));
    EXPECT_FALSE(IsInTrash("/home/u/.local/share/Trashes", "/home/u/.local/share"));
    EXPECT_FALSE(IsInTrash("/mnt/disk/a.Trash-1/x", ""));
}

class TrashTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_.Write("share/f.txt", "first");
        dir_.Write("share/sub/deep/d.txt", "deep");
        std::filesystem::create_directories(dir_.File("data"));
        ASSERT_EQ(::symlink("/etc", dir_.File("share/etc").c_str()), 0);
        ASSERT_EQ(share_.Open(dir_.File("share")), 0);
        ASSERT_EQ(FindTrash(dir_.File("share/f.txt"), DeviceOf(dir_.File("share")), dir_.File("data"), true, trash_),
                  0);
    }
    int Delete(const std::string& relative, std::string& name) {
        TrashRecord record;
        record.path = dir_.File("share/" + relative);
        record.deleted = static_cast<int64_t>(std::time(nullptr));
        record.by = "ann";
        record.virtualPath = "/A/" + relative;
        return MoveToTrash(share_, relative, trash_, record, name);
    }

    test::TempDir dir_;
    CBeneathFolder share_;
    std::string trash_;
};

TEST_F(TrashTest, HomeTrashOnTheDataHomesDisk) {
    EXPECT_EQ(trash_, dir_.File("data/Trash"));
    for (const char* folder : {"data/Trash", "data/Trash/files", "data/Trash/info"}) {
        struct stat st {};
        ASSERT_EQ(::lstat(dir_.File(folder).c_str(), &st), 0) << folder;
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_mode & 0777, 0700u) << folder;
    }
}

TEST_F(TrashTest, DeleteRestoreAndUniqueNames) {
    std::string name;
    ASSERT_EQ(Delete("f.txt", name), 0);
    EXPECT_EQ(name, "f.txt");
    EXPECT_FALSE(std::filesystem::exists(dir_.File("share/f.txt")));
    EXPECT_EQ(Slurp(trash_ + "/files/f.txt"), "first");
    EXPECT_NE(Slurp(trash_ + "/info/f.txt.trashinfo").find("X-Marlox-DeletedBy=ann\n"), std::string::npos);

    // The same name again, and a name whose info another program claimed first.
    dir_.Write("share/f.txt", "second");
    ASSERT_EQ(Delete("f.txt", name), 0);
    EXPECT_EQ(name, "f.txt.2");
    dir_.Write("data/Trash/info/f.txt.3.trashinfo", "claimed");
    dir_.Write("share/f.txt", "third");
    ASSERT_EQ(Delete("f.txt", name), 0);
    EXPECT_EQ(name, "f.txt.4");
    EXPECT_EQ(Slurp(trash_ + "/info/f.txt.3.trashinfo"), "claimed");
    // An item standing without its info (left by a crash of another program) is not replaced.
    dir_.Write("data/Trash/files/d.txt", "orphan");
    ASSERT_EQ(Delete("sub/deep/d.txt", name), 0);
    EXPECT_EQ(name, "d.txt.2");
    EXPECT_EQ(Slurp(trash_ + "/files/d.txt"), "orphan");
    EXPECT_FALSE(std::filesystem::exists(trash_ + "/info/d.txt.trashinfo"));

    std::vector<TrashItem> items;
    ASSERT_EQ(ListTrash(trash_, items), 0);
    ASSERT_EQ(items.size(), 4u);  // the claimed info is not an item: its text is no info
    for (const TrashItem& item : items) {
        EXPECT_EQ(item.record.by, "ann");
        EXPECT_FALSE(item.folder);
    }

    // Back, never over a file of the same name.
    EXPECT_EQ(RestoreFromTrash(trash_, "f.txt.2", share_, "f.txt"), 0);
    EXPECT_EQ(Slurp(dir_.File("share/f.txt")), "second");
    EXPECT_FALSE(std::filesystem::exists(trash_ + "/info/f.txt.2.trashinfo"));
    EXPECT_EQ(RestoreFromTrash(trash_, "f.txt", share_, "f.txt"), EEXIST);
    EXPECT_EQ(Slurp(dir_.File("share/f.txt")), "second");
    EXPECT_EQ(Slurp(trash_ + "/files/f.txt"), "first");

    ASSERT_EQ(RemoveFromTrash(trash_, "f.txt"), 0);
    EXPECT_FALSE(std::filesystem::exists(trash_ + "/files/f.txt"));
    EXPECT_FALSE(std::filesystem::exists(trash_ + "/info/f.txt.trashinfo"));
    TrashItem item;
    EXPECT_EQ(ReadTrashItem(trash_, "f.txt", item), ENOENT);
}

TEST_F(TrashTest, ALinkIsDeletedAsTheLink) {
    std::vector<std::string> before;
    for (const auto& entry : std::filesystem::directory_iterator("/etc"))
        before.push_back(entry.path().filename().string());
    std::string name;
    ASSERT_EQ(Delete("etc", name), 0);
    EXPECT_TRUE(std::filesystem::is_symlink(trash_ + "/files/etc"));
    EXPECT_EQ(std::filesystem::read_symlink(trash_ + "/files/etc"), "/etc");
    std::vector<TrashItem> items;
    ASSERT_EQ(ListTrash(trash_, items), 0);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_FALSE(items[0].folder);
    // Removed for good: the link goes, /etc stays whole.
    ASSERT_EQ(RemoveFromTrash(trash_, "etc"), 0);
    std::vector<std::string> after;
    for (const auto& entry : std::filesystem::directory_iterator("/etc"))
        after.push_back(entry.path().filename().string());
    EXPECT_EQ(before.size(), after.size());
    EXPECT_TRUE(std::filesystem::exists("/etc/passwd"));
}

TEST_F(TrashTest, AFolderWithEverythingInIt) {
    std::string name;
    ASSERT_EQ(Delete("sub", name), 0);
    EXPECT_EQ(Slurp(trash_ + "/files/sub/deep/d.txt"), "deep");
    TrashItem item;
    ASSERT_EQ(ReadTrashItem(trash_, "sub", item), 0);
    EXPECT_TRUE(item.folder);
    EXPECT_EQ(item.record.virtualPath, "/A/sub");
    ASSERT_EQ(RemoveFromTrash(trash_, "sub"), 0);
    EXPECT_FALSE(std::filesystem::exists(trash_ + "/files/sub"));
}

TEST(TopdirTrash, MadeAtTheTopWithMode0700AndRefusedWhenNotOwn) {
    test::TempDir dir;
    std::string trash;
    ASSERT_EQ(TopdirTrash(dir.Path(), false, trash), ENOENT);  // not made without create
    ASSERT_EQ(TopdirTrash(dir.Path(), true, trash), 0);
    EXPECT_EQ(trash, dir.File(".Trash-" + std::to_string(::getuid())));
    struct stat st {};
    ASSERT_EQ(::lstat(trash.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_TRUE(std::filesystem::is_directory(trash + "/files"));
    EXPECT_TRUE(std::filesystem::is_directory(trash + "/info"));

    // A link in its place is never used, nor a file.
    test::TempDir linked;
    std::filesystem::create_directories(linked.File("elsewhere"));
    ASSERT_EQ(::symlink(linked.File("elsewhere").c_str(), linked.File(".Trash-" + std::to_string(::getuid())).c_str()),
              0);
    EXPECT_NE(TopdirTrash(linked.Path(), true, trash), 0);
    EXPECT_FALSE(std::filesystem::exists(linked.File("elsewhere/files")));

    // The administrator's shared trash (sticky) holds one folder per account.
    test::TempDir shared;
    std::filesystem::create_directories(shared.File(".Trash"));
    ASSERT_EQ(::chmod(shared.File(".Trash").c_str(), 01777), 0);
    ASSERT_EQ(TopdirTrash(shared.Path(), true, trash), 0);
    EXPECT_EQ(trash, shared.File(".Trash/" + std::to_string(::getuid())));
}

TEST(TopDirectory, TheLastFolderOnTheSameDevice) {
    test::TempDir dir;
    dir.Write("a/b/c.txt", "c");
    const dev_t device = DeviceOf(dir.Path());
    const std::string top = TopDirectory(dir.File("a/b/c.txt"), device);
    // Upward from the file, every folder up to the top is on the device; the one above is not
    // (or the top is "/").
    EXPECT_EQ(dir.File("a/b/c.txt").rfind(top == "/" ? "/" : top + "/", 0), 0u) << top;
    EXPECT_EQ(DeviceOf(top), device);
    if (top != "/") {
        const std::string above = std::filesystem::path(top).parent_path().string();
        EXPECT_NE(DeviceOf(above), device);
    }
}

TEST(FolderTrees, CopyAndRemoveStayBeneathAndCopyLinksAsLinks) {
    test::TempDir dir;
    dir.Write("share/tree/a.txt", "a");
    dir.Write("share/tree/sub/b.txt", "b");
    ASSERT_EQ(::symlink("/etc", dir.File("share/tree/etc").c_str()), 0);
    ASSERT_EQ(::symlink("../../outside", dir.File("share/tree/sub/up").c_str()), 0);
    std::filesystem::create_directories(dir.File("outside"));
    dir.Write("outside/keep.txt", "keep");
    CBeneathFolder share;
    ASSERT_EQ(share.Open(dir.File("share")), 0);

    ASSERT_EQ(CopyTree(share, "tree", share, "copy"), 0);
    EXPECT_EQ(Slurp(dir.File("share/copy/sub/b.txt")), "b");
    EXPECT_EQ(std::filesystem::read_symlink(dir.File("share/copy/etc")), "/etc");
    EXPECT_EQ(std::filesystem::read_symlink(dir.File("share/copy/sub/up")), "../../outside");
    EXPECT_EQ(CopyTree(share, "tree", share, "copy"), EEXIST);
    ASSERT_EQ(CopyTree(share, "tree", share, "shallow", true), 0);
    EXPECT_TRUE(std::filesystem::is_empty(dir.File("share/shallow")));
    // Through a link leading out: refused.
    EXPECT_EQ(CopyTree(share, "tree/etc/passwd", share, "passwd"), EXDEV);

    ASSERT_EQ(RemoveTree(share, "copy"), 0);
    EXPECT_FALSE(std::filesystem::exists(dir.File("share/copy")));
    EXPECT_EQ(Slurp(dir.File("outside/keep.txt")), "keep");
    EXPECT_TRUE(std::filesystem::exists("/etc/passwd"));
    EXPECT_EQ(RemoveTree(share, "tree/etc/passwd"), EXDEV);

    // Moving never replaces with RENAME_NOREPLACE; it replaces a file without it.
    dir.Write("share/x.txt", "x");
    dir.Write("share/y.txt", "y");
    EXPECT_EQ(share.Rename("x.txt", "y.txt", true), EEXIST);
    EXPECT_EQ(Slurp(dir.File("share/y.txt")), "y");
    EXPECT_EQ(share.Rename("x.txt", "y.txt", false), 0);
    EXPECT_EQ(Slurp(dir.File("share/y.txt")), "x");
}

TEST(FolderTrees, ACopyIntoItsOwnSourceLeavesItselfOut) {
    // Two mappings of one folder: the source, seen from one, holds the target, seen from the other.
    test::TempDir dir;
    dir.Write("share/a.txt", "a");
    dir.Write("share/sub/b.txt", "b");
    CBeneathFolder whole;
    CBeneathFolder sub;
    ASSERT_EQ(whole.Open(dir.File("share")), 0);
    ASSERT_EQ(sub.Open(dir.File("share/sub")), 0);
    ASSERT_EQ(CopyTree(whole, "", sub, "copy"), 0);
    EXPECT_EQ(Slurp(dir.File("share/sub/copy/a.txt")), "a");
    EXPECT_EQ(Slurp(dir.File("share/sub/copy/sub/b.txt")), "b");
    EXPECT_FALSE(std::filesystem::exists(dir.File("share/sub/copy/sub/copy")));
}

// A second thread swaps a folder of the source for a link to a folder outside the mapping (rename
// exchange, so both names always exist) while whole-tree copies run into another mapping, as a
// COPY or a move across file systems does: each copy, finished or refused part way, holds only
// what lies inside, and nothing outside changes. With the kernel's resolution and with the walk
// alone; with a relative and an absolute link.
TEST(FolderTrees, ALinkSwappedInDuringACopyNeverLeadsOut) {
    struct Case {
        bool walk;
        bool absolute;
    };
    for (const Case c : {Case{false, false}, Case{false, true}, Case{true, false}, Case{true, true}}) {
        SCOPED_TRACE(std::string(c.walk ? "walk" : "kernel") + (c.absolute ? ", absolute link" : ", relative link"));
        CBeneathFolder::ForceWalkForTests(c.walk);
        test::TempDir dir;
        dir.Write("share/src/a.txt", "inside");
        dir.Write("share/src/flip/g.txt", "inside");
        dir.Write("share/src/flip/inner/h.txt", "inside");
        // The outside mirrors the folder, so that a path led through the link would find a file.
        dir.Write("outside/g.txt", "OUTSIDE");
        dir.Write("outside/inner/h.txt", "OUTSIDE");
        const std::string link = c.absolute ? dir.File("outside") : "../../outside";
        ASSERT_EQ(::symlink(link.c_str(), dir.File("share/src/flop").c_str()), 0);
        std::filesystem::create_directories(dir.File("dest"));
        CBeneathFolder share;
        CBeneathFolder dest;
        ASSERT_EQ(share.Open(dir.File("share")), 0);
        ASSERT_EQ(dest.Open(dir.File("dest")), 0);

        const std::string flip = dir.File("share/src/flip");
        const std::string flop = dir.File("share/src/flop");
        std::atomic<bool> stop{false};
        std::atomic<int> swaps{0};
        std::thread swapper([&] {
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            for (int i = 0; i < 200000 && !stop.load() && std::chrono::steady_clock::now() < end; ++i) {
                if (::renameat2(AT_FDCWD, flip.c_str(), AT_FDCWD, flop.c_str(), RENAME_EXCHANGE) == 0)
                    swaps.fetch_add(1);
            }
        });
        int whole = 0;
        int refused = 0;
        std::vector<std::string> leaked;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        for (int i = 0; i < 400 && std::chrono::steady_clock::now() < end && leaked.empty(); ++i) {
            (CopyTree(share, "src", dest, "copy") == 0 ? whole : refused) += 1;
            // The copy's own entries: a link is looked at, never followed.
            for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.File("dest/copy"))) {
                if (entry.is_regular_file() && Slurp(entry.path().string()) != "inside")
                    leaked.push_back(entry.path().string());
            }
            ASSERT_EQ(RemoveTree(dest, "copy"), 0);
        }
        stop = true;
        swapper.join();
        EXPECT_EQ(leaked, std::vector<std::string>{});
        EXPECT_GT(whole + refused, 0);
        EXPECT_GT(swaps.load(), 0);

        // Nothing outside changed, and the link is still the link it was.
        std::vector<std::string> outside;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.File("outside")))
            outside.push_back(std::filesystem::relative(entry.path(), dir.File("outside")).string());
        std::sort(outside.begin(), outside.end());
        EXPECT_EQ(outside, (std::vector<std::string>{"g.txt", "inner", "inner/h.txt"}));
        EXPECT_EQ(Slurp(dir.File("outside/g.txt")), "OUTSIDE");
        EXPECT_EQ(Slurp(dir.File("outside/inner/h.txt")), "OUTSIDE");
        const std::string nowLink =
            std::filesystem::is_symlink(flip) ? flip : flop;  // an odd number of swaps leaves it at flip
        EXPECT_EQ(std::filesystem::read_symlink(nowLink).string(), link);
    }
    CBeneathFolder::ForceWalkForTests(false);
}

TEST(FolderTrees, TemporaryNamesDiffer) {
    const std::string a = TemporaryName(".part");
    const std::string b = TemporaryName(".part");
    EXPECT_NE(a, b);
    EXPECT_EQ(a.rfind(".marlox-", 0), 0u);
    EXPECT_EQ(a.size(), std::string(".marlox-").size() + 16 + 5);
    EXPECT_EQ(JoinRelative("", "a"), "a");
    EXPECT_EQ(JoinRelative("x/y", "a"), "x/y/a");
}

}  // namespace
}  // namespace marlox::fs
