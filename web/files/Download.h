#pragma once
// Downloads: a GET or HEAD of a path, served from the user's tree (or, for a request served as
// nobody, from the server's pages; a path the user's tree does not hold is looked up among the
// pages too). A file the user may read is sent (CHTTP::send_file: validators, ranges, 304); a
// folder is answered by a redirection to the browsing page opened at it; anything else is 404,
// and a file the access policy refuses 403 with the reason. Before any account exists, "/"
// leads to the setup instead. A page of the server that has a compressed copy beside it
// (NAME.gz, made at build by scripts/precompress_pages.sh, not older than the page) is sent as
// that copy with "Content-Encoding: gzip" to a client that accepts gzip; both answers say
// "Vary: Accept-Encoding" and each has its own entity tag (the copy's file). A user's file is
// always sent as it is stored.

#include <string_view>

#include "http/CHTTP.h"
#include "users/VfsCursor.h"

namespace marlox {

class DravoHTTP;

// The route of GET and HEAD.
void ServeDownload(DravoHTTP& connection);

// True when an Accept-Encoding value (a list of codings, each with an optional ";q=" weight)
// accepts coding: named, or "*", with a weight above 0. Names compare without regard to case;
// "x-gzip" stands for "gzip".
bool AcceptsEncoding(std::string_view acceptEncoding, std::string_view coding);

// send_file of the resolved real path: a page of the server (page) or a user's file, opened
// beneath its mapping's folder. The resolution is traced first unless trace is false (the
// caller traced it).
CHTTP::SendFileResult SendResolvedFile(DravoHTTP& connection, const VfsCursor& cursor, bool page, bool trace = true);
// The trace of a resolution of the request's path (when tracing is on). A download whose first
// open failed traces both resolutions, the one tried and the one answered.
void TraceResolution(const DravoHTTP& connection, const VfsCursor& cursor);

}  // namespace marlox
