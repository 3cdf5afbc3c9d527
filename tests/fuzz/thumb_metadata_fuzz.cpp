// libFuzzer target: the cleaning of the thumbnailer's output (thumbnailer/Metadata.h). Whatever
// the bytes, an accepted file comes out no longer than it went in, cleaning it again changes
// nothing, and a cleaned WebP file holds no metadata chunk.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "thumbnailer/Metadata.h"

namespace {

void Check(bool condition) {
    if (!condition)
        std::abort();
}

uint32_t Le32(std::string_view bytes, size_t at) {
    return static_cast<uint32_t>(static_cast<unsigned char>(bytes[at])) |
           static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + 1])) << 8 |
           static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + 2])) << 16 |
           static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + 3])) << 24;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    // The first byte says which format the rest is read as, so that both get whole inputs.
    const bool webp = size > 0 && (data[0] & 1) != 0;
    const std::string_view rest = size > 0 ? input.substr(1) : input;
    if (webp) {
        const std::string once = marlox::thumb::StripWebpMetadata(rest);
        if (once.empty())
            return 0;
        Check(once.size() <= rest.size());
        Check(marlox::thumb::StripWebpMetadata(once) == once);
        for (size_t at = 12; at + 8 <= once.size();) {
            const std::string_view fourcc = std::string_view(once).substr(at, 4);
            Check(fourcc != "EXIF" && fourcc != "XMP " && fourcc != "ICCP");
            const uint64_t length = Le32(once, at + 4);
            at += 8 + length + (length & 1);
        }
    } else {
        const std::string once = marlox::thumb::StripJpegMetadata(rest);
        if (once.empty())
            return 0;
        Check(once.size() <= rest.size());
        Check(marlox::thumb::StripJpegMetadata(once) == once);
    }
    return 0;
}
