#pragma once
// The decoders of marlox-thumbnailer: libvips for pictures and documents, FFmpeg's libraries
// for a video's poster frame. Both read an open descriptor the server passed (never a path)
// and give an encoded picture that fits a square box, oriented as its EXIF tag says, in sRGB,
// without any metadata (thumbnailer/Metadata.h).
//
// What libvips may load is fixed here: the loaders of JPEG, PNG, WebP, GIF, TIFF, HEIF/AVIF and
// PDF (first page); every other loader of the library (ImageMagick's among them) is blocked.
// A picture larger than kMaxPixels is refused from its header alone, before any pixel is
// decoded (a few kilobytes of PNG can announce 30 000 x 30 000 pixels).
//
// Threads: the helper serves one job at a time; libvips runs its own worker threads inside.

#include <cstdint>
#include <string>

#include "media/ThumbProtocol.h"

namespace marlox::thumb {

constexpr uint64_t kMaxPixels = 200'000'000;

struct Picture {
    ThumbStatus status = THUMB_UNDECODABLE;
    std::string bytes;  // WebP or JPEG
    uint32_t width = 0;
    uint32_t height = 0;
};

// Starts libvips (its modules are loaded now, before the sandbox) and FFmpeg's logging; false
// when libvips cannot start.
bool InitDecoders(const char* argv0);

// A picture or a document's first page.
Picture MakeImageThumbnail(int fd, uint32_t box, ThumbFormat format);
// A video: a key frame near 10 % of its length (its first frame when the length is unknown).
Picture MakeVideoPoster(int fd, uint32_t box, ThumbFormat format);

}  // namespace marlox::thumb
