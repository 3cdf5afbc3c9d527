/*
 * Checks the OwnFiles registry, which marks files and folders as the server's own. Paths go in
 * through Add or AddOpen, and questions are asked with a stat result (IsOwn), with an open
 * descriptor (IsOwnOpenFile), by device (AnyOn) or by folder path (Inside). The registry is static
 * and outlives a test, so the fixture clears it on both sides of each one.
 */
#include "base/fs/OwnFiles.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "base/FileDescriptor.h"

namespace marlox::fs {
namespace {

class OwnFilesTest : public ::testing::Test {
protected:
    void SetUp() override {
        OwnFiles::ClearForTests();
        // mkdtemp overwrites the X characters in place, so this must be a writable array, and
        // root_ is taken from it only afterwards.
        char pattern[] = "/tmp/ownfiles-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        root_ = pattern;
        std::filesystem::create_directories(root_ + "/store/deep");
        Write("config.ini");
        Write("user.txt");
        Write("store/deep/cached.bin");
    }
    void TearDown() override {
        // Clearing matters as much as deleting: a freed inode number can be given to a new file,
        // which a leftover entry would then match.
        OwnFiles::ClearForTests();
        std::filesystem::remove_all(root_);
    }
    void Write(const std::string& relative) {
        FILE* file = std::fopen((root_ + "/" + relative).c_str(), "w");
        ASSERT_NE(file, nullptr);
        std::fputs(relative.c_str(), file);
        std::fclose(file);
    }
    struct stat StatOf(const std::string& relative) const {
        // Zeroed first, because a failed stat is only reported here and the struct is still
        // returned.
        struct stat st {};
        EXPECT_EQ(::stat((root_ + "/" + relative).c_str(), &st), 0) << relative;
        return st;
    }
    // Opens relative and asks whether the open file is own.
    bool OpenedIsOwn(const std::string& relative) const {
        // open follows links, so the descriptor stands for the file reached and not for the name
        // used.
        FileDescriptor fd(::open((root_ + "/" + relative).c_str(), O_RDONLY | O_CLOEXEC));
        EXPECT_TRUE(fd.IsOpen()) << relative;
        struct stat st {};
        EXPECT_EQ(::fstat(fd.Get(), &st), 0);
        return OwnFiles::IsOwnOpenFile(fd.Get(), st);
    }
    std::string root_;
};

TEST_F(OwnFilesTest, AFileIsKnownByItsIdentityWhateverNameLeadsToIt) {
    EXPECT_FALSE(OwnFiles::IsOwn(StatOf("config.ini")));
    ASSERT_TRUE(OwnFiles::Add(root_ + "/config.ini"));
    ASSERT_EQ(::link((root_ + "/config.ini").c_str(), (root_ + "/hard").c_str()), 0);
    ASSERT_EQ(::symlink("config.ini", (root_ + "/soft").c_str()), 0);
    // The hard link shares the inode, stat follows the soft one, and the dotted path resolves to
    // the same file, so all four give one device and inode pair.
    for (const char* name : {"config.ini", "hard", "soft", "./store/../config.ini"}) {
        EXPECT_TRUE(OwnFiles::IsOwn(StatOf(name))) << name;
        EXPECT_TRUE(OpenedIsOwn(name)) << name;
    }
    EXPECT_FALSE(OwnFiles::IsOwn(StatOf("user.txt")));
    EXPECT_FALSE(OpenedIsOwn("user.txt"));
    // user.txt is not own, but it lies on the same device as the registered config.ini, and only
    // the device is asked about.
    EXPECT_TRUE(OwnFiles::AnyOn(StatOf("user.txt").st_dev));
}

TEST_F(OwnFilesTest, ARegisteredPathReplacedByARenameIsRegisteredAgainAndTheOldInodeIsFreed) {
    ASSERT_TRUE(OwnFiles::Add(root_ + "/config.ini"));
    // The old file stays alive under another name: its inode is no longer the server's once the
    // path is registered again.
    ASSERT_EQ(::rename((root_ + "/config.ini").c_str(), (root_ + "/old.ini").c_str()), 0);
    // The renamed file keeps its inode in use, so this new file is sure to get a different one.
    Write("config.ini");
    ASSERT_TRUE(OwnFiles::Add(root_ + "/config.ini"));
    EXPECT_TRUE(OwnFiles::IsOwn(StatOf("config.ini")));
    EXPECT_FALSE(OwnFiles::IsOwn(StatOf("old.ini")));
    // A path that is gone forgets its identity; Remove too.
    ASSERT_EQ(::unlink((root_ + "/config.ini").c_str()), 0);
    // Add fails on the missing path and still drops its old entry. That was the only one, so AnyOn
    // finds nothing on the device.
    EXPECT_FALSE(OwnFiles::Add(root_ + "/config.ini"));
    EXPECT_FALSE(OwnFiles::AnyOn(StatOf("user.txt").st_dev));
}

TEST_F(OwnFilesTest, AnOpenFileRegisteredBeforeItHasItsFinalName) {
    FileDescriptor fd(::open((root_ + "/config.ini.tmp").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    ASSERT_TRUE(fd.IsOpen());
    // Registration goes by the descriptor, so the file is own while it still has its temporary
    // name.
    ASSERT_TRUE(OwnFiles::AddOpen(root_ + "/config.ini.tmp", fd.Get()));
    EXPECT_TRUE(OwnFiles::IsOwn(StatOf("config.ini.tmp")));
    OwnFiles::Remove(root_ + "/config.ini.tmp");
    EXPECT_FALSE(OwnFiles::IsOwn(StatOf("config.ini.tmp")));
}

TEST_F(OwnFilesTest, AFolderIsOwnWithEverythingBelowIt) {
    ASSERT_TRUE(OwnFiles::Add(root_ + "/store"));
    ASSERT_EQ(::symlink("store/deep", (root_ + "/way-in").c_str()), 0);
    EXPECT_TRUE(OwnFiles::IsOwn(StatOf("store")));
    EXPECT_FALSE(OwnFiles::IsOwn(StatOf("store/deep")));  // by identity only the folder itself
    // The file was never registered and its inode is unknown; the open descriptor is what lets its
    // place below store be found, even by way of the link.
    EXPECT_TRUE(OpenedIsOwn("store/deep/cached.bin"));
    EXPECT_TRUE(OpenedIsOwn("way-in/cached.bin"));
    EXPECT_FALSE(OpenedIsOwn("user.txt"));
    // A sibling whose name extends the folder's is not inside it.
    std::filesystem::create_directories(root_ + "/storey");
    Write("storey/x");
    EXPECT_FALSE(OpenedIsOwn("storey/x"));
}

TEST_F(OwnFilesTest, InsideNamesWhatAShareOfAFolderWouldHold) {
    ASSERT_TRUE(OwnFiles::Add(root_ + "/config.ini"));
    ASSERT_TRUE(OwnFiles::Add(root_ + "/store"));
    // Two entries are registered below the root. A registered folder counts for its own path,
    // hence 1 for store, but nothing registered lies in store/deep, although files there are own.
    EXPECT_EQ(OwnFiles::Inside(root_).size(), 2u);
    EXPECT_EQ(OwnFiles::Inside(root_ + "/store").size(), 1u);
    EXPECT_TRUE(OwnFiles::Inside(root_ + "/store/deep").empty());
    EXPECT_TRUE(OwnFiles::Inside(root_ + "/missing").empty());
}

}  // namespace
}  // namespace marlox::fs
