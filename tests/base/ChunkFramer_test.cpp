/*
 * Runs a list of chunks through one framer and compares the bytes that would go on the wire with
 * HTTP chunked coding. The framer carries state: the line break that ends a chunk's data is sent
 * with the next prefix or with the terminator.
 */
#include "base/ChunkFramer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace marlox {
namespace {

std::string Frame(const std::vector<std::string>& chunks) {
    ChunkFramer framer;
    std::string out;
    for (const std::string& chunk : chunks) {
        char prefix[ChunkFramer::kMaxPrefix];
        size_t n = framer.ChunkPrefix(chunk.size(), prefix);
        out.append(prefix, n);
        if (n != 0)
            out += chunk;
    }
    out += framer.Terminator();
    return out;
}

TEST(ChunkFramer, Streams) {
    EXPECT_EQ(Frame({}), "0\r\n\r\n");
    EXPECT_EQ(Frame({"abc"}), "3\r\nabc\r\n0\r\n\r\n");
    EXPECT_EQ(Frame({std::string(26, 'x'), "yz"}), "1a\r\n" + std::string(26, 'x') + "\r\n2\r\nyz\r\n0\r\n\r\n");
    EXPECT_EQ(Frame({"", "abc", ""}), "3\r\nabc\r\n0\r\n\r\n");  // empty chunks send nothing
}

TEST(ChunkFramer, LargestSize) {
    ChunkFramer framer;
    char prefix[ChunkFramer::kMaxPrefix];
    framer.ChunkPrefix(1, prefix);
    // The earlier call makes this the longest prefix: 2 bytes closing the previous chunk, 16 hex
    // digits and 2 bytes of line end, 20 in all.
    size_t n = framer.ChunkPrefix(UINT64_MAX, prefix);
    EXPECT_EQ(std::string(prefix, n), "\r\nffffffffffffffff\r\n");
}

}  // namespace
}  // namespace marlox
