#include "base/BlockPool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

namespace marlox {
namespace {

std::atomic<size_t> g_keep{0};
size_t Keep() { return g_keep.load(); }

// The point of the pool: a block freed on one thread serves the next allocation on another.
TEST(BlockPool, ABlockFreedOnOneThreadServesAnother) {
    g_keep = 8;
    BlockPool pool(1216, Keep);
    void* block = nullptr;
    std::thread([&] { block = pool.Allocate(); }).join();
    ASSERT_NE(block, nullptr);
    std::thread([&] { pool.Release(block); }).join();
    EXPECT_EQ(pool.kept(), 1u);
    void* again = nullptr;
    std::thread([&] { again = pool.Allocate(); }).join();
    EXPECT_EQ(again, block);
    EXPECT_EQ(pool.kept(), 0u);
    pool.Release(again);
}

// Blocks beyond the bound go back to the heap; the bound is asked at each release, so lowering
// it keeps what is kept and stops keeping more (the sanitizer builds see any block lost).
TEST(BlockPool, KeepsNoMoreThanItsBound) {
    g_keep = 3;
    BlockPool pool(40, Keep);
    std::vector<void*> blocks;
    for (int i = 0; i < 5; ++i)
        blocks.push_back(pool.Allocate());
    for (void* block : blocks)
        pool.Release(block);
    EXPECT_EQ(pool.kept(), 3u);
    g_keep = 1;
    pool.Release(pool.Allocate());
    EXPECT_EQ(pool.kept(), 2u);  // one taken, and not given back above the new bound
    pool.Release(nullptr);
    EXPECT_EQ(pool.kept(), 2u);
    EXPECT_EQ(BlockPool(1, Keep).block_size(), sizeof(void*));  // room for the free list's link
}

// Threads that take and give back blocks at once never get a block another thread holds: each
// writes its own mark over the whole block and finds it intact before releasing.
TEST(BlockPool, ThreadsNeverHoldTheSameBlock) {
    g_keep = 16;
    constexpr size_t kSize = 256;
    BlockPool pool(kSize, Keep);
    std::atomic<int> damaged{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            std::vector<void*> held;
            for (int round = 0; round < 2000; ++round) {
                void* block = pool.Allocate();
                std::memset(block, 'a' + t, kSize);
                held.push_back(block);
                if (held.size() == 8 || round % 3 == 0) {
                    for (void* mine : held) {
                        const auto* bytes = static_cast<const unsigned char*>(mine);
                        for (size_t i = 0; i < kSize; ++i)
                            if (bytes[i] != 'a' + t) {
                                ++damaged;
                                break;
                            }
                        pool.Release(mine);
                    }
                    held.clear();
                }
            }
            for (void* mine : held)
                pool.Release(mine);
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(damaged.load(), 0);
    EXPECT_LE(pool.kept(), 16u);
    EXPECT_GT(pool.kept(), 0u);
}

}  // namespace
}  // namespace marlox
