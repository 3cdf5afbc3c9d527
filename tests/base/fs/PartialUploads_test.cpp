/*
 * Drives resumable uploads through a real temporary folder. Each upload is a pair of files in the
 * share's staging folder, named by its id: the .info file holds the text record and the .part file
 * the bytes received so far. The fixture opens the share and then the staging folder beneath it;
 * the tests create uploads, write to the parts directly, and then complete, concatenate or expire
 * them. Results are checked through the staging object and on disk, so file names, inodes, modes
 * and times count as behaviour too.
 */
#include "base/fs/PartialUploads.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <string>

#include "tests/support/TestSupport.h"

namespace marlox::fs {
namespace {

class PartialUploadsTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_.Write("share/old.txt", "old");
        // The set-user-ID bit (04000) is there to be lost: the replacement test expects 0751 to
        // survive without it.
        ASSERT_EQ(::chmod(dir_.File("share/old.txt").c_str(), 04751), 0);
        ASSERT_EQ(mapping_.Open(dir_.File("share")), 0);
        ASSERT_EQ(staging_.Open(mapping_, true), 0);
    }
    // A new upload whose part holds text.
    std::string Upload(const std::string& text, UploadRecord record = {}) {
        // The owner and length set here override those in the record passed in. The checks are
        // EXPECT because ASSERT needs a function returning void.
        std::string id;
        FileDescriptor part;
        record.owner = "ann";
        record.length = static_cast<int64_t>(text.size());
        EXPECT_EQ(staging_.Create(record, id, part), 0);
        EXPECT_EQ(::write(part.Get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
        return id;
    }
    void Age(const std::string& relative, int64_t seconds) {
        // Backdates from now_, the same clock value given to Expire, so an age of 100 is exact
        // however slowly the test runs.
        const struct timeval times[2] = {{now_ - seconds, 0}, {now_ - seconds, 0}};
        ASSERT_EQ(::utimes(dir_.File(relative).c_str(), times), 0);
    }
    std::string Staged(const std::string& name) const { return "share/.marlox-partial/" + name; }

    // Declared first, so it is destroyed last, after the objects opened beneath it.
    test::TempDir dir_;
    CBeneathFolder mapping_;
    CUploadStaging staging_;
    const int64_t now_ = static_cast<int64_t>(std::time(nullptr));
};

TEST(PartialUploadRecord, RoundTripsEveryFieldAndRefusesCutOrBrokenText) {
    UploadRecord record;
    record.owner = "ann";
    record.folder = "sub/deeper";
    record.name = "a%b\nc\rd.txt";  // the escapes' own characters in a name
    record.length = 1234567890123;
    record.created = 1700000000;
    record.partial = true;
    record.replace = true;
    record.protocol = "tus";
    record.metadata = "filename YS50eHQ=,type";
    UploadRecord back;
    const std::string text = FormatRecord(record);
    ASSERT_TRUE(ParseRecord(text, back));
    EXPECT_EQ(back.owner, record.owner);
    EXPECT_EQ(back.folder, record.folder);
    EXPECT_EQ(back.name, record.name);
    EXPECT_EQ(back.length, record.length);
    EXPECT_EQ(back.created, record.created);
    EXPECT_TRUE(back.partial);
    EXPECT_FALSE(back.complete);
    EXPECT_TRUE(back.replace);
    EXPECT_EQ(back.metadata, record.metadata);
    // Every cut of the text short of its end is not a record (a record always ends a line).
    for (size_t cut = 0; cut + 1 < text.size(); ++cut) {
        // A cut that ends on a line break leaves only whole lines, which may form a valid shorter
        // record, so it is not tested.
        if (text[cut] == '\n')
            continue;
        EXPECT_FALSE(ParseRecord(text.substr(0, cut + 1), back)) << cut;
    }
    // In turn: a length that is no number, a negative length, a flag other than 0 or 1, no owner,
    // and a line without "=".
    for (const char* broken : {"owner=a\nlength=x\ncomplete=0\n", "owner=a\nlength=-2\ncomplete=0\n",
                               "owner=a\nlength=1\ncomplete=2\n", "length=1\ncomplete=0\n", "owner\n"})
        EXPECT_FALSE(ParseRecord(broken, back)) << broken;
}

TEST(PartialUploadNames, IdsAndTheStagingName) {
    EXPECT_TRUE(IsUploadId("0123456789abcdef0123456789abcdef"));
    // Empty, 31 characters, an upper-case digit, 33 characters, and a path of exactly 32
    // characters that only the character check can refuse.
    for (const char* id : {"", "0123456789abcdef0123456789abcde", "0123456789abcdef0123456789abcdeF",
                           "0123456789abcdef0123456789abcdef0", "../3456789abcdef0123456789abcdef"})
        EXPECT_FALSE(IsUploadId(id)) << id;
    EXPECT_TRUE(IsStagingName(".marlox-partial"));
    EXPECT_FALSE(IsStagingName(".marlox-upload-0123456789abcdef"));
}

TEST_F(PartialUploadsTest, ThePartsLengthIsTheOffsetAndCompletionIsOneRename) {
    UploadRecord record;
    record.name = "new.txt";
    const std::string id = Upload("hello", record);
    FileDescriptor part;
    int64_t offset = -1;
    ASSERT_EQ(staging_.OpenPart(id, part, offset), 0);
    // The five bytes were written straight to the part, so the offset comes from the file itself.
    EXPECT_EQ(offset, 5);
    struct stat before;
    ASSERT_EQ(::stat(dir_.File(Staged(id + ".part")).c_str(), &before), 0);
    ASSERT_EQ(staging_.Complete(id, mapping_, "new.txt", false), 0);
    struct stat after;
    ASSERT_EQ(::stat(dir_.File("share/new.txt").c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);  // renamed, not copied
    EXPECT_EQ(dir_.Read("share/new.txt"), "hello");
    UploadRecord done;
    // The record outlives the part, so a finished upload can still be looked up by its id.
    ASSERT_EQ(staging_.ReadRecord(id, done), 0);
    EXPECT_TRUE(done.complete);
    EXPECT_FALSE(std::filesystem::exists(dir_.File(Staged(id + ".part"))));
}

TEST_F(PartialUploadsTest, ANameTakenIsReplacedOnlyWhenAskedAndKeepsItsPlainPermissionBits) {
    const std::string id = Upload("fresh");
    // A refused completion must leave the upload usable: the same id is completed again below.
    EXPECT_EQ(staging_.Complete(id, mapping_, "old.txt", false), EEXIST);
    EXPECT_EQ(dir_.Read("share/old.txt"), "old");
    ASSERT_EQ(staging_.Complete(id, mapping_, "old.txt", true), 0);
    EXPECT_EQ(dir_.Read("share/old.txt"), "fresh");
    struct stat st;
    ASSERT_EQ(::stat(dir_.File("share/old.txt").c_str(), &st), 0);
    // The mask 07777 includes the special bits, so a surviving set-user-ID bit would show as
    // 04751.
    EXPECT_EQ(st.st_mode & 07777, 0751U);
}

TEST_F(PartialUploadsTest, ConcatenationJoinsThePartsInOrder) {
    const std::string first = Upload("abc");
    const std::string second = Upload("defg");
    const std::string joined = Upload("");
    // Listing one part twice shows that sources are read and not consumed: defg, abc, defg.
    ASSERT_EQ(staging_.Concatenate(joined, {second, first, second}), 0);
    EXPECT_EQ(dir_.Read(Staged(joined + ".part")), "defgabcdefg");
    // The second id is well formed but names no upload.
    EXPECT_NE(staging_.Concatenate(joined, {first, "0123456789abcdef0123456789abcdef"}), 0);
}

TEST_F(PartialUploadsTest, ExpiryRemovesIdleUploadsAndLeftoversOnly) {
    const std::string idle = Upload("idle");
    const std::string busy = Upload("busy");
    const std::string done = Upload("done");
    ASSERT_EQ(staging_.Complete(done, mapping_, "done.txt", false), 0);
    const std::string orphan = Upload("orphan");
    ASSERT_EQ(::unlink(dir_.File(Staged(orphan + ".info")).c_str()), 0);
    dir_.Write(Staged("notes.txt"), "not ours");
    // Only the part is aged while its record stays fresh, so idleness follows the last write to
    // the part.
    Age(Staged(idle + ".part"), 100);
    Age(Staged(done + ".info"), 100);
    Age(Staged(orphan + ".part"), 100);
    Age(Staged("notes.txt"), 100);
    // The three are idle, done and orphan, each 100 seconds old against a limit of 50; busy is too
    // young, and notes.txt is no upload file.
    EXPECT_EQ(staging_.Expire(now_, 50), 3);
    UploadRecord record;
    EXPECT_EQ(staging_.ReadRecord(idle, record), ENOENT);
    EXPECT_EQ(staging_.ReadRecord(done, record), ENOENT);
    EXPECT_EQ(staging_.ReadRecord(busy, record), 0);
    EXPECT_FALSE(std::filesystem::exists(dir_.File(Staged(orphan + ".part"))));
    EXPECT_TRUE(std::filesystem::exists(dir_.File(Staged("notes.txt"))));
    EXPECT_EQ(dir_.Read("share/done.txt"), "done");
}

TEST_F(PartialUploadsTest, ALinkAtTheStagingNameIsNotFollowed) {
    test::TempDir other;
    other.Write("elsewhere/x", "x");
    dir_.Write("share/sub2/.keep", "");
    // The link leads to an existing folder, so opening would succeed if it were followed.
    ASSERT_EQ(::symlink(other.File("elsewhere").c_str(), dir_.File("share/sub2/.marlox-partial").c_str()), 0);
    CBeneathFolder inner;
    ASSERT_EQ(inner.Open(dir_.File("share/sub2")), 0);
    CUploadStaging staging;
    EXPECT_NE(staging.Open(inner, true), 0);
}

}  // namespace
}  // namespace marlox::fs
