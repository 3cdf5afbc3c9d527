#pragma once
// Thumbnails: GET FILE_URL?thumb answers a picture of the file that fits 256 x 256
// (?thumb=preview: 1600 x 1600, the viewer's first picture), made by the thumbnail service
// (media/ThumbnailService.h) from a picture, a document's first page or a video's key frame.
// It needs the right to read the file (the access policy), as its download does.
//
// The answer is WebP, or JPEG when the request's Accept does not name image/webp ("Vary:
// Accept"), with the file's strong entity tag extended by the size and format (a changed file
// has a new tag) and "Cache-Control: private, max-age=86400"; a request whose If-None-Match
// holds the tag gets 304 at once, before any work. A file of no kind that is made, or one that
// cannot be decoded, is 404 (remembered: the next request does not try again); a file whose
// helper crashed or hung gets a placeholder picture that no cache keeps.
//
// The connection is not held up: the request is submitted and its answer sent from the
// completion (DravoHTTP::thumbnail_event), on whichever worker runs it.

#include <cstdint>
#include <string_view>

namespace marlox {

class DravoHTTP;
struct VfsEffective;
struct ThumbJob;
class CLoadConfig;

// Whether a decoded query names "thumb" as one of its "&"-separated elements, alone or with a
// value ("thumb", "thumb=preview"): a query element without "=" is no parameter of the request.
bool IsThumbnailQuery(std::string_view query);

// The route of the "thumb" parameter. A path below /s/ goes to the share link's route
// (web/shares/), which asks the access policy as the link and then calls ServeThumbnailOf.
void ServeThumbnail(DravoHTTP& connection);
// The thumbnail of a resolved file that the caller may read (the decision is the caller's).
void ServeThumbnailOf(DravoHTTP& connection, const VfsEffective& item);
// The completion of the job the connection submitted: sends its answer.
void SendThumbnail(DravoHTTP& connection, ThumbJob& job);

// The kind of source a path's extension names: 0 a picture or document, 1 a video, -1 none.
int ThumbnailSourceOf(std::string_view path);

// The thumbnail settings of the General section: ThumbnailHelpers (processes, 2 by default;
// 0 turns thumbnails off) and ThumbnailCacheMB (1024 by default), each written only when it is
// not the default.
void ConfigureThumbnails(CLoadConfig& config);
int ThumbnailHelpers();
uint64_t ThumbnailCacheBytes();

}  // namespace marlox
