#include "http/CFlashUpload.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <string>

#include "tests/support/TestSupport.h"

namespace marlox {
namespace {

TEST(FlashUploadTemporaries, TheHiddenNameForm) {
    // Sixteen lowercase hexadecimal digits after the prefix; the refused names include 15 digits,
    // 17 digits, uppercase and a "g".
    EXPECT_TRUE(CFlashUpload::IsTemporaryName(".marlox-upload-0123456789abcdef"));
    for (const char* other :
         {".marlox-upload-0123456789abcde", ".marlox-upload-0123456789abcdef0", ".marlox-upload-0123456789ABCDEF",
          ".marlox-upload-0123456789abcdeg", "marlox-upload-0123456789abcdef", ".marlox-upload-", "photo.jpg"})
        EXPECT_FALSE(CFlashUpload::IsTemporaryName(other)) << other;
}

// Only plain files of the temporary form older than the age go; a fresh one (an upload under
// way), other names, links and folders stay.
TEST(FlashUploadTemporaries, StaleOnesAreRemoved) {
    namespace fs = std::filesystem;
    test::TempDir dir;
    const std::string stale = ".marlox-upload-00000000000000aa";
    const std::string fresh = ".marlox-upload-00000000000000bb";
    const std::string folder = ".marlox-upload-00000000000000cc";
    const std::string link = ".marlox-upload-00000000000000dd";
    dir.Write(stale, "cut off");
    dir.Write(fresh, "in progress");
    dir.Write("photo.jpg", "user file");
    dir.Write(".marlox-upload-note", "user file");
    fs::create_directory(dir.File(folder));
    // The target is made old below, so a check that followed the link would see an old plain file.
    fs::create_symlink(dir.File("photo.jpg"), dir.File(link));
    const auto twoDaysAgo = fs::file_time_type::clock::now() - std::chrono::hours(48);
    // Ages are set after all writing, since a later write would make a file fresh again.
    for (const std::string& name : {stale, std::string("photo.jpg"), std::string(".marlox-upload-note"), folder})
        fs::last_write_time(dir.File(name), twoDaysAgo);
    const auto now = static_cast<int64_t>(std::time(nullptr));

    EXPECT_EQ(CFlashUpload::RemoveStaleTemporaries(dir.Path(), now), 1);
    EXPECT_FALSE(fs::exists(dir.File(stale)));
    for (const std::string& name : {fresh, std::string("photo.jpg"), std::string(".marlox-upload-note"), folder})
        EXPECT_TRUE(fs::exists(dir.File(name))) << name;
    // Looks at the link itself; exists() would follow it to photo.jpg.
    EXPECT_TRUE(fs::is_symlink(dir.File(link)));
    // With a shorter age the fresh one counts as stale too; a missing folder removes nothing.
    EXPECT_EQ(CFlashUpload::RemoveStaleTemporaries(dir.Path(), now + 10, 5), 1);
    EXPECT_FALSE(fs::exists(dir.File(fresh)));
    EXPECT_EQ(CFlashUpload::RemoveStaleTemporaries(dir.File("missing"), now), 0);
}

}  // namespace
}  // namespace marlox
