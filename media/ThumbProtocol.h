#pragma once
// The messages between the server and marlox-thumbnailer, its helper that decodes images and
// videos. They travel over a SOCK_SEQPACKET socketpair (base/CHelperProcess.h), one message per
// datagram: the server sends a ThumbRequest with the open file to read attached (SCM_RIGHTS;
// the helper never gets a path), the helper answers a ThumbReply, then the encoded picture in
// datagrams of at most kThumbChunk bytes (a datagram must fit the socket's send buffer). Both ends are built from this
// header together, so the layout is the host's own; kThumbMagic tells a stray or cut message.

#include <cstdint>

namespace marlox {

constexpr uint32_t kThumbMagic = 0x4D585448;  // "MXTH"
// The largest picture a reply may carry; the helper refuses to encode a larger one.
constexpr uint32_t kThumbMaxOutput = 4u << 20;
constexpr uint32_t kThumbChunk = 64u << 10;
// Thumbnails fit this box; previews (the viewer's first picture) the larger one.
constexpr uint32_t kThumbBox = 256;
constexpr uint32_t kPreviewBox = 1600;

enum ThumbSource : uint32_t {
    THUMB_SOURCE_IMAGE = 0,  // a picture or a document (first page), decoded by libvips
    THUMB_SOURCE_VIDEO = 1,  // a video: a key frame near 10 % of its length
};

enum ThumbFormat : uint32_t { THUMB_FORMAT_WEBP = 0, THUMB_FORMAT_JPEG = 1 };

enum ThumbRequestFlags : uint32_t {
    THUMB_FLAG_NONE = 0,
    // Test builds only (the helper started with --test-requests): the helper tries to open a
    // file by its name before the job, which its system call filter answers by ending it.
    THUMB_FLAG_TEST_OPEN = 1,
    // Test builds only: the helper spins for ever, as a decoder caught in a loop would.
    THUMB_FLAG_TEST_SPIN = 2,
};

struct ThumbRequest {
    uint32_t magic = kThumbMagic;
    uint32_t source = THUMB_SOURCE_IMAGE;
    uint32_t box = kThumbBox;
    uint32_t format = THUMB_FORMAT_WEBP;
    uint32_t flags = THUMB_FLAG_NONE;
};

enum ThumbStatus : uint32_t {
    THUMB_OK = 0,
    THUMB_UNSUPPORTED = 1,  // not a kind the helper decodes (the bytes say so)
    THUMB_UNDECODABLE = 2,  // of a supported kind, but broken, too large or refused
};

struct ThumbReply {
    uint32_t magic = kThumbMagic;
    uint32_t status = THUMB_UNDECODABLE;
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t length = 0;  // bytes of the picture, in the datagrams after this one
};

}  // namespace marlox
