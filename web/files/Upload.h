#pragma once
// Uploads: a POST of a multipart form to a path of the user's tree, received by CFlashUpload into
// the file the path names. Only requests from this server's own pages are served; the file must
// exist and be replaceable, or be a new name in a folder of the tree where the access policy lets
// the user create it. Anything else is refused with 403, and the connection ends without the body
// being read. A WebDAV lock on the file, or on the folder that would get a new one, refuses it
// with 423 unless the request's If header carries the lock's token (web/dav/WriteCheck.h).

#include <string>

#include "users/VfsCursor.h"
#include "users/policy/AccessPolicy.h"

namespace marlox {

class DravoHTTP;

// The route of POST.
void ServeUpload(DravoHTTP& connection);

// An upload to path, which does not exist yet in root (resolved: its failed resolution), by who:
// the real path to create, or empty when the name cannot be made there (not a plain file name,
// no folder of the tree above it, something already in its place, even a dangling link) or the
// access policy refuses it.
std::string NewUploadTarget(const std::string& path, const VfsNode& root, const VfsCursor& resolved,
                            const Principal& who);

}  // namespace marlox
