#include "thumbnailer/Decoders.h"

#include <sys/stat.h>
#include <unistd.h>
#include <vips/vips.h>
// After vips.h, which it needs.
#include <vips/vector.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>

#include "thumbnailer/Metadata.h"

namespace marlox::thumb {

namespace {

// The loaders left open (each name covers its file, buffer and source variants).
constexpr const char* kAllowedLoaders[] = {
    "VipsForeignLoadJpeg", "VipsForeignLoadPng",  "VipsForeignLoadWebp", "VipsForeignLoadNsgif",
    "VipsForeignLoadTiff", "VipsForeignLoadHeif", "VipsForeignLoadPdf",
};

// The kinds the helper decodes with libvips, told by their first bytes.
bool LooksLikeImage(std::string_view head) {
    auto starts = [&](std::string_view prefix) { return head.substr(0, prefix.size()) == prefix; };
    if (starts("\xFF\xD8\xFF") || starts("\x89PNG\r\n\x1A\n") || starts("GIF87a") || starts("GIF89a") ||
        starts(std::string_view("II*\0", 4)) || starts(std::string_view("MM\0*", 4)) || starts("%PDF-"))
        return true;
    if (head.size() >= 12 && starts("RIFF") && head.substr(8, 4) == "WEBP")
        return true;
    // ISO base media files of the HEIF family: "ftyp" then a brand of still pictures.
    if (head.size() >= 12 && head.substr(4, 4) == "ftyp") {
        const std::string_view brand = head.substr(8, 4);
        for (std::string_view still : {"heic", "heix", "heim", "heis", "mif1", "msf1", "avif", "avis"})
            if (brand == still)
                return true;
    }
    return false;
}

struct VipsUnref {
    void operator()(void* object) const {
        if (object != nullptr)
            g_object_unref(object);
    }
};
using ImagePtr = std::unique_ptr<VipsImage, VipsUnref>;
using SourcePtr = std::unique_ptr<VipsSource, VipsUnref>;

// The last libvips error, to standard error (the server's log), then cleared.
void ReportVipsError(const char* what) {
    const char* text = vips_error_buffer();
    if (text != nullptr && *text != 0) {
        std::string line(text);
        if (line.size() > 300)
            line.resize(300);
        std::replace(line.begin(), line.end(), '\n', ' ');
        std::fprintf(stderr, "marlox-thumbnailer: %s: %s\n", what, line.c_str());
    }
    vips_error_clear();
}

// sRGB (or sRGB with alpha), 8 bits per sample, no metadata; a JPEG loses its alpha on white.
ImagePtr PrepareForSaving(ImagePtr image, ThumbFormat format) {
    VipsImage* out = nullptr;
    if (vips_image_guess_interpretation(image.get()) != VIPS_INTERPRETATION_sRGB) {
        if (vips_colourspace(image.get(), &out, VIPS_INTERPRETATION_sRGB, nullptr) != 0)
            return nullptr;
        image.reset(out);
    }
    if (image->BandFmt != VIPS_FORMAT_UCHAR) {
        if (vips_cast_uchar(image.get(), &out, nullptr) != 0)
            return nullptr;
        image.reset(out);
    }
    if (format == THUMB_FORMAT_JPEG && vips_image_hasalpha(image.get())) {
        VipsArrayDouble* white = vips_array_double_newv(3, 255.0, 255.0, 255.0);
        const int failed = vips_flatten(image.get(), &out, "background", white, nullptr);
        vips_area_unref(VIPS_AREA(white));
        if (failed != 0)
            return nullptr;
        image.reset(out);
    }
    // A copy whose every metadata field is removed: EXIF (orientation already applied), XMP,
    // IPTC, the ICC profile (the pixels are sRGB now), comments.
    if (vips_copy(image.get(), &out, nullptr) != 0)
        return nullptr;
    image.reset(out);
    gchar** fields = vips_image_get_fields(image.get());
    for (gchar** field = fields; field != nullptr && *field != nullptr; ++field)
        (void)vips_image_remove(image.get(), *field);
    g_strfreev(fields);
    return image;
}

Picture Encode(ImagePtr image, ThumbFormat format) {
    Picture picture;
    image = PrepareForSaving(std::move(image), format);
    if (!image) {
        ReportVipsError("convert");
        return picture;
    }
    void* buffer = nullptr;
    size_t length = 0;
    const int failed = format == THUMB_FORMAT_JPEG
                           ? vips_jpegsave_buffer(image.get(), &buffer, &length, "Q", 82, "strip", TRUE,
                                                  "optimize_coding", TRUE, nullptr)
                           : vips_webpsave_buffer(image.get(), &buffer, &length, "Q", 80, "strip", TRUE, nullptr);
    if (failed != 0) {
        ReportVipsError("save");
        return picture;
    }
    const std::string_view saved(static_cast<const char*>(buffer), length);
    picture.bytes = format == THUMB_FORMAT_JPEG ? StripJpegMetadata(saved) : StripWebpMetadata(saved);
    g_free(buffer);
    if (picture.bytes.empty() || picture.bytes.size() > kThumbMaxOutput) {
        picture.bytes.clear();
        return picture;
    }
    picture.status = THUMB_OK;
    picture.width = static_cast<uint32_t>(image->Xsize);
    picture.height = static_cast<uint32_t>(image->Ysize);
    return picture;
}

// A one-page PDF with a line of text in a standard font: rendering it once before the sandbox
// makes poppler read its global tables and fontconfig its configuration and caches, which
// they otherwise do at the first document (by opening files).
std::string WarmUpPdf() {
    const std::string_view objects[] = {
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 60 40] /Contents 4 0 R /Resources << /Font << /F1 5 0 R >> >> >>",
        "<< /Length 29 >>\nstream\nBT /F1 12 Tf 2 2 Td (W) Tj ET\nendstream",
        "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
    };
    std::string pdf = "%PDF-1.4\n";
    std::string table;
    int number = 0;
    for (const std::string_view object : objects) {
        char line[32];
        std::snprintf(line, sizeof(line), "%010zu 00000 n \n", pdf.size());
        table += line;
        pdf += std::to_string(++number) + " 0 obj\n";
        pdf += object;
        pdf += "\nendobj\n";
    }
    const size_t xref = pdf.size();
    pdf += "xref\n0 6\n0000000000 65535 f \n" + table + "trailer\n<< /Size 6 /Root 1 0 R >>\nstartxref\n" +
           std::to_string(xref) + "\n%%EOF\n";
    return pdf;
}

// glib's warnings and errors (libvips' among them) as one line each on standard error. glib's own
// writer would first ask what standard error is connected to (getpeername), which the sandbox
// refuses.
GLogWriterOutput WriteLog(GLogLevelFlags level, const GLogField* fields, gsize count, gpointer) {
    if ((level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING)) == 0)
        return G_LOG_WRITER_HANDLED;
    for (gsize i = 0; i < count; ++i) {
        if (std::strcmp(fields[i].key, "MESSAGE") == 0 && fields[i].length < 0) {
            std::fprintf(stderr, "marlox-thumbnailer: %.300s\n", static_cast<const char*>(fields[i].value));
            break;
        }
    }
    return G_LOG_WRITER_HANDLED;
}

}  // namespace

bool InitDecoders(const char* argv0) {
    g_log_set_writer_func(&WriteLog, nullptr, nullptr);
    if (VIPS_INIT(argv0) != 0)
        return false;
    // One job at a time per helper: the pool of helpers gives the parallelism, and nothing is
    // kept between jobs (no operation cache: each file is new).
    vips_concurrency_set(1);
    // No run-time code generation (ORC would create a file to map its code from).
    vips_vector_set_enabled(FALSE);
    vips_cache_set_max(0);
    vips_block_untrusted_set(TRUE);
    vips_operation_block_set("VipsForeignLoad", TRUE);
    for (const char* loader : kAllowedLoaders)
        vips_operation_block_set(loader, FALSE);
    av_log_set_level(AV_LOG_QUIET);
    // Whatever the libraries set up on first use happens now, before the sandbox: the C
    // library's thread signals (installed at the first thread), libvips' thread pool, both
    // encoders. A picture made in memory goes through the path of a real job.
    VipsImage* made = nullptr;
    if (vips_gaussnoise(&made, 64, 48, nullptr) != 0)
        return false;
    ImagePtr noise(made);
    VipsImage* small = nullptr;
    if (vips_thumbnail_image(noise.get(), &small, 32, nullptr) != 0)
        return false;
    ImagePtr warm(small);
    for (const ThumbFormat format : {THUMB_FORMAT_WEBP, THUMB_FORMAT_JPEG}) {
        g_object_ref(warm.get());
        if (Encode(ImagePtr(warm.get()), format).status != THUMB_OK)
            return false;
    }
    const std::string pdf = WarmUpPdf();
    VipsImage* page = nullptr;
    if (vips_thumbnail_buffer(const_cast<char*>(pdf.data()), pdf.size(), &page, 32, nullptr) != 0) {
        // A server without the PDF loader still makes the other thumbnails.
        ReportVipsError("PDF warm-up");
        return true;
    }
    g_object_unref(page);
    return true;
}

Picture MakeImageThumbnail(int fd, uint32_t box, ThumbFormat format) {
    Picture picture;
    std::array<char, 16> head{};
    const ssize_t got = ::pread(fd, head.data(), head.size(), 0);
    if (got <= 0 || !LooksLikeImage(std::string_view(head.data(), static_cast<size_t>(got)))) {
        picture.status = THUMB_UNSUPPORTED;
        return picture;
    }
    SourcePtr source(vips_source_new_from_descriptor(fd));
    if (!source) {
        ReportVipsError("source");
        return picture;
    }
    // The header alone first: a picture too large is refused before a pixel is decoded.
    {
        ImagePtr header(vips_image_new_from_source(source.get(), "", "access", VIPS_ACCESS_SEQUENTIAL, nullptr));
        if (!header) {
            ReportVipsError("header");
            return picture;
        }
        const uint64_t pixels = static_cast<uint64_t>(header->Xsize) * static_cast<uint64_t>(header->Ysize);
        if (pixels == 0 || pixels > kMaxPixels) {
            std::fprintf(stderr, "marlox-thumbnailer: %d x %d pixels refused\n", header->Xsize, header->Ysize);
            return picture;
        }
    }
    if (vips_source_rewind(source.get()) != 0) {
        ReportVipsError("rewind");
        return picture;
    }
    VipsImage* out = nullptr;
    // Shrunk on load where the format allows (JPEG, WebP, HEIF, PDF), turned upright by its
    // EXIF orientation, converted to sRGB through its ICC profile when it has one; a file with
    // decoding errors fails instead of giving a grey half.
    if (vips_thumbnail_source(source.get(), &out, static_cast<int>(box), "height", static_cast<int>(box), "size",
                              VIPS_SIZE_DOWN, "export_profile", "srgb", "fail_on", VIPS_FAIL_ON_ERROR, nullptr) != 0) {
        ReportVipsError("thumbnail");
        return picture;
    }
    return Encode(ImagePtr(out), format);
}

namespace {

// FFmpeg reads the descriptor through these.
int ReadPacket(void* opaque, uint8_t* buffer, int size) {
    const int fd = *static_cast<int*>(opaque);
    const ssize_t got = ::read(fd, buffer, static_cast<size_t>(size));
    if (got < 0)
        return AVERROR(errno);
    return got == 0 ? AVERROR_EOF : static_cast<int>(got);
}

int64_t SeekPacket(void* opaque, int64_t offset, int whence) {
    const int fd = *static_cast<int*>(opaque);
    if ((whence & AVSEEK_SIZE) != 0) {
        struct stat st {};
        return ::fstat(fd, &st) == 0 ? st.st_size : AVERROR(errno);
    }
    const off_t at = ::lseek(fd, offset, whence & ~AVSEEK_FORCE);
    return at < 0 ? AVERROR(errno) : at;
}

// The containers whose files are videos of the kinds served (the demuxer FFmpeg's probe picks
// must be one of these).
bool AllowedContainer(const char* name) {
    const std::string_view found(name != nullptr ? name : "");
    for (std::string_view allowed : {"mov,mp4,m4a,3gp,3g2,mj2", "matroska,webm", "avi", "mpegts"})
        if (found == allowed)
            return true;
    return false;
}

struct VideoState {
    int fd = -1;
    AVIOContext* io = nullptr;
    AVFormatContext* format = nullptr;
    AVCodecContext* codec = nullptr;
    AVPacket* packet = nullptr;
    AVFrame* frame = nullptr;
    SwsContext* scaler = nullptr;
    ~VideoState() {
        sws_freeContext(scaler);
        av_frame_free(&frame);
        av_packet_free(&packet);
        avcodec_free_context(&codec);
        avformat_close_input(&format);
        if (io != nullptr) {
            av_freep(&io->buffer);
            avio_context_free(&io);
        }
    }
};

// At most this many packets are read looking for the frame (a broken index cannot keep the
// helper reading a whole file of garbage).
constexpr int kMaxPackets = 2000;
constexpr uint64_t kMaxFramePixels = 8192ull * 8192ull;

}  // namespace

Picture MakeVideoPoster(int fd, uint32_t box, ThumbFormat format) {
    Picture picture;
    VideoState state;
    state.fd = fd;
    constexpr int kBuffer = 64 * 1024;
    auto* buffer = static_cast<unsigned char*>(av_malloc(kBuffer));
    if (buffer == nullptr)
        return picture;
    state.io = avio_alloc_context(buffer, kBuffer, 0, &state.fd, &ReadPacket, nullptr, &SeekPacket);
    if (state.io == nullptr) {
        av_free(buffer);
        return picture;
    }
    state.format = avformat_alloc_context();
    if (state.format == nullptr)
        return picture;
    state.format->pb = state.io;
    state.format->flags |= AVFMT_FLAG_CUSTOM_IO;
    if (avformat_open_input(&state.format, nullptr, nullptr, nullptr) < 0) {
        // avformat_open_input frees the context on failure.
        state.format = nullptr;
        picture.status = THUMB_UNSUPPORTED;
        return picture;
    }
    if (!AllowedContainer(state.format->iformat->name)) {
        picture.status = THUMB_UNSUPPORTED;
        return picture;
    }
    if (avformat_find_stream_info(state.format, nullptr) < 0)
        return picture;
    const AVCodec* decoder = nullptr;
    const int stream = av_find_best_stream(state.format, AVMEDIA_TYPE_VIDEO, -1, -1, &decoder, 0);
    if (stream < 0 || decoder == nullptr) {
        picture.status = THUMB_UNSUPPORTED;
        return picture;
    }
    state.codec = avcodec_alloc_context3(decoder);
    if (state.codec == nullptr ||
        avcodec_parameters_to_context(state.codec, state.format->streams[stream]->codecpar) < 0)
        return picture;
    // Decoding in the helper's own thread only.
    state.codec->thread_count = 1;
    if (avcodec_open2(state.codec, decoder, nullptr) < 0)
        return picture;
    if (state.format->duration > 0) {
        const int64_t target = state.format->duration / 10;
        // To the key frame at or before the target; a file that cannot seek starts at its
        // beginning.
        if (av_seek_frame(state.format, -1, target, AVSEEK_FLAG_BACKWARD) >= 0)
            avcodec_flush_buffers(state.codec);
    }
    state.packet = av_packet_alloc();
    state.frame = av_frame_alloc();
    if (state.packet == nullptr || state.frame == nullptr)
        return picture;
    bool got = false;
    bool flushed = false;
    for (int read = 0; !got && read < kMaxPackets; ++read) {
        if (!flushed) {
            const int result = av_read_frame(state.format, state.packet);
            if (result < 0) {
                flushed = true;
                (void)avcodec_send_packet(state.codec, nullptr);
            } else {
                if (state.packet->stream_index == stream)
                    (void)avcodec_send_packet(state.codec, state.packet);
                av_packet_unref(state.packet);
            }
        }
        const int received = avcodec_receive_frame(state.codec, state.frame);
        if (received == 0)
            got = true;
        else if (received == AVERROR_EOF || (flushed && received != AVERROR(EAGAIN)))
            break;
    }
    if (!got)
        return picture;
    const int width = state.frame->width;
    const int height = state.frame->height;
    if (width <= 0 || height <= 0 || static_cast<uint64_t>(width) * static_cast<uint64_t>(height) > kMaxFramePixels)
        return picture;
    // The box, the aspect kept, never enlarged.
    const double scale = std::min({1.0, static_cast<double>(box) / width, static_cast<double>(box) / height});
    const int outWidth = std::max(1, static_cast<int>(std::lround(width * scale)));
    const int outHeight = std::max(1, static_cast<int>(std::lround(height * scale)));
    state.scaler = sws_getContext(width, height, static_cast<AVPixelFormat>(state.frame->format), outWidth, outHeight,
                                  AV_PIX_FMT_RGB24, SWS_AREA, nullptr, nullptr, nullptr);
    if (state.scaler == nullptr)
        return picture;
    const size_t stride = static_cast<size_t>(outWidth) * 3;
    std::string rgb(stride * static_cast<size_t>(outHeight), '\0');
    uint8_t* planes[1] = {reinterpret_cast<uint8_t*>(rgb.data())};
    const int strides[1] = {static_cast<int>(stride)};
    if (sws_scale(state.scaler, state.frame->data, state.frame->linesize, 0, height, planes, strides) != outHeight)
        return picture;
    ImagePtr image(vips_image_new_from_memory_copy(rgb.data(), rgb.size(), outWidth, outHeight, 3, VIPS_FORMAT_UCHAR));
    if (!image)
        return picture;
    image->Type = VIPS_INTERPRETATION_sRGB;
    return Encode(std::move(image), format);
}

}  // namespace marlox::thumb
