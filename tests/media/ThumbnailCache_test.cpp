// The thumbnails' disk cache: names, a write read back, the bound (least recently used first),
// and what a new start finds in the folder.
#include "media/ThumbnailCache.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace marlox {
namespace {

namespace stdfs = std::filesystem;

class ThumbnailCacheTest : public ::testing::Test {
protected:
    void SetUp() override {
        folder_ = stdfs::temp_directory_path() /
                  ("marlox-thumbcache-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
        stdfs::remove_all(folder_);
    }
    void TearDown() override { stdfs::remove_all(folder_); }

    static ThumbKey Key(uint64_t inode, uint32_t box = 256) { return ThumbKey{1, inode, 100, 5, box, 0}; }
    size_t FilesInFolder() const {
        size_t count = 0;
        for ([[maybe_unused]] const auto& entry : stdfs::directory_iterator(folder_))
            ++count;
        return count;
    }

    stdfs::path folder_;
};

TEST(ThumbKeyName, SaysEveryPartOfTheKeyInFixedWidthHexadecimal) {
    const ThumbKey key{0x801, 0xabc, 1234, 1700000000123456789, 1600, 1};
    EXPECT_EQ(key.Name(), "0000000000000801-0000000000000abc-00000000000004d2-17979cfe3d85cd15-1600-j");
    ThumbKey other = key;
    other.modifiedNs += 1;  // a changed file: another name
    EXPECT_NE(other.Name(), key.Name());
    other = key;
    other.format = 0;
    EXPECT_EQ(other.Name().back(), 'w');
}

TEST_F(ThumbnailCacheTest, WritesReadBackAndUnknownKeysMiss) {
    ThumbnailCache cache(folder_.string(), 1 << 20);
    ASSERT_TRUE(cache.Open());
    std::string bytes;
    EXPECT_FALSE(cache.Read(Key(1), bytes));
    ASSERT_TRUE(cache.Write(Key(1), std::string(300, 'a')));
    EXPECT_TRUE(cache.Has(Key(1)));
    EXPECT_FALSE(cache.Has(Key(1, 1600)));
    ASSERT_TRUE(cache.Read(Key(1), bytes));
    EXPECT_EQ(bytes, std::string(300, 'a'));
    // Replaced by a write of the same key: counted once.
    ASSERT_TRUE(cache.Write(Key(1), "bb"));
    ASSERT_TRUE(cache.Read(Key(1), bytes));
    EXPECT_EQ(bytes, "bb");
    EXPECT_EQ(cache.Bytes(), 2u);
    EXPECT_EQ(cache.Count(), 1u);
    EXPECT_EQ(FilesInFolder(), 1u);
}

TEST_F(ThumbnailCacheTest, StaysWithinItsLimitDroppingTheLeastRecentlyUsed) {
    ThumbnailCache cache(folder_.string(), 1000);
    ASSERT_TRUE(cache.Open());
    for (uint64_t i = 1; i <= 3; ++i)
        ASSERT_TRUE(cache.Write(Key(i), std::string(300, 'x')));
    std::string bytes;
    ASSERT_TRUE(cache.Read(Key(1), bytes));  // 1 is now the most recent; 2 the oldest
    ASSERT_TRUE(cache.Write(Key(4), std::string(300, 'y')));
    EXPECT_FALSE(cache.Has(Key(2)));
    EXPECT_FALSE(cache.Read(Key(2), bytes));
    for (uint64_t kept : {1, 3, 4})
        EXPECT_TRUE(cache.Has(Key(kept))) << kept;
    EXPECT_EQ(cache.Bytes(), 900u);
    EXPECT_EQ(FilesInFolder(), 3u);
    // A thumbnail larger than the whole limit is not kept, nor does it keep the others.
    ASSERT_TRUE(cache.Write(Key(5), std::string(1200, 'z')));
    EXPECT_EQ(cache.Bytes(), 0u);
    EXPECT_EQ(FilesInFolder(), 0u);
}

TEST_F(ThumbnailCacheTest, ANewStartFindsTheFilesInTheirOrderOfUseAndRemovesTemporaries) {
    {
        ThumbnailCache cache(folder_.string(), 1 << 20);
        ASSERT_TRUE(cache.Open());
        for (uint64_t i = 1; i <= 3; ++i)
            ASSERT_TRUE(cache.Write(Key(i), std::string(100, 'x')));
        // The order of use is in the files' times: 2 the oldest, then 3, then 1.
        const auto now = stdfs::file_time_type::clock::now();
        stdfs::last_write_time(folder_ / Key(2).Name(), now - std::chrono::hours(3));
        stdfs::last_write_time(folder_ / Key(3).Name(), now - std::chrono::hours(2));
        stdfs::last_write_time(folder_ / Key(1).Name(), now - std::chrono::hours(1));
    }
    std::ofstream(folder_ / (Key(9).Name() + ".7.part")) << "half";
    ThumbnailCache cache(folder_.string(), 250);
    ASSERT_TRUE(cache.Open());
    EXPECT_FALSE(stdfs::exists(folder_ / (Key(9).Name() + ".7.part")));
    // Room for two: the oldest went at once.
    EXPECT_FALSE(cache.Has(Key(2)));
    EXPECT_TRUE(cache.Has(Key(3)));
    EXPECT_TRUE(cache.Has(Key(1)));
    ASSERT_TRUE(cache.Write(Key(4), std::string(100, 'y')));
    EXPECT_FALSE(cache.Has(Key(3)));
    EXPECT_TRUE(cache.Has(Key(1)));
    EXPECT_EQ(FilesInFolder(), 2u);
}

TEST_F(ThumbnailCacheTest, AFolderThatCannotBeMadeIsRefused) {
    stdfs::create_directories(folder_);
    std::ofstream(folder_ / "file") << "x";
    ThumbnailCache cache((folder_ / "file" / "thumbnails").string(), 1 << 20);
    EXPECT_FALSE(cache.Open());
}

}  // namespace
}  // namespace marlox
