/*
 * Gives the WebDAV methods their shared steps: finding the tree to work on, answering in plain
 * text and refusing Mac metadata names. The only state kept here is one atomic flag, set from the
 * configuration and read when a name is checked.
 */
#include "web/dav/DavCommon.h"

#include <atomic>

#include "config/CLoadConfig.h"
#include "http/http_response.h"
#include "users/CUser.h"
#include "web/DravoHTTP.h"

namespace marlox {

std::shared_ptr<const VfsNode> DavTree(DravoHTTP& connection) {
    std::shared_ptr<const VfsNode> root;
    if (connection.currentUser())
        root = connection.currentUser()->GetFileSystem();
    if (!root)
        connection.send_unauthorized();
    return root;
}

void SendDavAnswer(DravoHTTP& connection, int code, std::string text) {
    if ((code == 403 || code == 404) && !connection.hasCredentials()) {
        connection.send_unauthorized();
        return;
    }
    // The text is moved into the connection first, so send_answer is given a member of the
    // connection and not a local that ends with this call.
    connection.textBody = std::move(text);
    connection.send_answer(code, ReasonPhrase(code), "text/plain; charset=utf-8", connection.textBody);
}

namespace {
std::atomic<bool> macMetadataAllowed{false};
}  // namespace

bool IsMacMetadataName(std::string_view name) {
    return name == ".DS_Store" || (name.size() > 2 && name.substr(0, 2) == "._");
}

bool MacMetadataAllowed() { return macMetadataAllowed.load(std::memory_order_relaxed); }

void SetMacMetadataAllowed(bool allowed) { macMetadataAllowed.store(allowed, std::memory_order_relaxed); }

void ConfigureDav(CLoadConfig& config) {
    // The current flag goes in as the value to write; only when reading is the exchanged value
    // stored back.
    int allowed = MacMetadataAllowed() ? 1 : 0;
    config.ExchangeInt("AllowMacMetadata", allowed, 0);
    if (!config.IsWriting())
        SetMacMetadataAllowed(allowed != 0);
}

const char* MacMetadataProblem(std::string_view name) {
    if (!IsMacMetadataName(name) || MacMetadataAllowed())
        return nullptr;
    return "This server does not keep a Mac's ._ and .DS_Store files (the setting AllowMacMetadata).";
}

std::string DavPathWithoutSlash(std::string_view path) {
    while (path.size() > 1 && path.back() == '/')
        path.remove_suffix(1);
    // "/a//" gives "/a", "///" gives "/", and an empty path also becomes "/".
    return std::string(path.empty() ? std::string_view("/") : path);
}

}  // namespace marlox
