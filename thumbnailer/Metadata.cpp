/*
 * Copies an encoded WebP or JPEG file piece by piece into a new string, leaving out the pieces
 * that hold metadata, without decoding pixels. Both walks step by the length each piece declares
 * and check it against the bytes that remain before using it. The first inconsistency gives an
 * empty string, never a partial file.
 */
#include "thumbnailer/Metadata.h"

namespace marlox::thumb {

namespace {

// The caller must have checked that four bytes exist at this offset. Going through unsigned char
// keeps bytes of 0x80 and above from sign-extending.
uint32_t Le32(std::string_view bytes, size_t at) {
    return static_cast<uint32_t>(static_cast<unsigned char>(bytes[at])) |
           static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + 1])) << 8 |
           static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + 2])) << 16 |
           static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + 3])) << 24;
}

void PutLe32(std::string& bytes, size_t at, uint32_t value) {
    for (int i = 0; i < 4; ++i)
        bytes[at + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

// VP8X flags: ICC profile, EXIF, XMP.
constexpr unsigned char kVp8xMetadataFlags = 0x20 | 0x08 | 0x04;

}  // namespace

std::string StripWebpMetadata(std::string_view bytes) {
    constexpr size_t kHeader = 12;  // "RIFF", size, "WEBP"
    if (bytes.size() < kHeader || bytes.substr(0, 4) != "RIFF" || bytes.substr(8, 4) != "WEBP")
        return {};
    // The RIFF size leaves out its own 8-byte preamble, so trailing bytes are refused too.
    if (static_cast<uint64_t>(Le32(bytes, 4)) + 8 != bytes.size())
        return {};
    std::string out(bytes.substr(0, kHeader));
    size_t at = kHeader;
    while (at < bytes.size()) {
        if (bytes.size() - at < 8)
            return {};
        const std::string_view fourcc = bytes.substr(at, 4);
        const uint64_t size = Le32(bytes, at + 4);
        // Chunks are padded to an even length.
        const uint64_t whole = 8 + size + (size & 1);
        // A size of 5 gives 8 + 5 + 1 = 14 bytes; the 64-bit sum cannot wrap even for 0xFFFFFFFF.
        if (whole > bytes.size() - at)
            return {};
        if (fourcc != "EXIF" && fourcc != "XMP " && fourcc != "ICCP") {
            const size_t start = out.size();
            out.append(bytes.substr(at, whole));
            // The flags are the first payload byte, right after the 8-byte chunk header: 0x3C
            // becomes 0x10.
            if (fourcc == "VP8X" && size >= 1)
                out[start + 8] = static_cast<char>(static_cast<unsigned char>(out[start + 8]) & ~kVp8xMetadataFlags);
        }
        at += whole;
    }
    // Dropped chunks shortened the file, so the copied RIFF size is stale.
    PutLe32(out, 4, static_cast<uint32_t>(out.size() - 8));
    return out;
}

std::string StripJpegMetadata(std::string_view bytes) {
    auto byte = [&](size_t at) { return static_cast<unsigned char>(bytes[at]); };
    if (bytes.size() < 4 || byte(0) != 0xFF || byte(1) != 0xD8)
        return {};
    std::string out(bytes.substr(0, 2));
    size_t at = 2;
    for (;;) {
        if (bytes.size() - at < 4 || byte(at) != 0xFF)
            return {};
        const unsigned char marker = byte(at + 1);
        const size_t length = static_cast<size_t>(byte(at + 2)) << 8 | byte(at + 3);
        // The length counts its own two bytes but not the marker's.
        if (length < 2 || length > bytes.size() - at - 2)
            return {};
        const bool app = marker >= 0xE1 && marker <= 0xEF;
        if (!app && marker != 0xFE)
            out.append(bytes.substr(at, 2 + length));
        at += 2 + length;
        if (marker == 0xDA) {
            // The scan and everything after it hold no metadata segment the viewer reads.
            out.append(bytes.substr(at));
            return out;
        }
    }
}

}  // namespace marlox::thumb
