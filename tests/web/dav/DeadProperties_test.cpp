/*
 * Writes, reads and removes dead properties through an open descriptor, for a file and for the
 * folder that holds it, and checks the attribute names made for them. Each round builds on its own
 * earlier writes: three properties, one replaced, one removed, the rest read back. Where the file
 * system has no extended attributes the test is skipped.
 */
#include "web/dav/DeadProperties.h"

#include <fcntl.h>
#include <sys/xattr.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "base/FileDescriptor.h"
#include "base/fs/CBeneathFolder.h"
#include "base/fs/FileProperties.h"
#include "tests/support/TestSupport.h"

namespace marlox {
namespace {

// Sorted, because the test does not rely on the order in which properties are read. An empty
// namespace leaves a space in front, which sorts before "urn".
std::vector<std::string> Names(const std::vector<DavDeadProperty>& properties) {
    std::vector<std::string> names;
    for (const DavDeadProperty& p : properties)
        names.push_back(p.name.ns + " " + p.name.name + " = " + p.xml);
    std::sort(names.begin(), names.end());
    return names;
}

TEST(DeadProperties, StoredReplacedAndRemovedByNamespaceAndName) {
    test::TempDir dir;
    dir.Write("f.txt", "x");
    fs::CBeneathFolder folder;
    ASSERT_EQ(folder.Open(dir.Path()), 0);
    for (const std::string relative : {"f.txt", ""}) {  // a file, and a folder
        FileDescriptor fd;
        ASSERT_EQ(fs::OpenForProperties(folder, relative, fd), 0);
        // Set before the properties, so that the end of the round can show they did not disturb
        // it.
        if (fs::SetAttribute(fd.Get(), "user.other", "not ours") == ENOTSUP)
            GTEST_SKIP() << "the file system of " << dir.Path() << " has no extended attributes";
        // The same local name in three namespaces, and a value with bytes XML escapes.
        const std::vector<DavDeadProperty> properties = {
            {{"urn:a", "p"}, R"(<a:p xmlns:a="urn:a">1</a:p>)"},
            {{"urn:b", "p"}, R"(<b:p xmlns:b="urn:b">2 &amp; &lt;</b:p>)"},
            {{"", "p"}, "<p>\xF0\x90\x80\x80</p>"},
        };
        for (const DavDeadProperty& p : properties)
            ASSERT_EQ(WriteDeadProperty(fd.Get(), p), 0);
        // Same namespace and name as the first property, so the value changes and the count stays
        // at three.
        ASSERT_EQ(WriteDeadProperty(fd.Get(), {{"urn:a", "p"}, R"(<a:p xmlns:a="urn:a">one</a:p>)"}), 0);
        std::vector<DavDeadProperty> read;
        ASSERT_EQ(ReadDeadProperties(fd.Get(), read), 0);
        EXPECT_EQ(Names(read), (std::vector<std::string>{
                                   " p = <p>\xF0\x90\x80\x80</p>",
                                   R"(urn:a p = <a:p xmlns:a="urn:a">one</a:p>)",
                                   R"(urn:b p = <b:p xmlns:b="urn:b">2 &amp; &lt;</b:p>)",
                               }))
            << relative;
        EXPECT_EQ(RemoveDeadProperty(fd.Get(), {"urn:b", "p"}), 0);
        EXPECT_EQ(RemoveDeadProperty(fd.Get(), {"urn:b", "p"}), 0);  // gone already: fine
        // The vector still holds three entries here; a size of 2 shows that reading replaces its
        // content.
        ASSERT_EQ(ReadDeadProperties(fd.Get(), read), 0);
        EXPECT_EQ(read.size(), 2U);
        // Another program's attribute is left alone.
        std::string value;
        EXPECT_EQ(fs::GetAttribute(fd.Get(), "user.other", value), 0);
        EXPECT_EQ(value, "not ours");
    }
    // The attribute names differ by namespace and name, never by the prefix.
    EXPECT_NE(DeadPropertyKey({"urn:a", "p"}), DeadPropertyKey({"urn:b", "p"}));
    // Both pairs joined give "urn:ap", so a key made from the plain joined text could not tell
    // them apart.
    EXPECT_NE(DeadPropertyKey({"urn:ap", ""}), DeadPropertyKey({"urn:a", "p"}));
    EXPECT_EQ(DeadPropertyKey({"urn:a", "p"}).rfind("user.dav.", 0), 0U);
}

}  // namespace
}  // namespace marlox
