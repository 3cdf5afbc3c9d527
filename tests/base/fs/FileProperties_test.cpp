/*
 * Exercises the property functions on files in a temporary directory: times, space, and extended
 * attributes. Most calls need a descriptor, which OpenForProperties yields for a path relative to
 * an open CBeneathFolder; ListAttributesOfEntry instead takes the folder's own descriptor and a
 * name. The last test sets attributes, copies through the folder and through CopyTree, and reads
 * them back from the copies. The attribute tests skip themselves where the file system has no such
 * attributes.
 */
#include "base/fs/FileProperties.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "base/FileDescriptor.h"
#include "base/fs/CBeneathFolder.h"
#include "base/fs/FolderTrees.h"
#include "tests/support/TestSupport.h"

namespace marlox {
namespace {

TEST(FileProperties, TimesAndSpace) {
    test::TempDir dir;
    dir.Write("f.txt", "x");
    fs::CBeneathFolder folder;
    ASSERT_EQ(folder.Open(dir.Path()), 0);
    FileDescriptor fd;
    ASSERT_EQ(fs::OpenForProperties(folder, "f.txt", fd), 0);
    // The second number is nanoseconds, so the 250 must come back in tv_nsec; a call that kept
    // only whole seconds or microseconds would lose it.
    ASSERT_EQ(fs::SetTimes(fd.Get(), 1000000000, 250), 0);
    struct stat st {};
    ASSERT_EQ(fs::StatPath(dir.File("f.txt"), st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 1000000000);
    EXPECT_EQ(st.st_mtim.tv_nsec, 250);
    uint64_t available = 0;
    uint64_t used = 0;
    ASSERT_EQ(fs::SpaceOf(folder.Descriptor(), available, used), 0);
    // The sum is checked because either part may be zero alone, as available space is on a full
    // disk.
    EXPECT_GT(available + used, 0U);
    EXPECT_EQ(fs::StatPath(dir.File("missing"), st), ENOENT);
    EXPECT_EQ(fs::OpenForProperties(folder, "../x", fd), EINVAL);
}

// An entry's attributes are listed through its folder's handle, without opening it.
TEST(FileProperties, AttributesOfAnEntryByName) {
    test::TempDir dir;
    dir.Write("f.txt", "x");
    dir.Write("g.txt", "y");
    fs::CBeneathFolder folder;
    ASSERT_EQ(folder.Open(dir.Path()), 0);
    FileDescriptor fd;
    ASSERT_EQ(fs::OpenForProperties(folder, "f.txt", fd), 0);
    // The first attribute set doubles as the probe for support; GTEST_SKIP returns from the test,
    // so nothing below runs without it.
    if (fs::SetAttribute(fd.Get(), "user.a", "1") == ENOTSUP)
        GTEST_SKIP() << "no extended attributes in " << dir.Path();
    ASSERT_EQ(fs::SetAttribute(fd.Get(), "user.bb", "2"), 0);
    std::vector<std::string> names;
    ASSERT_EQ(fs::ListAttributesOfEntry(folder.Descriptor(), "f.txt", names), 0);
    // The system promises no order for attribute names, so they are sorted before the comparison.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"user.a", "user.bb"}));
    // names still holds the two entries from f.txt, so the call has to clear it and not append.
    ASSERT_EQ(fs::ListAttributesOfEntry(folder.Descriptor(), "g.txt", names), 0);
    EXPECT_TRUE(names.empty());
    EXPECT_EQ(fs::ListAttributesOfEntry(folder.Descriptor(), "missing", names), ENOENT);
    // Only a single plain name is accepted: the empty name, the two dot names and a path with a
    // slash give EINVAL before any question of existence.
    for (const char* bad : {"", ".", "..", "a/f.txt"})
        EXPECT_EQ(fs::ListAttributesOfEntry(folder.Descriptor(), bad, names), EINVAL) << bad;
}

// A copy keeps the user attributes of each file and folder it copies (WebDAV's COPY keeps the
// dead properties).
TEST(FileProperties, CopiesKeepUserAttributes) {
    test::TempDir dir;
    dir.Write("tree/f.txt", "x");
    dir.Write("tree/sub/g.txt", "y");
    fs::CBeneathFolder folder;
    ASSERT_EQ(folder.Open(dir.Path()), 0);
    for (const char* item : {"tree", "tree/f.txt", "tree/sub/g.txt"}) {
        FileDescriptor fd;
        ASSERT_EQ(fs::OpenForProperties(folder, item, fd), 0);
        // Each item stores its own path as the value, so a copy reveals which original its
        // attribute came from. tree/sub is left without one on purpose.
        if (fs::SetAttribute(fd.Get(), "user.dav.1", item) == ENOTSUP)
            GTEST_SKIP() << "no extended attributes in " << dir.Path();
    }
    ASSERT_EQ(folder.Copy("tree/f.txt", "f-copy.txt"), 0);
    ASSERT_EQ(fs::CopyTree(folder, "tree", folder, "tree-copy", false), 0);
    // Pairs of copy and original: tree-copy/sub/g.txt, for instance, must hold the value
    // "tree/sub/g.txt", and not that of its folder or of a neighbour.
    const std::vector<std::pair<std::string, std::string>> expected = {{"f-copy.txt", "tree/f.txt"},
                                                                       {"tree-copy", "tree"},
                                                                       {"tree-copy/f.txt", "tree/f.txt"},
                                                                       {"tree-copy/sub/g.txt", "tree/sub/g.txt"}};
    for (const auto& [copy, original] : expected) {
        FileDescriptor fd;
        ASSERT_EQ(fs::OpenForProperties(folder, copy, fd), 0) << copy;
        std::string value;
        EXPECT_EQ(fs::GetAttribute(fd.Get(), "user.dav.1", value), 0) << copy;
        EXPECT_EQ(value, original) << copy;
    }
    // The folder below without one has none.
    FileDescriptor sub;
    ASSERT_EQ(fs::OpenForProperties(folder, "tree-copy/sub", sub), 0);
    std::vector<std::string> names;
    ASSERT_EQ(fs::ListAttributes(sub.Get(), names), 0);
    EXPECT_TRUE(names.empty());
}

}  // namespace
}  // namespace marlox
