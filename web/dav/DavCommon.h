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

class DravoHTTP;

const char* DavReason(int code);

// The tree of the request's user; null, with 401 sent, when the request has no user (no
// credentials and no default user).
std::shared_ptr<const VfsNode> DavTree(DravoHTTP& connection);

// Sends code with text (text/plain). A request without credentials gets 401 and the sign-in
// challenge instead of a 403 or 404: a WebDAV client sends its credentials only when asked, and
// what the guest may not see or do may well be its user's to see or do.
void SendDavAnswer(DravoHTTP& connection, int code, std::string text);

// path without its trailing slashes ("/" stays).
std::string DavPathWithoutSlash(std::string_view path);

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
