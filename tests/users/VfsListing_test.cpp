// ListFolder, AddRealFolderContent, ListSystemFolder and IsInsideProgramFolder.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "tests/support/TestSupport.h"
#include "users/VfsCursor.h"

namespace marlox {
namespace {

std::string Names(const VfsListing& listing) {
    std::string names;
    for (const auto& [name, entry] : listing)
        names += name + (entry.fileType == 1 ? "/" : "") + ",";
    return names;
}

// tmp/music holds Rock/, song.mp3, Shadow (a file), .hidden, a FIFO, a dangling link and link,
// a link to a file outside the mapped folder;
// tmp/other is the folder that the mapped child Music/Shadow points to.
class VfsListingTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_.Write("music/Rock/a.mp3", "a");
        dir_.Write("music/song.mp3", "s");
        dir_.Write("music/Shadow", "real entry");
        dir_.Write("music/.hidden", "h");
        dir_.Write("other/x", "x");
        ASSERT_EQ(::mkfifo(dir_.File("music/pipe").c_str(), 0600), 0);
        std::filesystem::create_symlink(dir_.File("nowhere"), dir_.File("music/dangling"));
        std::filesystem::create_symlink(dir_.File("other/x"), dir_.File("music/link"));
        ApplyRootRights(root_);
        music_ = VfsCursor::AddPathMapping(root_, "/Music", ("/" + dir_.File("music")).c_str(), 0);
        music_->rights[right::file_write] = {true, 0};
        VfsCursor::AddPathMapping(root_, "/Music/Shadow", ("/" + dir_.File("other")).c_str(), 0);
        SetProgramFolder(dir_.File("prog"));
    }
    void TearDown() override { SetProgramFolder(""); }

    // Lists the folder `text` in full and with `detail`: both succeed and name the same entries.
    void ListBothWays(const char* text, VfsCursor::ListingDetail detail, VfsListing& full, VfsListing& other) {
        VfsCursor fullCursor;
        VfsCursor otherCursor;
        std::string path = text;
        ASSERT_TRUE(fullCursor.ListFolder(path, root_, full, VfsCursor::LISTING_FULL)) << text;
        path = text;
        ASSERT_TRUE(otherCursor.ListFolder(path, root_, other, detail)) << text;
        EXPECT_EQ(Names(other), Names(full)) << text;
    }

    // The same rights, allowed and how given, on both entries.
    static void ExpectSameRights(const VfsEntry& entry, const VfsEntry& expected, const std::string& name) {
        for (int i = 0; i < kNumRights; ++i) {
            EXPECT_EQ(entry.rights[i].allowed, expected.rights[i].allowed) << name << " right " << i;
            EXPECT_EQ(entry.rights[i].mode, expected.rights[i].mode) << name << " right " << i;
        }
    }

    test::TempDir dir_;
    VfsNode root_;
    VfsNode* music_ = nullptr;
};

TEST_F(VfsListingTest, MappedChildShadowsRealEntryAndHiddenSystemAreSkipped) {
    VfsCursor cursor;
    VfsListing listing;
    std::string path = "/Music";
    ASSERT_TRUE(cursor.ListFolder(path, root_, listing));
    // link names a file outside the mapped folder: not listed.
    EXPECT_EQ(Names(listing), "Rock/,Shadow/,song.mp3,");
    const VfsEntry& shadow = listing.at("Shadow");
    EXPECT_EQ(shadow.realPath, dir_.File("other"));  // the mapping, not the real file
    EXPECT_EQ(shadow.realPathMode, 0);
    const VfsEntry& song = listing.at("song.mp3");
    EXPECT_EQ(song.realPath, dir_.File("music/song.mp3"));
    EXPECT_TRUE(song.rights[right::file_write].allowed);  // the folder's effective value
    EXPECT_EQ(song.rights[right::file_write].mode, 1);
    EXPECT_TRUE(song.rights[right::file_read].allowed);
}

TEST_F(VfsListingTest, EntriesCarryTheSizeAndLastWriteTimeOfTheirRealEntry) {
    // Distinct times, so that an entry given another one's record shows.
    dir_.Write("music/song.mp3", "twelve bytes");
    struct timespec times[2] = {{1500000000, 0}, {1600000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, dir_.File("music/song.mp3").c_str(), times, 0), 0);
    times[1].tv_sec = 1700000000;
    ASSERT_EQ(::utimensat(AT_FDCWD, dir_.File("other").c_str(), times, 0), 0);
    VfsCursor cursor;
    VfsListing listing;
    std::string path = "/Music";
    ASSERT_TRUE(cursor.ListFolder(path, root_, listing));
    EXPECT_EQ(listing.at("song.mp3").size, 12u);
    EXPECT_EQ(listing.at("song.mp3").mtime, 1600000000);
    // A folder has no size; a mapped child is described by the folder it maps.
    EXPECT_EQ(listing.at("Rock").size, 0u);
    EXPECT_GT(listing.at("Rock").mtime, 0);
    EXPECT_EQ(listing.at("Shadow").size, 0u);
    EXPECT_EQ(listing.at("Shadow").mtime, 1700000000);
}

// Only types asked: the same entries as the full listing (the link to a file, a link to a
// folder, the FIFO, the dangling link, the hidden and the shadowed entry included), with the same
// types, real paths and rights, and no size or time.
TEST_F(VfsListingTest, TypesOnlyListingKeepsEntriesTypesAndRights) {
    std::filesystem::create_symlink(dir_.File("music/Rock"), dir_.File("music/rocklink"));
    dir_.Write("music/.hiddenfolder/h.mp3", "h");
    std::filesystem::create_symlink(dir_.File("music/song.mp3"), dir_.File("music/.hiddenlink"));
    for (const char* text : {"/Music", "/Music/Rock", "/"}) {
        VfsListing fullListing;
        VfsListing typesListing;
        ListBothWays(text, VfsCursor::LISTING_TYPES, fullListing, typesListing);
        if (HasFatalFailure())
            return;
        for (const auto& [name, entry] : typesListing) {
            const VfsEntry& expected = fullListing.at(name);
            EXPECT_EQ(entry.realPath, expected.realPath) << name;
            EXPECT_EQ(entry.realPathMode, expected.realPathMode) << name;
            ExpectSameRights(entry, expected, name);
            EXPECT_EQ(entry.size, 0u) << name;
            EXPECT_EQ(entry.mtime, 0) << name;
        }
    }
    VfsCursor cursor;
    VfsListing listing;
    std::string path = "/Music";
    ASSERT_TRUE(cursor.ListFolder(path, root_, listing, VfsCursor::LISTING_TYPES));
    // link names a file outside the mapped folder: it is left out, like the dangling link; the
    // absolute link rocklink stays inside and is listed.
    EXPECT_EQ(Names(listing), "Rock/,Shadow/,rocklink/,song.mp3,");
    music_->followLinks = true;
    path = "/Music";
    ASSERT_TRUE(cursor.ListFolder(path, root_, listing, VfsCursor::LISTING_TYPES));
    EXPECT_EQ(Names(listing), "Rock/,Shadow/,link,rocklink/,song.mp3,");
}

// Records without real paths: the full listing's entries, types, sizes, times and rights; the
// real folder's entries have no real path, the mapped child Shadow keeps its own.
TEST_F(VfsListingTest, RecordsListingIsTheFullListingWithoutTheRealEntriesPaths) {
    for (const char* text : {"/Music", "/Music/Rock", "/"}) {
        VfsListing fullListing;
        VfsListing recordsListing;
        ListBothWays(text, VfsCursor::LISTING_RECORDS, fullListing, recordsListing);
        if (HasFatalFailure())
            return;
        for (const auto& [name, entry] : recordsListing) {
            const VfsEntry& expected = fullListing.at(name);
            const bool mapped = name == "Shadow" || name == "Music";
            EXPECT_EQ(entry.realPath, mapped ? expected.realPath : "") << name;
            EXPECT_FALSE(expected.realPath.empty()) << name;
            EXPECT_EQ(entry.size, expected.size) << name;
            EXPECT_EQ(entry.mtime, expected.mtime) << name;
            EXPECT_NE(entry.mtime, 0) << name;
            ExpectSameRights(entry, expected, name);
        }
    }
}

TEST_F(VfsListingTest, RootListingFillsInheritedValues) {
    VfsCursor::AddPathMapping(root_, "/Virtual", nullptr, 1);
    VfsCursor cursor;
    VfsListing listing;
    std::string path = "/";
    ASSERT_TRUE(cursor.ListFolder(path, root_, listing));
    EXPECT_EQ(Names(listing), "Music/,Virtual/,");
    const VfsEntry& virt = listing.at("Virtual");
    EXPECT_TRUE(virt.realPath.empty());  // no host path below a root without one
    EXPECT_TRUE(virt.rights[right::file_read].allowed);
    EXPECT_EQ(virt.rights[right::file_read].mode, 1);
}

TEST_F(VfsListingTest, EmptyPathGivesTheRootItself) {
    root_.realPath = dir_.Path() + "/./";
    root_.realPathMode = 2;
    VfsCursor cursor;
    VfsListing listing;
    std::string path;
    ASSERT_TRUE(cursor.ListFolder(path, root_, listing));
    ASSERT_EQ(listing.size(), 1u);
    const VfsEntry& entry = listing.at("");
    EXPECT_EQ(entry.realPath, dir_.Path() + "/./");  // the node's own text, not the resolved one
    EXPECT_EQ(entry.realPathMode, 2);
    for (int i = 0; i < kNumRights; ++i) {
        EXPECT_EQ(entry.rights[i].mode, root_.rights[i].mode);
        EXPECT_EQ(entry.rights[i].allowed, root_.rights[i].allowed);
    }
}

TEST_F(VfsListingTest, FailuresLeaveTheOutputUntouched) {
    dir_.Write("prog/Server Pages/index.html", "x");
    dir_.Write("prog-data/y", "y");
    VfsCursor::AddPathMapping(root_, "/Prog", ("/" + dir_.File("prog/Server Pages")).c_str(), 0);
    VfsCursor::AddPathMapping(root_, "/Sibling", ("/" + dir_.File("prog-data")).c_str(), 0);
    const char* failing[] = {"/Prog", "/Sibling", "/Missing", "/Music/song.mp3/..x", "/../x"};
    for (const char* text : failing) {
        VfsCursor cursor;
        VfsListing listing;
        listing["sentinel"] = VfsEntry();
        std::string path = text;
        EXPECT_FALSE(cursor.ListFolder(path, root_, listing)) << text;
        EXPECT_EQ(Names(listing), "sentinel/,") << text;
    }
    // The program's folder still resolves (downloads of the pages).
    VfsCursor cursor;
    std::string path = "/Prog/index.html";
    EXPECT_TRUE(cursor.Resolve(path, root_));
}

TEST(VfsProgramFolder, PrefixComparison) {
    struct Case {
        const char* path;
        bool inside;
    };
    const Case cases[] = {
        {"/opt/marlox", true},
        {"/opt/marlox/Server Pages", true},
        {"/OPT/Marlox/x", true},
        {"/opt/marlox-data", true},  // a sibling extending the name
        {"/opt/marlo", false},
        {"/opt/other", false},
        {"", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(IsInsideProgramFolder(c.path, "/opt/marlox"), c.inside) << c.path;
    EXPECT_FALSE(IsInsideProgramFolder("/opt/marlox", ""));
}

TEST_F(VfsListingTest, SystemFolderListing) {
    VfsCursor cursor;
    VfsListing drives;
    cursor.ListSystemFolder("", drives);
    ASSERT_EQ(drives.size(), 1u);
    EXPECT_EQ(drives.at("/").realPath, "/");
    EXPECT_EQ(drives.at("/").fileType, 1);

    VfsListing listing;
    cursor.ListSystemFolder(dir_.File("music"), listing);
    EXPECT_EQ(Names(listing), "Rock/,Shadow,link,song.mp3,");
    EXPECT_EQ(listing.at("Rock").realPath, dir_.File("music/Rock"));

    VfsListing untouched;
    untouched["sentinel"] = VfsEntry();
    cursor.ListSystemFolder(dir_.File("missing"), untouched);
    EXPECT_EQ(Names(untouched), "sentinel/,");
    cursor.ListSystemFolder(dir_.File("music/song.mp3"), untouched);
    EXPECT_TRUE(untouched.empty());
    // No program-folder refusal here.
    dir_.Write("prog/p.txt", "p");
    VfsListing program;
    cursor.ListSystemFolder(dir_.File("prog"), program);
    EXPECT_EQ(Names(program), "p.txt,");
}

}  // namespace
}  // namespace marlox
