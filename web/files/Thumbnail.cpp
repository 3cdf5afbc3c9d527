#include "web/files/Thumbnail.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <string>

#include "base/fs/MappingFolders.h"
#include "config/CLoadConfig.h"
#include "http/http_range.h"
#include "media/ThumbnailService.h"
#include "messages/Report.h"
#include "users/CUser.h"
#include "users/policy/AccessPolicy.h"
#include "web/DravoHTTP.h"
#include "web/shares/ShareLinkRoutes.h"

namespace marlox {

namespace {

constexpr std::string_view kPictureExtensions[] = {"jpg", "jpeg", "jpe",  "png",  "gif",  "webp",
                                                   "tif", "tiff", "heic", "heif", "avif", "pdf"};
constexpr std::string_view kVideoExtensions[] = {"mp4", "m4v", "mov", "webm", "mkv", "avi", "3gp"};
constexpr std::string_view kCacheControl = "private, max-age=86400";
// Previews are asked for by the viewer, which waits for them: before the grid's thumbnails.
constexpr int kPreviewPriority = 1;

// A neutral picture for a file whose helper failed: a frame with a broken-picture mark.
constexpr std::string_view kPlaceholder =
    "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"256\" height=\"256\" viewBox=\"0 0 256 256\">"
    "<rect width=\"256\" height=\"256\" rx=\"16\" fill=\"#e3e6ea\"/>"
    "<path d=\"M72 176l36-48 28 34 20-24 28 38z\" fill=\"#a3acb6\"/>"
    "<circle cx=\"168\" cy=\"92\" r=\"14\" fill=\"#a3acb6\"/></svg>";

std::atomic<int> g_helpers{2};
std::atomic<uint64_t> g_cacheMiB{ThumbnailCache::kDefaultLimitBytes >> 20};

bool StillWanted(ThumbJob& job) { return !static_cast<DravoHTTP*>(job.context)->PeerHasClosed(); }

// The entity tag of the thumbnail: the file's own, with what was made of it before the quote.
std::string ThumbnailTag(const struct stat& st, uint32_t box, uint32_t format) {
    char tag[kEntityTagSize];
    const size_t length =
        FormatEntityTag(static_cast<uint64_t>(st.st_size), st.st_mtim.tv_sec, st.st_mtim.tv_nsec, st.st_ino, tag);
    std::string text(tag, length - 1);
    text += "-t" + std::to_string(box) + (format == THUMB_FORMAT_JPEG ? "j\"" : "w\"");
    return text;
}

bool AcceptsWebp(const DravoHTTP& connection) {
    const http_header_option* accept = connection.request.FindHeader("Accept");
    return accept != nullptr && accept->value.find("image/webp") != std::string_view::npos;
}

}  // namespace

bool IsThumbnailQuery(std::string_view query) {
    while (!query.empty()) {
        const size_t end = query.find('&');
        const std::string_view element = query.substr(0, end);
        if (element == "thumb" || element.starts_with("thumb="))
            return true;
        if (end == std::string_view::npos)
            break;
        query.remove_prefix(end + 1);
    }
    return false;
}

int ThumbnailSourceOf(std::string_view path) {
    const size_t dot = path.rfind('.');
    const size_t slash = path.rfind('/');
    if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash))
        return -1;
    std::string extension(path.substr(dot + 1));
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    for (std::string_view known : kPictureExtensions)
        if (extension == known)
            return THUMB_SOURCE_IMAGE;
    for (std::string_view known : kVideoExtensions)
        if (extension == known)
            return THUMB_SOURCE_VIDEO;
    return -1;
}

void ServeThumbnail(DravoHTTP& connection) {
    http_request& request = connection.request;
    if (request.method != "GET" && request.method != "HEAD") {
        connection.send_answer(405, "Method Not Allowed", {}, {}, {{"Allow", "GET, HEAD"}});
        return;
    }
    // A share link's file is the link's to serve (its visitor has no user).
    if (request.path.compare(0, 3, "/s/") == 0) {
        ServeShareLink(connection);
        return;
    }
    const int source = ThumbnailSourceOf(request.path);
    if (!connection.currentUser() || source < 0 || !ThumbnailService::Running()) {
        connection.send_not_found();
        return;
    }
    const std::shared_ptr<const VfsNode> root = connection.currentUser()->GetFileSystem();
    VfsCursor cursor;
    if (!root || !cursor.Resolve(request.path, *root) || cursor.effective.fileType != 0 ||
        cursor.effective.realPath.empty()) {
        connection.send_not_found();
        return;
    }
    const AccessDecision read = Decide(connection.principal(), ACCESS_READ, cursor.effective);
    if (!read) {
        MX_TRACE("%s\n", RefusalText(connection.principal(), read).c_str());
        connection.send_forbidden(read.reason);
        return;
    }
    ServeThumbnailOf(connection, cursor.effective);
}

void ServeThumbnailOf(DravoHTTP& connection, const VfsEffective& item) {
    const http_request& request = connection.request;
    const int source = ThumbnailSourceOf(item.realPath);
    if (source < 0 || !ThumbnailService::Running()) {
        connection.send_not_found();
        return;
    }
    // The file is opened beneath its mapping's folder (never through a link out of it), here
    // on the worker as a download opens its file; the helper reads it through the descriptor.
    const fs::MappedPath mapped = item.Mapped();
    if (!mapped.IsBeneath()) {
        connection.send_not_found();
        return;
    }
    int error = 0;
    const fs::MappingFolder folder = fs::OpenMappingFolder(*mapped.folder, mapped.followLinks, error);
    struct stat st {};
    // The file's record names its thumbnail: the file itself is opened only when one must be
    // made (a thumbnail shown a moment ago is answered without it).
    if (!folder || folder->Stat(mapped.relative, st) != 0 || !S_ISREG(st.st_mode)) {
        connection.send_not_found();
        return;
    }
    const auto parameter = request.parameters.find(std::string_view("thumb"));
    const bool preview = parameter != request.parameters.end() && parameter->second == "preview";
    const uint32_t box = preview ? kPreviewBox : kThumbBox;
    const uint32_t format = AcceptsWebp(connection) ? THUMB_FORMAT_WEBP : THUMB_FORMAT_JPEG;
    const std::string tag = ThumbnailTag(st, box, format);
    if (const http_header_option* match = request.FindHeader("If-None-Match");
        match != nullptr && EntityTagListMatches(match->value, tag)) {
        connection.start_response(304, "Not Modified");
        connection.add_header("ETag", tag);
        connection.add_header("Cache-Control", kCacheControl);
        connection.add_header("Vary", "Accept");
        connection.send_header(true);
        return;
    }
    if (!connection.thumbJob)
        connection.thumbJob = std::make_unique<ThumbJob>();
    ThumbJob& job = *connection.thumbJob;
    job.key = ThumbKey{static_cast<uint64_t>(st.st_dev),
                       static_cast<uint64_t>(st.st_ino),
                       static_cast<uint64_t>(st.st_size),
                       static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
                       box,
                       format};
    job.source = static_cast<ThumbSource>(source);
    job.priority = preview ? kPreviewPriority : 0;
    job.stillWanted = &StillWanted;
    job.context = &connection;
    job.testFlags = THUMB_FLAG_NONE;
    // Test builds ask the helper to misbehave (the server passes the flags only to a helper
    // started for tests: MARLOX_THUMBNAILER_TEST).
    if (const auto test = request.parameters.find(std::string_view("thumbtest")); test != request.parameters.end())
        job.testFlags = test->second == "open"   ? uint32_t{THUMB_FLAG_TEST_OPEN}
                        : test->second == "spin" ? uint32_t{THUMB_FLAG_TEST_SPIN}
                                                 : uint32_t{THUMB_FLAG_NONE};
    job.tag = tag;
    // Shown a moment ago (a grid scrolled back, a page opened again): answered at once.
    if (ThumbOutcome known; ThumbnailService::Find(job.key, job.bytes, known)) {
        job.file.Reset();
        job.outcome = known;
        SendThumbnail(connection, job);
        return;
    }
    FileDescriptor file;
    struct stat opened {};
    if (folder->OpenForReading(mapped.relative, file, opened) != 0) {
        connection.send_not_found();
        return;
    }
    // Changed between the look and the open: the thumbnail is made of what was opened, under
    // that file's name and tag.
    if (opened.st_ino != st.st_ino || opened.st_dev != st.st_dev || opened.st_size != st.st_size ||
        opened.st_mtim.tv_sec != st.st_mtim.tv_sec || opened.st_mtim.tv_nsec != st.st_mtim.tv_nsec) {
        job.key.device = static_cast<uint64_t>(opened.st_dev);
        job.key.inode = static_cast<uint64_t>(opened.st_ino);
        job.key.size = static_cast<uint64_t>(opened.st_size);
        job.key.modifiedNs = static_cast<int64_t>(opened.st_mtim.tv_sec) * 1000000000 + opened.st_mtim.tv_nsec;
        job.tag = ThumbnailTag(opened, box, format);
    }
    job.file = std::move(file);
    if (!ThumbnailService::Submit(connection, job, &DravoHTTP::thumbnail_event)) {
        job.file.Reset();
        connection.send_not_found();
    }
}

void SendThumbnail(DravoHTTP& connection, ThumbJob& job) {
    switch (job.outcome) {
        case THUMB_OUTCOME_READY:
            connection.set_user_file_answer(true);
            connection.send_answer(200, "OK", job.key.format == THUMB_FORMAT_JPEG ? "image/jpeg" : "image/webp",
                                   job.bytes,
                                   {{"ETag", job.tag}, {"Cache-Control", kCacheControl}, {"Vary", "Accept"}});
            connection.set_user_file_answer(false);
            return;
        case THUMB_OUTCOME_FAILED:
            connection.set_user_file_answer(true);
            connection.send_answer(200, "OK", "image/svg+xml", kPlaceholder, {{"Cache-Control", "no-store"}});
            connection.set_user_file_answer(false);
            return;
        default:
            // No thumbnail (a client that went away gets the same; its connection is closing).
            connection.send_not_found();
            return;
    }
}

void ConfigureThumbnails(CLoadConfig& config) {
    int helpers = g_helpers.load(std::memory_order_relaxed);
    int cacheMiB = static_cast<int>(g_cacheMiB.load(std::memory_order_relaxed));
    config.ExchangeInt("ThumbnailHelpers", helpers, 2);
    config.ExchangeInt("ThumbnailCacheMB", cacheMiB, static_cast<int>(ThumbnailCache::kDefaultLimitBytes >> 20));
    if (!config.IsWriting()) {
        g_helpers.store(std::clamp(helpers, 0, ThumbnailService::kMaxHelpers), std::memory_order_relaxed);
        g_cacheMiB.store(static_cast<uint64_t>(std::max(cacheMiB, 1)), std::memory_order_relaxed);
    }
}

int ThumbnailHelpers() { return g_helpers.load(std::memory_order_relaxed); }
uint64_t ThumbnailCacheBytes() { return g_cacheMiB.load(std::memory_order_relaxed) << 20; }

}  // namespace marlox
