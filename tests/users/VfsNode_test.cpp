#include "users/VfsNode.h"

#include <gtest/gtest.h>

namespace marlox {
namespace {

TEST(VfsNode, RightNamesFollowTheirIndexes) {
    const char* expected[] = {"file_exists",    "file_read",        "file_delete",      "file_append",
                              "file_write",     "file_show",        "directory_create", "directory_delete",
                              "directory_list", "directory_access", "file_create",      "num_rights"};
    for (int i = 0; i <= kNumRights; ++i)
        EXPECT_STREQ(RightName(i), expected[i]) << i;
    EXPECT_EQ(RightName(12), nullptr);
    EXPECT_EQ(RightName(-1), nullptr);
    EXPECT_EQ(right::file_write, 4);
    EXPECT_EQ(right::directory_access, 9);
}

TEST(VfsNode, DefaultStateAndRootRights) {
    VfsNode node;
    EXPECT_TRUE(node.realPath.empty());
    EXPECT_EQ(node.realPathMode, 1);
    EXPECT_EQ(node.fileType, 1);
    for (int i = 0; i < kNumRights; ++i) {
        EXPECT_EQ(node.rights[i].mode, 1) << i;
        EXPECT_EQ(node.rights[i].allowed, i == right::directory_access) << i;
    }
    ApplyRootRights(node);
    const bool allowed[kNumRights] = {true, true, false, false, false, true, false, false, true, true, false};
    for (int i = 0; i < kNumRights; ++i) {
        EXPECT_EQ(node.rights[i].mode, 0) << i;
        EXPECT_EQ(node.rights[i].allowed, allowed[i]) << RightName(i);
    }
}

TEST(VfsNode, CopyIsDeep) {
    VfsNode root;
    root.children["a"] = std::make_unique<VfsNode>();
    root.children["a"]->children["b"] = std::make_unique<VfsNode>();
    root.children["a"]->children["b"]->realPath = "/x";
    VfsNode copy(root);
    root.children["a"]->children["b"]->realPath = "/changed";
    root.children["a"]->children.erase("b");
    ASSERT_EQ(copy.children.count("a"), 1u);
    ASSERT_EQ(copy.children["a"]->children.count("b"), 1u);
    EXPECT_EQ(copy.children["a"]->children["b"]->realPath, "/x");
}

TEST(VfsNode, ChildrenAreOrderedByteWise) {
    VfsNode root;
    for (const char* name : {"b", "B", "a", "\xC3\xA9", "A"})
        root.children[name] = std::make_unique<VfsNode>();
    std::string order;
    for (const auto& [name, child] : root.children)
        order += name + ",";
    EXPECT_EQ(order, "A,B,a,b,\xC3\xA9,");
}

struct NormalizeCase {
    const char* path;
    const char* normalised;
};

TEST(VfsNode, Normalisation) {
    const NormalizeCase cases[] = {
        {"", ""},
        {"/", "/"},
        {"/Music", "/Music"},
        {"/Music/", "/Music/."},
        {"//Music//Rock", "/Music/Rock"},
        {"/./Music/./Rock", "/Music/Rock"},
        {"/Music/..", "/"},
        {"/Music/../x", "/x"},
        {"/Music/../../x", "/../x"},
        {"/../x", "/../x"},
        {"a/../..", ".."},
        {"../../a", "../../a"},
        {"/a/b/../../..", "/.."},
        {"/a\\..\\b", "/a\\..\\b"},
        {"/a/.", "/a/."},
    };
    for (const auto& c : cases)
        EXPECT_EQ(NormalizeVfsPath(c.path), c.normalised) << c.path;
}

TEST(VfsNode, Joining) {
    EXPECT_EQ(JoinRealPath("", "name"), "name");
    EXPECT_EQ(JoinRealPath("/srv", "a"), "/srv/a");
    EXPECT_EQ(JoinRealPath("/", "a"), "/a");
    EXPECT_EQ(JoinRealPath("/srv/", "a"), "/srv/a");
    // A backslash or a colon is part of a name on Linux: they never glue the name to the folder.
    EXPECT_EQ(JoinRealPath("/srv", "\\a"), "/srv/\\a");
    EXPECT_EQ(JoinRealPath("/srv/c:", "a"), "/srv/c:/a");
    EXPECT_EQ(JoinVirtualPath("/", "docs"), "/docs");
    EXPECT_EQ(JoinVirtualPath("/docs", "a"), "/docs/a");
}

}  // namespace
}  // namespace marlox
