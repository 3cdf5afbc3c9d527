/*
 * Checks a store that keeps dead properties in one file, each item under its device, inode, kind
 * and modification time. The tests change a store and then load a second one from the same file,
 * often while the first is still open, which shows that a change is on disk when the call returns.
 * Others cover the size limits, files that cannot be parsed, and the choice between extended
 * attributes and the store.
 */
#include "web/dav/DeadPropertyStore.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <map>
#include <memory>
#include <string>

#include "base/FileDescriptor.h"
#include "base/fs/FileProperties.h"
#include "base/fs/OwnFiles.h"
#include "tests/support/TestSupport.h"
#include "web/dav/DeadProperties.h"

namespace marlox {
namespace {

using Identity = DeadPropertyStore::Identity;
using namespace std::string_literals;

// The device is 42, the one the MayHold calls name. The defaults describe one fixed file, so
// Item(7) is the same item in every test, and a test changes just the part of the identity it is
// about.
Identity Item(uint64_t inode, int64_t modified = 1700000000, int64_t nanoseconds = 5, bool folder = false) {
    Identity item;
    item.device = 42;
    item.inode = inode;
    item.folder = folder;
    item.modified = modified;
    item.modifiedNanoseconds = nanoseconds;
    return item;
}

// Values with every byte the file's lines escape: NUL, CR, LF, quotes, backslashes, '%'.
const std::map<std::string, std::string> kValues = {
    {"user.dav.0000000000000001", "urn:a\0p\0<a:p xmlns:a=\"urn:a\">x</a:p>"s},
    {"user.dav.0000000000000002", "urn:b\0q\0<q xmlns=\"urn:b\">line\r\nnext \\\" 100% %41 \xc3\xa9</q>"s},
    {"user.dav.0000000000000003", "\0\0"s},
};

TEST(DeadPropertyStore, RoundTripSurvivesReloadAndIsOwn) {
    // The record of own files is shared beyond this test, so it is emptied before and after.
    fs::OwnFiles::ClearForTests();
    test::TempDir dir;
    const std::string file = dir.File(kDeadPropertyStoreFile);
    {
        DeadPropertyStore store(file, DeadPropertyStore::kDefaultCapBytes);
        ASSERT_TRUE(store.Load());  // no file yet: empty
        EXPECT_TRUE(store.Empty());
        // Some values hold NUL bytes, and one holds nothing else, so a value cut at its first NUL
        // would fail the comparison below.
        for (const auto& [name, value] : kValues)
            ASSERT_EQ(store.Write(Item(7), name, value), 0);
        ASSERT_EQ(store.Write(Item(8, 1, 0, true), "user.dav.0000000000000009", "folder's"), 0);
        EXPECT_EQ(store.Read(Item(7)), kValues);
    }
    // The file is one of the server's own, and no temporary is left beside it.
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_TRUE(fs::OwnFiles::IsOwn(st));
    EXPECT_NE(::access((file + ".tmp").c_str(), F_OK), 0);

    DeadPropertyStore again(file, DeadPropertyStore::kDefaultCapBytes);
    ASSERT_TRUE(again.Load());
    EXPECT_EQ(again.Read(Item(7)), kValues);
    EXPECT_EQ(again.Read(Item(8, 1, 0, true)),
              (std::map<std::string, std::string>{{"user.dav.0000000000000009", "folder's"}}));
    // An item without an entry reads as an empty map.
    EXPECT_TRUE(again.Read(Item(9)).empty());
    fs::OwnFiles::ClearForTests();
}

TEST(DeadPropertyStore, RemoveOneThenLastAndSurvivesReload) {
    test::TempDir dir;
    const std::string file = dir.File(kDeadPropertyStoreFile);
    DeadPropertyStore store(file, DeadPropertyStore::kDefaultCapBytes);
    ASSERT_TRUE(store.Load());
    ASSERT_EQ(store.Write(Item(7), "user.dav.a", "1"), 0);
    ASSERT_EQ(store.Write(Item(7), "user.dav.b", "2"), 0);
    ASSERT_EQ(store.Write(Item(7), "user.dav.b", "2b"), 0);  // replaced
    // Neither a missing name nor an unknown item is an error, so a caller can remove without
    // asking first.
    EXPECT_EQ(store.Remove(Item(7), "user.dav.missing"), 0);
    EXPECT_EQ(store.Remove(Item(99), "user.dav.a"), 0);
    ASSERT_EQ(store.Remove(Item(7), "user.dav.a"), 0);
    {
        DeadPropertyStore reloaded(file, DeadPropertyStore::kDefaultCapBytes);
        ASSERT_TRUE(reloaded.Load());
        EXPECT_EQ(reloaded.Read(Item(7)), (std::map<std::string, std::string>{{"user.dav.b", "2b"}}));
    }
    ASSERT_EQ(store.Remove(Item(7), "user.dav.b"), 0);
    // With its last property the whole entry goes: the inode is no longer reported and the bytes
    // counted for it fall back to 0.
    EXPECT_FALSE(store.MayHold(42, 7));
    EXPECT_TRUE(store.Empty());
    EXPECT_EQ(store.BytesUsed(), 0U);
    DeadPropertyStore reloaded(file, DeadPropertyStore::kDefaultCapBytes);
    ASSERT_TRUE(reloaded.Load());
    EXPECT_TRUE(reloaded.Empty());
}

// A later item reusing a removed one's inode differs by its modification time or its kind: it
// is given nothing, and its first write drops the removed item's values.
TEST(DeadPropertyStore, ReusedInodeGetsNoStaleProperties) {
    // An item with the device and inode of Item(7) that differs in one part of its identity.
    struct Case {
        const char* what;
        Identity later;
    };
    const Case cases[] = {
        {"another second", Item(7, 1700000001, 5)},
        {"another nanosecond", Item(7, 1700000000, 6)},
        {"a folder now", Item(7, 1700000000, 5, true)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test::TempDir dir;
        DeadPropertyStore store(dir.File(kDeadPropertyStoreFile), DeadPropertyStore::kDefaultCapBytes);
        ASSERT_TRUE(store.Load());
        ASSERT_EQ(store.Write(Item(7), "user.dav.old", "removed item's"), 0);
        // Read compares the whole identity, MayHold is given just device and inode, so the two
        // answers differ here.
        EXPECT_TRUE(store.Read(c.later).empty());
        EXPECT_TRUE(store.MayHold(42, 7));  // still there: the listing opens the item and asks
        ASSERT_EQ(store.Write(c.later, "user.dav.new", "later item's"), 0);
        EXPECT_EQ(store.Read(c.later), (std::map<std::string, std::string>{{"user.dav.new", "later item's"}}));
        // The later item's write replaced the entry, so the old identity finds nothing any more
        // either.
        EXPECT_TRUE(store.Read(Item(7)).empty());
        DeadPropertyStore reloaded(dir.File(kDeadPropertyStoreFile), DeadPropertyStore::kDefaultCapBytes);
        ASSERT_TRUE(reloaded.Load());
        EXPECT_EQ(reloaded.Read(c.later), (std::map<std::string, std::string>{{"user.dav.new", "later item's"}}));
    }
}

TEST(DeadPropertyStore, FollowMovesTheEntryToTheNewTimeOnly) {
    test::TempDir dir;
    DeadPropertyStore store(dir.File(kDeadPropertyStoreFile), DeadPropertyStore::kDefaultCapBytes);
    ASSERT_TRUE(store.Load());
    ASSERT_EQ(store.Write(Item(7), "user.dav.a", "1"), 0);
    // The values stay and the entry takes the time of the second identity. That time may be
    // earlier, as here: 1600000000 after 1700000000.
    ASSERT_EQ(store.Follow(Item(7), Item(7, 1600000000, 0)), 0);
    EXPECT_TRUE(store.Read(Item(7)).empty());
    EXPECT_EQ(store.Read(Item(7, 1600000000, 0)).size(), 1U);
    // From a time the entry does not have: nothing moves.
    ASSERT_EQ(store.Follow(Item(7, 5, 5), Item(7, 6, 6)), 0);
    EXPECT_TRUE(store.Read(Item(7, 6, 6)).empty());
    // The new time must be in the file too, or after a reload the item would no longer match its
    // own entry.
    DeadPropertyStore reloaded(dir.File(kDeadPropertyStoreFile), DeadPropertyStore::kDefaultCapBytes);
    ASSERT_TRUE(reloaded.Load());
    EXPECT_EQ(reloaded.Read(Item(7, 1600000000, 0)).size(), 1U);
}

TEST(DeadPropertyStore, CapAndLineLengthRefuseAndChangeNothing) {
    test::TempDir dir;
    const std::string file = dir.File(kDeadPropertyStoreFile);
    // Room for three overheads and three values of 1000 bytes, with nothing left for the names.
    // "user.dav.k" has 10 bytes, so three items with their names come to 3030 where 3000 are left.
    const size_t cap = 3 * DeadPropertyStore::kItemOverhead + 3000;
    DeadPropertyStore store(file, cap);
    ASSERT_TRUE(store.Load());
    const std::string kilobyte(1000, 'v');
    // -1 means no refusal so far. The loop stops at the first refusal, so its index is also the
    // number of items that fitted.
    int refusedAt = -1;
    for (int i = 0; i < 10 && refusedAt < 0; ++i) {
        const int error = store.Write(Item(100 + static_cast<uint64_t>(i)), "user.dav.k", kilobyte);
        if (error != 0) {
            EXPECT_EQ(error, ENOSPC);
            refusedAt = i;
        }
    }
    // Two items of ~1 KB each fit with their overhead; the third would pass the cap.
    EXPECT_EQ(refusedAt, 2);
    EXPECT_LE(store.BytesUsed(), cap);
    // Inode 102 belongs to round 2, the refused one; the write must leave no trace of it here or,
    // after the reload below, in the file.
    EXPECT_TRUE(store.Read(Item(102)).empty());
    // Replacing a value by a shorter one still fits; a value longer than a line never does.
    EXPECT_EQ(store.Write(Item(100), "user.dav.k", "short"), 0);
    // The cap of 1 GiB rules out ENOSPC, so the refusal comes from the length of the value.
    EXPECT_EQ(DeadPropertyStore(file, size_t{1} << 30).Write(Item(1), "user.dav.k", std::string(9000, 'x')), E2BIG);
    // 3000 bytes are far fewer than 9000, but a newline takes more than one character once
    // escaped: the limit is on the line as written, not on the raw value.
    EXPECT_EQ(DeadPropertyStore(file, size_t{1} << 30).Write(Item(1), "user.dav.k", std::string(3000, '\n')), E2BIG);
    // The two stores refused above use this same file. Items 100 and 101 still load from it, so a
    // refused write does not replace what is there.
    DeadPropertyStore reloaded(file, cap);
    ASSERT_TRUE(reloaded.Load());
    EXPECT_EQ(reloaded.Read(Item(100)), (std::map<std::string, std::string>{{"user.dav.k", "short"}}));
    EXPECT_EQ(reloaded.Read(Item(101)), (std::map<std::string, std::string>{{"user.dav.k", kilobyte}}));
    EXPECT_TRUE(reloaded.Read(Item(102)).empty());
}

TEST(DeadPropertyStore, DamagedFileLoadsAsEmptyAndIsLeftAlone) {
    // The first text fails on its heading, which has a word where the others have two numbers.
    const char* const damaged[] = {
        "[ITEM=notanumber]\nFolder=0\nModified=\"1.000000000\"\nCount=0\n",
        "[ITEM=1:2]\nFolder=0\nCount=0\n",                                                        // no time
        "[ITEM=1:2]\nFolder=0\nModified=\"1.000000000\"\nCount=1\nName0=\"user.dav.a\"\n",        // no value
        "[ITEM=1:2]\nFolder=0\nModified=\"1.000000000\"\nCount=1\nName0=\"a\"\nValue0=\"%4\"\n",  // bad escape
    };
    for (const char* text : damaged) {
        SCOPED_TRACE(text);
        test::TempDir dir;
        dir.Write(kDeadPropertyStoreFile, text);
        DeadPropertyStore store(dir.File(kDeadPropertyStoreFile), DeadPropertyStore::kDefaultCapBytes);
        EXPECT_FALSE(store.Load());
        // Nothing read before the damage may stay behind: the file is loaded as a whole or not at
        // all.
        EXPECT_TRUE(store.Empty());
        EXPECT_EQ(dir.Read(kDeadPropertyStoreFile), text);
    }
}

// On a file system with extended attributes the properties go to the attributes, the store is
// not touched (not even written).
TEST(DeadPropertyStore, ItemsWithExtendedAttributesLeaveTheStoreAlone) {
    test::TempDir dir;
    dir.Write("f.txt", "x");
    auto store =
        std::make_shared<DeadPropertyStore>(dir.File(kDeadPropertyStoreFile), DeadPropertyStore::kDefaultCapBytes);
    ASSERT_TRUE(store->Load());
    // The descriptor functions find the store through this setting, which lasts beyond the test,
    // so it is set back to nullptr before the skip and at the end.
    SetDeadPropertyStore(store);
    FileDescriptor fd;
    ASSERT_EQ(fs::OpenPathForProperties(dir.File("f.txt"), fd), 0);
    const DavDeadProperty property{{"urn:z", "color"}, R"(<z:color xmlns:z="urn:z">red</z:color>)"};
    const int error = WriteDeadProperty(fd.Get(), property);
    if (error == ENOTSUP || error == EOPNOTSUPP) {
        SetDeadPropertyStore(nullptr);
        GTEST_SKIP() << "the file system of " << dir.Path() << " has no extended attributes";
    }
    ASSERT_EQ(error, 0);
    std::vector<DavDeadProperty> read;
    ASSERT_EQ(ReadDeadProperties(fd.Get(), read), 0);
    ASSERT_EQ(read.size(), 1U);
    EXPECT_EQ(read[0].xml, property.xml);
    EXPECT_EQ(RemoveDeadProperty(fd.Get(), property.name), 0);
    EXPECT_TRUE(store->Empty());
    // A store would also be empty after a write and a removal, so the absence of its file is
    // checked as well.
    EXPECT_NE(::access(dir.File(kDeadPropertyStoreFile).c_str(), F_OK), 0);
    SetDeadPropertyStore(nullptr);
}

}  // namespace
}  // namespace marlox
