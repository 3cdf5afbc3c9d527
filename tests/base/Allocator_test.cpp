// The allocator's fixed thresholds: the buffers of one listing, freed and made again by the next,
// reuse the pages they had instead of faulting them in again.
#include "base/Allocator.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace marlox {
namespace {

long MinorFaultsOfThisThread() {
    rusage usage{};
    ::getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_minflt;
}

// Minor faults of the last of `rounds` rounds that each build what a listing of 5 000 entries
// builds (a vector of entries of about 200 bytes, then an answer of about 1 MiB grown piece by
// piece) and free it, on a thread of its own (a heap of its own, as a worker has).
// Unused in a sanitizer build, whose own allocator the test leaves alone.
[[maybe_unused]] long FaultsOfLastListing(int rounds) {
    struct Entry {
        char bytes[200];
    };
    long faults = 0;
    std::thread([&] {
        const std::string piece(210, 'x');
        for (int i = 0; i < rounds; ++i) {
            const long before = MinorFaultsOfThisThread();
            {
                std::vector<Entry> entries(5000);
                std::string answer;
                for (const Entry& entry : entries)
                    answer.append(piece).push_back(entry.bytes[0]);
                // The answer is used, so building it cannot be left out.
                volatile char sink = answer[answer.size() / 2];
                (void)sink;
            }
            faults = MinorFaultsOfThisThread() - before;
        }
    }).join();
    return faults;
}

TEST(Allocator, TheMemoryOfOneListingServesTheNextWithoutFaultingPagesIn) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer brings its own allocator";
#else
    ConfigureAllocator();
    // Memory faulted in again costs a fault for each of its about 800 pages (a vector of 1 MiB,
    // the answer's last buffer of 2 MiB); a few may still fault for the heap's bookkeeping.
    EXPECT_LT(FaultsOfLastListing(5), 16);
#endif
}

}  // namespace
}  // namespace marlox
