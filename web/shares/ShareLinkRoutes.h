#pragma once
// The addresses of share links, /s/TOKEN (the store and its rule: users/shares/ShareLinks.h and
// users/policy/AccessPolicy.h). A visitor needs no account: every request below /s/ is served as
// the link's principal on its creator's tree as it is now, whoever signed in.
//
//   GET  /s/TOKEN                the visitor page (a folder's content, or a file's preview)
//   GET  /s/TOKEN?download       a file link: the file itself
//   GET  /s/TOKEN/PATH           a folder link: the file PATH below it (its bytes; Range works),
//                                or the visitor page opened at the folder PATH
//   GET  /s/TOKEN[/PATH]?list    the folder's entries as JSON (name, folder, size, mtime)
//   GET  /s/TOKEN[/PATH]?zip     the folder's ZIP; POST with the form fields "folder" (below the
//                                item, "/" for the item) and "item" (names in it): a selection
//   POST /s/TOKEN                the password form (field "password"); a cookie then holds the
//                                unlock for this link only (path /s/TOKEN)
//   ...?password=SECRET          the password for scripts, on any of the above
//   POST /s/TOKEN[/PATH]/NAME    an upload (the usual multipart body) of a new file NAME; a name
//                                already there is refused, never replaced
//
// Answers: an unknown token 404, a removed, expired or used-up link 410, each with a short page
// (English or French after Accept-Language); a link whose creator is gone, may no longer share
// or has lost the right to the item 403. A password-protected link without its unlock answers
// 403 with the password page (never a Basic challenge). Unknown tokens and wrong passwords count
// as failed sign-ins of the client's address (web/auth/SignInThrottle.h): while it must wait, its
// requests below /s/ are answered 429. Every answer carries "Referrer-Policy: no-referrer" and
// "X-Robots-Tag: noindex"; the visitor page carries Open Graph tags.
//
// Counting: a GET of a whole file (no Range header) and a ZIP count once against the link's
// download limit and are written to its audit; a Range request counts nothing and is not
// audited; the visitor page ("open") and uploads are audited.
//
// Threads: any worker; the store takes its own lock, the user directory's lock is taken to find
// the creator.

#include <cstdint>
#include <string>
#include <string_view>

#include "web/routing/RouteTable.h"

namespace marlox {

class DravoHTTP;

// The rows of GET, HEAD and POST below "/s/" (added by AddWebRoutes).
void AddShareLinkRoutes(RouteTable& table);
void ServeShareLink(DravoHTTP& connection);

// The token and the rest of a decoded path "/s/TOKEN[/REST]": rest is "" or "/a/b" (one
// trailing "/" dropped). False when the token is missing or an element of the rest is empty,
// "." or "..", or holds a NUL byte.
bool SplitSharePath(std::string_view path, std::string& token, std::string& rest);
// True when the (decoded) query holds flag as a parameter of its own: "flag", "flag=..."
// between "&" separators.
bool QueryHasFlag(std::string_view query, std::string_view flag);
// The value of the cookie name in a Cookie header; empty when absent.
std::string_view CookieValue(std::string_view header, std::string_view name);
// The unlock cookie's value for a link and its stored password: an HMAC-SHA256 under a key
// drawn at start, so it holds until the password changes or the server restarts.
std::string UnlockValue(std::string_view token, std::string_view password);
// "en" or "fr", from an Accept-Language value (the first of the two it names).
const char* ShareLanguage(std::string_view acceptLanguage);
// Text with "&", "<", ">", '"' and "'" written as character references.
std::string HtmlEscaped(std::string_view text);

}  // namespace marlox
