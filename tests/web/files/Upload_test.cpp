// Where an upload may create a new file. The whole upload (the form, the receiver, the answer)
// is in DravoHTTP_test.cpp and the whole-program tests.
#include "web/files/Upload.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/support/TestSupport.h"
#include "users/VfsNode.h"

namespace marlox {
namespace {

class NewUploadTargetTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_.Write("files/a.txt", "A");
        dir_.Write("files/sub/b.txt", "B");
        std::filesystem::create_symlink(dir_.File("nowhere"), dir_.File("files/dangling"));
        root_.realPath = dir_.File("files");
        root_.realPathMode = VFS_EXPLICIT;
        root_.fileType = 1;
        ApplyRootRights(root_);
        root_.rights[right::file_write] = {true, VFS_EXPLICIT};
    }
    // The target for path, which must not resolve.
    std::string Target(const std::string& path) {
        std::string resolved = path;
        VfsCursor cursor;
        EXPECT_FALSE(cursor.Resolve(resolved, root_)) << path;
        return NewUploadTarget(resolved, root_, cursor, UserPrincipal("ann"));
    }

    test::TempDir dir_;
    VfsNode root_;
};

TEST_F(NewUploadTargetTest, ANewPlainNameInAFolderOfTheTree) {
    const std::string files = dir_.File("files");
    struct Case {
        const char* path;
        std::string target;  // empty: refused
    };
    const Case cases[] = {
        {"/new.txt", files + "/new.txt"},
        {"/sub/new.txt", files + "/sub/new.txt"},
        {"/sub/../new.txt", files + "/new.txt"},  // normalised first
        {"/missing/new.txt", ""},                 // no folder above it
        {"/a.txt/new.txt", ""},                   // a file is no folder
        {"/dangling", ""},                        // a link is in its place already
        {"/dangling/x", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Target(c.path), c.target) << c.path;
}

TEST_F(NewUploadTargetTest, RefusedWithoutTheRightToCreate) {
    root_.rights[right::file_write] = {false, VFS_EXPLICIT};
    root_.rights[right::file_create] = {false, VFS_EXPLICIT};
    EXPECT_EQ(Target("/new.txt"), "");
    // file_create alone lets a new file be made.
    root_.rights[right::file_create] = {true, VFS_EXPLICIT};
    EXPECT_EQ(Target("/new.txt"), dir_.File("files") + "/new.txt");
}

}  // namespace
}  // namespace marlox
