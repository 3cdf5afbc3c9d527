#include "base/MemoryReturn.h"

#include <gtest/gtest.h>
#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

namespace marlox {
namespace {

// Resident bytes of this process.
size_t ResidentBytes() {
    long pages = 0;
    long resident = 0;
    if (std::FILE* statm = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(statm, "%ld %ld", &pages, &resident) != 2)
            resident = 0;
        std::fclose(statm);
    }
    return static_cast<size_t>(resident) * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
}

// Many blocks below the allocator's mapping threshold come from the heap, and their pages stay
// resident when they are freed; the return gives those pages back once the free memory is more
// than the threshold.
TEST(MemoryReturn, FreedHeapMemoryAboveTheThresholdGoesBackToTheSystem) {
    constexpr size_t kBlock = 64 * 1024 - 64;  // below the default mapping threshold
    constexpr size_t kBlocks = 1024;           // 64 MiB
    {
        std::vector<std::unique_ptr<char[]>> blocks;
        for (size_t i = 0; i < kBlocks; ++i) {
            blocks.push_back(std::make_unique<char[]>(kBlock));
            std::memset(blocks.back().get(), 1, kBlock);
        }
        // The last block keeps the heap's top in place: the freed ones lie below it, where only
        // a trim can return them.
        static std::unique_ptr<char[]> top;
        top = std::make_unique<char[]>(kBlock);
    }
    const size_t freeBefore = ::mallinfo2().fordblks;
    if (freeBefore < size_t{32} << 20)
        GTEST_SKIP() << "this allocator does not keep freed blocks in its heap (a sanitizer's)";
    EXPECT_EQ(ReturnFreedMemory(freeBefore + 1), 0u);  // below the threshold: nothing done
    const size_t residentBefore = ResidentBytes();
    EXPECT_GT(ReturnFreedMemory(size_t{16} << 20), size_t{32} << 20);
    EXPECT_LT(ResidentBytes() + (size_t{32} << 20), residentBefore);
}

}  // namespace
}  // namespace marlox
