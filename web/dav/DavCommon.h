#pragma once
// What the WebDAV methods (web/dav/) share: the reason phrases of their answers, the user's
// tree, the answer to a refusal, and a body collected into a string.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "http/body/BodySink.h"
#include "users/VfsNode.h"

namespace marlox {

class CLoadConfig;
class DravoHTTP;

// The tree of the request's user; null, with 401 sent, when the request has no user (no
// credentials and no default user).
std::shared_ptr<const VfsNode> DavTree(DravoHTTP& connection);

// Sends code with text (text/plain). A request without credentials gets 401 and the sign-in
// challenge instead of a 403 or 404: a WebDAV client sends its credentials only when asked, and
// what the guest may not see or do may well be its user's to see or do.
void SendDavAnswer(DravoHTTP& connection, int code, std::string text);

// path without its trailing slashes ("/" stays).
std::string DavPathWithoutSlash(std::string_view path);

// The files a Mac's Finder writes beside the user's own: "._" followed by a name (the
// AppleDouble file of its resource fork and attributes) and ".DS_Store" (the folder's view).
// Listings never show them (they begin with "."); writing one is refused (403) unless the General
// setting AllowMacMetadata is 1 (written only when it is), so that a share used from a Mac and
// from elsewhere does not fill with them.
bool IsMacMetadataName(std::string_view name);
bool MacMetadataAllowed();
void SetMacMetadataAllowed(bool allowed);
// Reads or writes the setting in the configuration's current section (General).
void ConfigureDav(CLoadConfig& config);
// Null when a new entry may have name; else why not (a Mac's metadata while it is refused).
const char* MacMetadataProblem(std::string_view name);

// A request body collected into a string; the body source enforces the limit it was given.
class StringSink : public BodySink {
public:
    bool body_data(std::string_view bytes) override {
        body.append(bytes);
        return true;
    }
    std::string body;
};

}  // namespace marlox
