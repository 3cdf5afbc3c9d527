#include "net/AddressCounts.h"

#include <gtest/gtest.h>

#include <map>
#include <random>

namespace marlox {
namespace {

TEST(AddressCounts, CountsAddsAndRemovesPerAddress) {
    AddressCounts counts(4);
    EXPECT_EQ(counts.Count(7), 0u);
    EXPECT_TRUE(counts.Add(7));
    EXPECT_TRUE(counts.Add(7));
    EXPECT_TRUE(counts.Add(9));
    EXPECT_EQ(counts.Count(7), 2u);
    EXPECT_EQ(counts.Count(9), 1u);
    EXPECT_EQ(counts.Addresses(), 2u);
    counts.Remove(7);
    EXPECT_EQ(counts.Count(7), 1u);
    counts.Remove(7);
    EXPECT_EQ(counts.Count(7), 0u);
    EXPECT_EQ(counts.Addresses(), 1u);
    counts.Remove(7);  // not counted: nothing changes
    EXPECT_EQ(counts.Count(9), 1u);
    EXPECT_EQ(counts.Addresses(), 1u);
}

// The table holds at most half its size in addresses (16 entries for 8 here); more connections
// of a counted address always fit.
TEST(AddressCounts, RefusesANewAddressWhenHalfFull) {
    AddressCounts counts(8);
    for (uint32_t a = 1; a <= 8; ++a)
        ASSERT_TRUE(counts.Add(a)) << a;
    EXPECT_FALSE(counts.Add(100));
    EXPECT_EQ(counts.Count(100), 0u);
    EXPECT_TRUE(counts.Add(3));
    EXPECT_EQ(counts.Count(3), 2u);
    counts.Remove(5);
    EXPECT_TRUE(counts.Add(100));
}

// Random additions and removals over few addresses in a small table (long probe runs, removals
// that must shift entries back) agree with a plain map at every step.
TEST(AddressCounts, AgreesWithAMapUnderRandomChurn) {
    for (uint32_t seed = 1; seed <= 20; ++seed) {
        AddressCounts counts(8);
        std::map<uint32_t, uint32_t> reference;
        std::mt19937 random(seed);
        for (int step = 0; step < 5000; ++step) {
            const uint32_t address = random() % 12 + 0x7f000001u;
            if (random() % 2) {
                const bool fits = reference.count(address) != 0 || reference.size() < 8;
                ASSERT_EQ(counts.Add(address), fits) << seed << " " << step;
                if (fits)
                    ++reference[address];
            } else {
                counts.Remove(address);
                auto found = reference.find(address);
                if (found != reference.end() && --found->second == 0)
                    reference.erase(found);
            }
            for (uint32_t a = 0x7f000001u; a < 0x7f000001u + 12; ++a) {
                auto found = reference.find(a);
                ASSERT_EQ(counts.Count(a), found == reference.end() ? 0u : found->second) << seed << " " << step;
            }
            ASSERT_EQ(counts.Addresses(), reference.size());
        }
    }
}

}  // namespace
}  // namespace marlox
