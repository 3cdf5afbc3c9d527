/*
 * Runs CTempCommit and CDiskFile against real temporary directories, checking what is on the disk
 * between steps. Begin opens a temporary beside the target and hands it back through the caller's
 * CDiskFile, the test writes into that file, and Commit puts the content under the final name,
 * while Abandon or destruction drops it. Later tests cover what is left when no commit came: the
 * name form that marks a temporary, the sweep that removes stale ones by age, type and lock, and
 * RemoveLeftover for a single path.
 */
#include "base/fs/CTempCommit.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <filesystem>
#include <string>

#include "tests/support/TestSupport.h"

namespace marlox::fs {
namespace {

// The opened folder is share; out lies beside it, so anything that reaches out has left the folder
// that Begin is bound to.
class CTempCommitTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_.Write("share/old.txt", "old");
        dir_.Write("out/secret.txt", "secret");
        // Both link targets are relative to share, where the links lie: the first stays inside the
        // folder, the second climbs out of it.
        ASSERT_EQ(::symlink("old.txt", dir_.File("share/in_link").c_str()), 0);
        ASSERT_EQ(::symlink("../out/secret.txt", dir_.File("share/out_link").c_str()), 0);
        ASSERT_EQ(folder_.Open(dir_.File("share")), 0);
    }
    // Names in the share that have the temporary form.
    int Temporaries() const {
        int count = 0;
        for (const auto& entry : std::filesystem::directory_iterator(dir_.File("share")))
            count += CTempCommit::IsTemporaryName(entry.path().filename().string());
        return count;
    }
    static void Write(CDiskFile& file, const std::string& text) {
        // A failed ASSERT returns only from this helper, and the calling test runs on.
        ASSERT_EQ(file.Write(text.data(), static_cast<uint32_t>(text.size())), text.size());
    }

    test::TempDir dir_;
    CBeneathFolder folder_;
    CDiskFile file_;
    const int64_t now_ = static_cast<int64_t>(std::time(nullptr));
};

TEST_F(CTempCommitTest, TheContentAppearsUnderTheNameOnlyAtTheCommit) {
    CTempCommit commit;
    ASSERT_EQ(commit.Begin(folder_, "new.txt", file_, now_), 0);
    EXPECT_TRUE(CTempCommit::IsTemporaryName(commit.TemporaryName()));
    Write(file_, "fresh");
    // Between Begin and Commit the bytes are in the temporary alone, so a reader of the folder
    // never meets a half-written new.txt.
    EXPECT_FALSE(std::filesystem::exists(dir_.File("share/new.txt")));
    EXPECT_EQ(Temporaries(), 1);
    ASSERT_EQ(commit.Commit(file_), 0);
    EXPECT_EQ(dir_.Read("share/new.txt"), "fresh");
    EXPECT_EQ(Temporaries(), 0);
}

TEST_F(CTempCommitTest, AnAbandonedReplacementLeavesTheTargetAndNoTemporary) {
    {
        CTempCommit commit;
        ASSERT_EQ(commit.Begin(folder_, "old.txt", file_, now_), 0);
        Write(file_, "partial");
        commit.Abandon(file_);
    }
    {
        // Neither Commit nor Abandon is called on this one. Closing the file does not settle the
        // replacement, so the temporary has to be gone once the object is destroyed at the closing
        // brace.
        CTempCommit dropped;
        ASSERT_EQ(dropped.Begin(folder_, "old.txt", file_, now_), 0);
        Write(file_, "partial");
        file_.Close();
    }
    EXPECT_EQ(dir_.Read("share/old.txt"), "old");
    EXPECT_EQ(Temporaries(), 0);
}

TEST_F(CTempCommitTest, AReplacedFileKeepsItsPermissionBitsButNoSpecialBit) {
    // 04640 is the set-user-ID bit plus 0640. The replacement is a new inode, so the mode has to
    // be carried over deliberately, and only its permission part.
    ASSERT_EQ(::chmod(dir_.File("share/old.txt").c_str(), 04640), 0);
    CTempCommit commit;
    ASSERT_EQ(commit.Begin(folder_, "old.txt", file_, now_), 0);
    Write(file_, "new");
    ASSERT_EQ(commit.Commit(file_), 0);
    struct stat st;
    ASSERT_EQ(::stat(dir_.File("share/old.txt").c_str(), &st), 0);
    // The mask 07777 lets the special bits through, so a surviving set-user-ID bit would show as
    // 04640 and fail the comparison.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(dir_.Read("share/old.txt"), "new");
}

TEST_F(CTempCommitTest, ALinkInsideIsWrittenThroughALinkOutIsRefused) {
    CTempCommit commit;
    ASSERT_EQ(commit.Begin(folder_, "in_link", file_, now_), 0);
    Write(file_, "through");
    ASSERT_EQ(commit.Commit(file_), 0);
    // The link must still be a link: a rename onto in_link itself would have replaced it with a
    // plain file and left old.txt untouched.
    EXPECT_TRUE(std::filesystem::is_symlink(dir_.File("share/in_link")));
    EXPECT_EQ(dir_.Read("share/old.txt"), "through");
    CTempCommit out;
    EXPECT_EQ(out.Begin(folder_, "out_link", file_, now_), EXDEV);
    EXPECT_FALSE(file_.IsOpen());
    EXPECT_EQ(dir_.Read("out/secret.txt"), "secret");
    // Temporaries() looks only into share, so out is counted by itself: one entry, secret.txt,
    // means no temporary was made beside the link's target.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_.File("out")), {}), 1);
    std::filesystem::create_directory(dir_.File("share/sub"));
    CTempCommit folder;
    // A folder, and the empty name too, gives EISDIR. A path with ".." gives EINVAL, unlike the
    // EXDEV of a link that leads out.
    EXPECT_EQ(folder.Begin(folder_, "sub", file_, now_), EISDIR);
    EXPECT_EQ(folder.Begin(folder_, "", file_, now_), EISDIR);
    EXPECT_EQ(folder.Begin(folder_, "../out/x", file_, now_), EINVAL);
    EXPECT_EQ(Temporaries(), 0);
}

TEST(CTempCommitNames, OnlyThePrefixAndSixteenLowerCaseHexDigits) {
    EXPECT_TRUE(CTempCommit::IsTemporaryName(".marlox-upload-0123456789abcdef"));
    // In order: upper-case digits, 15 digits, 17 digits, no leading dot, a letter past f, and the
    // empty name.
    for (const char* other :
         {".marlox-upload-0123456789ABCDEF", ".marlox-upload-0123456789abcde", ".marlox-upload-0123456789abcdef0",
          "marlox-upload-0123456789abcdef", ".marlox-upload-0123456789abcdeg", ""})
        EXPECT_FALSE(CTempCommit::IsTemporaryName(other)) << other;
}

TEST(CTempCommitSweep, OnlyOldPlainTemporariesGo) {
    test::TempDir dir;
    const std::string stale = ".marlox-upload-00000000000000aa";
    const std::string fresh = ".marlox-upload-00000000000000bb";
    dir.Write(stale, "x");
    dir.Write(fresh, "x");
    dir.Write("keep.txt", "x");
    // The folder and the link carry valid temporary names, so their type is what has to spare
    // them.
    std::filesystem::create_directory(dir.File(".marlox-upload-00000000000000cc"));
    ASSERT_EQ(::symlink("keep.txt", dir.File(".marlox-upload-00000000000000dd").c_str()), 0);
    const int64_t now = static_cast<int64_t>(std::time(nullptr));
    // utimes takes the access time first and the modification time second; both go two stale ages
    // back, well past the limit.
    struct timeval old[2] = {{now - 2 * CTempCommit::kStaleTemporaryAge, 0},
                             {now - 2 * CTempCommit::kStaleTemporaryAge, 0}};
    ASSERT_EQ(::utimes(dir.File(stale).c_str(), old), 0);
    CBeneathFolder folder;
    ASSERT_EQ(folder.Open(dir.Path()), 0);
    EXPECT_EQ(CTempCommit::RemoveStaleTemporaries(folder.Descriptor(), now), 1);
    EXPECT_FALSE(std::filesystem::exists(dir.File(stale)));
    EXPECT_TRUE(std::filesystem::exists(dir.File(fresh)));
    EXPECT_TRUE(std::filesystem::is_directory(dir.File(".marlox-upload-00000000000000cc")));
    EXPECT_TRUE(std::filesystem::is_symlink(dir.File(".marlox-upload-00000000000000dd")));
    // Ten seconds on with a limit of 5, the fresh file is old enough and goes. The folder and the
    // link are just as old by now, yet the count stays 1.
    EXPECT_EQ(CTempCommit::RemoveStaleTemporaries(folder.Descriptor(), now + 10, 5), 1);
    EXPECT_EQ(CTempCommit::RemoveStaleTemporaries(-1, now), 0);
}

TEST(CTempCommitSweep, AReplacementUnderWayKeepsItsTemporaryWhateverItsAge) {
    test::TempDir dir;
    CBeneathFolder folder;
    ASSERT_EQ(folder.Open(dir.Path()), 0);
    const int64_t now = static_cast<int64_t>(std::time(nullptr));
    CTempCommit live;
    CDiskFile file;
    // The file stays open from here to the commit, and its lock is what tells the sweep that the
    // replacement is still running.
    ASSERT_EQ(live.Begin(folder, "live.txt", file, now), 0);
    const std::string dead = ".marlox-upload-00000000000000ee";
    dir.Write(dead, "left by a killed run");
    // At start (age 0) and an hour later alike: the locked one stays, the free one goes.
    EXPECT_EQ(CTempCommit::RemoveStaleTemporaries(folder.Descriptor(), now + 3600, 0), 1);
    EXPECT_TRUE(std::filesystem::exists(dir.File(live.TemporaryName())));
    EXPECT_FALSE(std::filesystem::exists(dir.File(dead)));
    // Writing and committing after the sweep shows that it left the running replacement usable,
    // not merely present by name.
    ASSERT_EQ(file.Write("new", 3), 3u);
    ASSERT_EQ(live.Commit(file), 0);
    EXPECT_EQ(dir.Read("live.txt"), "new");
    EXPECT_EQ(CTempCommit::RemoveStaleTemporaries(folder.Descriptor(), now + 3600, 0), 0);
}

TEST(CTempCommitLeftover, OnlyAnUnlockedPlainFileGoes) {
    test::TempDir dir;
    dir.Write("config.ini.tmp", "digests");
    EXPECT_TRUE(CTempCommit::RemoveLeftover(dir.File("config.ini.tmp")));
    EXPECT_FALSE(std::filesystem::exists(dir.File("config.ini.tmp")));
    // False also means there was nothing to remove, so a second call on the same path is harmless.
    EXPECT_FALSE(CTempCommit::RemoveLeftover(dir.File("config.ini.tmp")));
    // A save under way holds its lock.
    dir.Write("busy.tmp", "x");
    CDiskFile writer;
    ASSERT_EQ(writer.Open(dir.File("busy.tmp").c_str(), CDiskFile::MODE_WRITE, CDiskFile::OPEN_EXISTING,
                          CDiskFile::SHARE_NONE),
              0);
    EXPECT_FALSE(CTempCommit::RemoveLeftover(dir.File("busy.tmp")));
    // Closing gives up the lock, and the very path refused a moment ago can now be removed.
    writer.Close();
    EXPECT_TRUE(CTempCommit::RemoveLeftover(dir.File("busy.tmp")));
    // A link or a folder of that name is not a leftover.
    dir.Write("target", "x");
    ASSERT_EQ(::symlink("target", dir.File("link.tmp").c_str()), 0);
    std::filesystem::create_directory(dir.File("folder.tmp"));
    EXPECT_FALSE(CTempCommit::RemoveLeftover(dir.File("link.tmp")));
    EXPECT_FALSE(CTempCommit::RemoveLeftover(dir.File("folder.tmp")));
    EXPECT_TRUE(std::filesystem::exists(dir.File("target")));
}

}  // namespace
}  // namespace marlox::fs
