// The QR codes of the pages: the text a request names, and the drawing's frame. That the image
// decodes to its text is checked by a real reader (zbarimg) in tests/integration/test_qr.py.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <regex>
#include <set>
#include <string>
#include <utility>

#include "web/pages/QrCode.h"

namespace marlox {
namespace {

TEST(QrCode, TextRunsToTheEndOfTheQuery) {
    const std::pair<const char*, const char*> cases[] = {
        {"action=qr&text=https://h:3334/s/abc", "https://h:3334/s/abc"},
        {"text=a&b=c", "a&b=c"},              // the decoded query keeps "&" and "=" of the text
        {"action=qr&context=x&text=y", "y"},  // a key that only ends with "text" is another key
        {"action=qr&context=x", ""},
        {"action=qr", ""},
        {"text=", ""},
    };
    for (const auto& [query, text] : cases)
        EXPECT_EQ(QrTextOf(query), text) << query;
}

// The dark modules of an SVG as (x, y), from its path of row runs "MX,YhNv1h-Nz".
std::set<std::pair<int, int>> DarkModules(const std::string& svg, int& side) {
    std::smatch box;
    EXPECT_TRUE(std::regex_search(svg, box, std::regex("viewBox=\"0 0 (\\d+) (\\d+)\"")));
    side = std::stoi(box[1]);
    EXPECT_EQ(box[1], box[2]);
    std::set<std::pair<int, int>> dark;
    const std::regex run("M(\\d+),(\\d+)h(\\d+)v1h-(\\d+)z");
    for (auto it = std::sregex_iterator(svg.begin(), svg.end(), run); it != std::sregex_iterator(); ++it) {
        EXPECT_EQ((*it)[3], (*it)[4]);
        for (int i = 0; i < std::stoi((*it)[3]); ++i)
            dark.insert({std::stoi((*it)[1]) + i, std::stoi((*it)[2])});
    }
    return dark;
}

TEST(QrCode, FinderPatternsInsideTheQuietZone) {
    for (const std::string& text :
         {std::string("https://192.168.1.20:3334/s/q3Jd9-kLmN0pQrStUvWxYz"), std::string(300, 'x')}) {
        const std::string svg = QrCodeSvg(text);
        ASSERT_FALSE(svg.empty());
        int side = 0;
        const auto dark = DarkModules(svg, side);
        const int width = side - 8;
        // Versions 1 to 40: 21 to 177 modules, by steps of 4.
        ASSERT_GE(width, 21);
        ASSERT_EQ((width - 21) % 4, 0);
        for (const auto& [x, y] : dark) {
            EXPECT_TRUE(x >= 4 && y >= 4 && x < side - 4 && y < side - 4) << x << "," << y;
        }
        // The three finder patterns: a dark 7x7 ring, a light ring, a dark 3x3 core.
        for (const auto& [cornerX, cornerY] : {std::pair{4, 4}, std::pair{side - 11, 4}, std::pair{4, side - 11}}) {
            for (int y = 0; y < 7; ++y) {
                for (int x = 0; x < 7; ++x) {
                    const int ring = std::max(std::abs(x - 3), std::abs(y - 3));
                    EXPECT_EQ(dark.count({cornerX + x, cornerY + y}) == 1, ring != 2)
                        << text.size() << " at " << cornerX + x << "," << cornerY + y;
                }
            }
        }
    }
    // A longer text needs a larger version.
    int small = 0;
    int large = 0;
    DarkModules(QrCodeSvg("a"), small);
    DarkModules(QrCodeSvg(std::string(kMaxQrText, 'a')), large);
    EXPECT_LT(small, large);
}

TEST(QrCode, NothingForAnEmptyOrTooLongText) {
    EXPECT_EQ(QrCodeSvg(""), "");
    EXPECT_EQ(QrCodeSvg(std::string(kMaxQrText + 1, 'a')), "");
    EXPECT_NE(QrCodeSvg(std::string(kMaxQrText, 'a')), "");
}

}  // namespace
}  // namespace marlox
