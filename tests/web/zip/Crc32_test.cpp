// The folded CRC-32 against zlib's table code: every length around the folding steps, every
// alignment, chained calls split at every byte, the patterns that catch a wrong constant or a
// wrong register seed (zeros, ones, a single bit), and large random blocks.

#include "web/zip/Crc32.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

namespace marlox {
namespace {

std::vector<unsigned char> RandomBytes(size_t size, uint32_t seed) {
    std::mt19937 random(seed);
    std::vector<unsigned char> bytes(size);
    for (auto& byte : bytes)
        byte = static_cast<unsigned char>(random());
    return bytes;
}

TEST(Crc32Test, KnownValues) {
    // The check value of CRC-32 (ISO-HDLC), and a block long enough to be folded.
    EXPECT_EQ(Crc32(0, "123456789", 9), 0xCBF43926u);
    const std::vector<unsigned char> zeros(4096, 0);
    EXPECT_EQ(Crc32(0, zeros.data(), zeros.size()), Crc32Portable(0, zeros.data(), zeros.size()));
    EXPECT_EQ(Crc32(0, nullptr, 0), 0u);
}

TEST(Crc32Test, EqualsZlibForEveryLengthAlignmentAndSeed) {
    const std::vector<unsigned char> bytes = RandomBytes(1200, 1);
    for (const uint32_t seed : {0u, 1u, 0xFFFFFFFFu, 0x12345678u}) {
        for (size_t offset = 0; offset < 16; ++offset) {
            for (size_t size = 0; offset + size <= 1100; ++size) {
                const unsigned char* data = bytes.data() + offset;
                ASSERT_EQ(Crc32(seed, data, size), Crc32Portable(seed, data, size))
                    << "seed " << seed << ", offset " << offset << ", size " << size;
            }
        }
    }
}

TEST(Crc32Test, ChainedCallsEqualOneCall) {
    const std::vector<unsigned char> bytes = RandomBytes(700, 2);
    const uint32_t whole = Crc32Portable(0, bytes.data(), bytes.size());
    for (size_t split = 0; split <= bytes.size(); ++split) {
        const uint32_t first = Crc32(0, bytes.data(), split);
        ASSERT_EQ(Crc32(first, bytes.data() + split, bytes.size() - split), whole) << "split " << split;
    }
}

TEST(Crc32Test, PatternsThatExposeEachFoldingStep) {
    // A single set bit at every position of a 256-byte block: each position's contribution passes
    // through a different number of folds by 64 and by 16 bytes, and through the tail.
    for (size_t bit = 0; bit < size_t{256} * 8; ++bit) {
        std::vector<unsigned char> block(256, 0);
        block[bit / 8] = static_cast<unsigned char>(1u << (bit % 8));
        ASSERT_EQ(Crc32(0, block.data(), block.size()), Crc32Portable(0, block.data(), block.size())) << "bit " << bit;
    }
    for (const unsigned char fill : {0x00, 0xFF, 0x80, 0x01}) {
        const std::vector<unsigned char> block(100000, fill);
        EXPECT_EQ(Crc32(0, block.data(), block.size()), Crc32Portable(0, block.data(), block.size()))
            << "fill " << int(fill);
    }
}

TEST(Crc32Test, LargeRandomBlocks) {
    for (const size_t size : {size_t{65536}, size_t{65536 + 17}, size_t{1} << 20, (size_t{3} << 20) + 63}) {
        const std::vector<unsigned char> bytes = RandomBytes(size, static_cast<uint32_t>(size));
        EXPECT_EQ(Crc32(0x5A5A5A5Au, bytes.data(), size), Crc32Portable(0x5A5A5A5Au, bytes.data(), size))
            << "size " << size;
    }
}

}  // namespace
}  // namespace marlox
