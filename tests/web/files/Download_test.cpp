// Which Accept-Encoding values let a page go out as its compressed copy.
#include <gtest/gtest.h>

#include "web/files/Download.h"

namespace marlox {
namespace {

TEST(AcceptsEncoding, NamedOrStarWithAWeightAboveZero) {
    const struct {
        const char* header;
        bool gzip;
    } cases[] = {
        {"gzip, deflate, br, zstd", true},  // Chromium
        {"gzip", true},
        {"GZip", true},
        {"x-gzip", true},
        {"br", false},
        {"", false},
        {"identity", false},
        {"gzip;q=0", false},
        {"gzip; q=0.000", false},
        {"gzip;q=0.5", true},
        {"gzip;q=1.0, br", true},
        {"*", true},
        {"*;q=0", false},
        {"*, gzip;q=0", false},  // named beats "*"
        {"gzip;q=0, *", false},
        {"deflate, gzipped", false},
        {" gzip ;q=0.001 ", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(AcceptsEncoding(c.header, "gzip"), c.gzip) << c.header;
}

}  // namespace
}  // namespace marlox
