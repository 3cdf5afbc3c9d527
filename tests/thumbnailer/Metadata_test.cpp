// The cleaning of the helper's output: WebP chunks and JPEG segments that carry metadata go,
// everything else stays byte for byte; malformed input gives nothing.
#include "thumbnailer/Metadata.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace marlox::thumb {
namespace {

std::string Le32(uint32_t value) {
    std::string out(4, '\0');
    for (int i = 0; i < 4; ++i)
        out[i] = static_cast<char>((value >> (8 * i)) & 0xFF);
    return out;
}

std::string Chunk(std::string_view fourcc, std::string_view body) {
    std::string out = std::string(fourcc) + Le32(static_cast<uint32_t>(body.size())) + std::string(body);
    if (body.size() % 2 != 0)
        out += '\0';
    return out;
}

std::string Riff(const std::vector<std::string>& chunks) {
    std::string body = "WEBP";
    for (const std::string& chunk : chunks)
        body += chunk;
    return "RIFF" + Le32(static_cast<uint32_t>(body.size())) + body;
}

// VP8X: flags (ICC 0x20, alpha 0x10, EXIF 0x08, XMP 0x04), 3 reserved bytes, canvas size.
std::string Vp8x(unsigned char flags) {
    return Chunk("VP8X", std::string(1, static_cast<char>(flags)) + std::string(9, '\1'));
}

TEST(StripWebpMetadata, RemovesExifXmpAndIccAndTheirFlags) {
    const std::string image = Chunk("VP8 ", "pixels!");  // odd length: padded
    const std::string alpha = Chunk("ALPH", "aa");
    const std::string input = Riff({Vp8x(0x20 | 0x10 | 0x08 | 0x04), Chunk("ICCP", "profile"), alpha, image,
                                    Chunk("EXIF", "Exif\0\0GPS data"), Chunk("XMP ", "<x:xmpmeta/>")});
    EXPECT_EQ(StripWebpMetadata(input), Riff({Vp8x(0x10), alpha, image}));
    // A file without metadata comes out unchanged.
    const std::string plain = Riff({image});
    EXPECT_EQ(StripWebpMetadata(plain), plain);
}

TEST(StripWebpMetadata, MalformedFilesGiveNothing) {
    const std::string good = Riff({Chunk("VP8 ", "pixels")});
    std::string wrongSize = good;
    wrongSize[4] = static_cast<char>(wrongSize[4] + 2);
    std::string longChunk = good;
    longChunk[16] = 100;  // the VP8 chunk claims more bytes than there are
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"empty", ""},
        {"not RIFF", "RIFX" + good.substr(4)},
        {"not WebP", good.substr(0, 8) + "WAVE" + good.substr(12)},
        {"RIFF size disagrees", wrongSize},
        {"chunk past the end", longChunk},
        {"cut in a chunk header", Riff({"VP8 "})},
    };
    for (const auto& [name, input] : cases)
        EXPECT_EQ(StripWebpMetadata(input), "") << name;
}

std::string Segment(unsigned char marker, std::string_view body) {
    const size_t length = body.size() + 2;
    return std::string{'\xFF', static_cast<char>(marker), static_cast<char>(length >> 8),
                       static_cast<char>(length & 0xFF)} +
           std::string(body);
}

TEST(StripJpegMetadata, RemovesApplicationSegmentsButJfifAndComments) {
    const std::string soi = "\xFF\xD8";
    const std::string jfif = Segment(0xE0, std::string("JFIF\0\1\1\0\0\1\0\1\0\0", 14));
    const std::string tables = Segment(0xDB, std::string(65, '\2'));
    const std::string frame = Segment(0xC0, std::string(15, '\3'));
    const std::string scan = Segment(0xDA, std::string(10, '\4'));
    // After the scan: entropy-coded data, even bytes that look like segments, and the end.
    const std::string data = std::string("\x12\x34\xFF\x00\xFF\xE1\x00\x04zz", 10) + "\xFF\xD9";
    const std::string input = soi + jfif + Segment(0xE1, std::string("Exif\0\0GPS", 9)) +
                              Segment(0xE1, "http://ns.adobe.com/xap/1.0/") + Segment(0xE2, "ICC_PROFILE") +
                              Segment(0xED, "Photoshop 3.0") + Segment(0xFE, "a comment") + tables + frame + scan +
                              data;
    EXPECT_EQ(StripJpegMetadata(input), soi + jfif + tables + frame + scan + data);
}

TEST(StripJpegMetadata, MalformedFilesGiveNothing) {
    const std::string soi = "\xFF\xD8";
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"empty", ""},
        {"no start of image", "\xFF\xD9" + Segment(0xDA, "x")},
        {"no scan", soi + Segment(0xDB, "tables")},
        {"a length past the end", soi + std::string("\xFF\xDB\x10\x00", 4) + "short"},
        {"a length below 2", soi + std::string("\xFF\xDB\x00\x01", 4) + Segment(0xDA, "x")},
        {"garbage between segments", soi + "xx" + Segment(0xDA, "x")},
    };
    for (const auto& [name, input] : cases)
        EXPECT_EQ(StripJpegMetadata(input), "") << name;
}

}  // namespace
}  // namespace marlox::thumb
