/*
 * Checks what path resolution rests on: the table of rights, a node's starting state, the copying
 * and ordering of children, and the text work on paths. Normalised text must equal what splitting,
 * cleaning and rejoining the elements gives, whether or not the quick check accepts the path.
 */
#include "users/VfsNode.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace marlox {
namespace {

TEST(VfsNode, RightNamesFollowTheirIndexes) {
    const char* expected[] = {"file_exists",    "file_read",        "file_delete",      "file_append",
                              "file_write",     "file_show",        "directory_create", "directory_delete",
                              "directory_list", "directory_access", "file_create",      "num_rights"};
    // The bound is inclusive because index kNumRights, one past the last right, also has a name,
    // "num_rights".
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
        // With every mode at 1 these values count only where there is nothing to inherit, as on a
        // root.
        EXPECT_EQ(node.rights[i].allowed, i == right::directory_access) << i;
    }
    ApplyRootRights(node);
    // In index order: exists, read, show, list and directory access are allowed, and whatever
    // changes files or folders is not. Mode 0 makes them explicit, which gives children something
    // to inherit.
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
    // Both the edit and the removal come after the copy, so a node shared between the two trees
    // would show up as a changed path or a missing child.
    root.children["a"]->children["b"]->realPath = "/changed";
    root.children["a"]->children.erase("b");
    ASSERT_EQ(copy.children.count("a"), 1u);
    ASSERT_EQ(copy.children["a"]->children.count("b"), 1u);
    EXPECT_EQ(copy.children["a"]->children["b"]->realPath, "/x");
}

TEST(VfsNode, ChildrenAreOrderedByteWise) {
    VfsNode root;
    // Bytes compare as unsigned values, so 0xC3 sorts last; as a signed char it would be negative
    // and come first. Upper case (0x41) precedes lower case (0x61).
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
    // A ".." cancels the element before it and stays when none is left: in "/a/b/../../.." two
    // cancel b and a, and the third remains as "/..". A "." is dropped except at the end, where it
    // also stands for a trailing slash.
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

// Differential: every path of up to seven bytes from "/", ".", "a" and "\\" against the
// element-by-element normalisation. A path the quick check calls normal must come back unchanged;
// the views of the normalised text must be exactly the normalised elements (a walk resolves on
// those views); the view split must agree with the string split.
TEST(VfsNode, QuickNormalCheckAndViewSplitAgreeWithTheElementWork) {
    const char alphabet[] = {'/', '.', 'a', '\\'};
    std::vector<std::string> paths = {""};
    // Each round extends only the paths of the previous length, from begin to end, by the four
    // characters. Lengths 0 to 7 add up to 21,845 paths.
    for (size_t begin = 0, length = 0; length < 7; ++length) {
        const size_t end = paths.size();
        for (size_t i = begin; i < end; ++i)
            for (char c : alphabet)
                paths.push_back(paths[i] + c);
        begin = end;
    }
    size_t quick = 0;
    std::vector<std::string_view> views;
    for (const std::string& path : paths) {
        const std::vector<std::string> elements = SplitVfsPath(path);
        SplitVfsPath(std::string_view(path), views);
        ASSERT_EQ(std::vector<std::string>(views.begin(), views.end()), elements) << path;

        const std::vector<std::string> normalised = NormalizeVfsElements(elements);
        const std::string text = JoinVfsElements(normalised);
        // The check may turn down a path that is in fact normal, but it must not accept one that
        // normalising would change.
        if (IsNormalVfsPath(path)) {
            ++quick;
            ASSERT_EQ(text, path);
        }
        ASSERT_EQ(NormalizeVfsPath(path), text) << path;
        // The views point into text, so it has to be a named string that outlives them.
        SplitVfsPath(std::string_view(text), views);
        ASSERT_EQ(std::vector<std::string>(views.begin(), views.end()), normalised) << path;
    }
    // The quick check takes the ordinary paths, not only the empty one and the root.
    for (const char* path : {"/a", "a\\a", "/a/a.a/..a/a..", "/a/a/a"})
        EXPECT_TRUE(IsNormalVfsPath(path)) << path;
    // A check that refused nearly everything would pass the loop without testing much; the count
    // rules that out.
    EXPECT_GT(quick, 100u);
}

TEST(VfsNode, Joining) {
    // An empty folder adds no slash, so the result is a relative path.
    EXPECT_EQ(JoinRealPath("", "name"), "name");
    EXPECT_EQ(JoinRealPath("/srv", "a"), "/srv/a");
    EXPECT_EQ(JoinRealPath("/", "a"), "/a");
    EXPECT_EQ(JoinRealPath("/srv/", "a"), "/srv/a");
    // A backslash or a colon is part of a name on Linux: they never glue the name to the folder.
    EXPECT_EQ(JoinRealPath("/srv", "\\a"), "/srv/\\a");
    EXPECT_EQ(JoinRealPath("/srv/c:", "a"), "/srv/c:/a");
    EXPECT_EQ(JoinRealPath("/srv", ""), "/srv/");
    EXPECT_EQ(JoinRealPath("/srv", "/a"), "/srv/a");
    EXPECT_EQ(JoinVirtualPath("/", "docs"), "/docs");
    EXPECT_EQ(JoinVirtualPath("/docs", "a"), "/docs/a");
}

}  // namespace
}  // namespace marlox
