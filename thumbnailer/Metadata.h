#pragma once
// What a thumbnail must not carry: the metadata of its source. libvips' "strip" leaves the EXIF
// block (GPS position included) in WebP output of some versions, so the encoded bytes are
// cleaned here as well: a WebP file loses its EXIF, XMP and ICCP chunks (and the VP8X flags
// that announce them), a JPEG file every APPn segment but the JFIF one, and its comments.
// Plain code on bytes, no decoder: the unit tests and the fuzz target call it directly.

#include <cstdint>
#include <string>
#include <string_view>

namespace marlox::thumb {

// The WebP file without its metadata chunks; empty when bytes is not a well-formed RIFF WebP
// file (a chunk that runs past the end, a size that disagrees with the RIFF header).
std::string StripWebpMetadata(std::string_view bytes);
// The JPEG file without its metadata segments (APP1 to APP15, COM) before the first scan;
// empty when bytes is not a well-formed JPEG file up to its first scan.
std::string StripJpegMetadata(std::string_view bytes);

}  // namespace marlox::thumb
