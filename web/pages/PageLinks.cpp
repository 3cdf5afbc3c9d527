/*
 * Builds Location values that open the browsing page at a path; both functions put the path behind
 * the "#" through one encoder, so no space, line break or second "#" in a name reaches the header.
 */
#include "web/pages/PageLinks.h"

namespace marlox {

void AppendEncodedPath(std::string& out, std::string_view path) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (char c : path) {
        // Unsigned, so that a byte from 0x80 up gives a valid table index: 0xC3 splits into 12 and
        // 3 and is written "%C3".
        const auto byte = static_cast<unsigned char>(c);
        if ((byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9') || c == '-' ||
            c == '.' || c == '_' || c == '~' || c == '/') {
            out += c;
        } else {
            out += '%';
            out += kHex[byte >> 4];
            out += kHex[byte & 15];
        }
    }
}

std::string SignInLocation(std::string_view path) {
    std::string location = "/?action=browse";
    if (!path.empty() && path.front() == '/') {
        location += '#';
        AppendEncodedPath(location, path);
    }
    return location;
}

std::string FolderLocation(std::string_view folder) {
    // Resolve normalises the path in place; a trailing "/" comes back as "/.".
    if (folder.size() >= 2 && folder.substr(folder.size() - 2) == "/.")
        folder.remove_suffix(1);
    std::string location = "/?action=browse#";
    AppendEncodedPath(location, folder);
    // "/docs" and "/docs/." both end as "/docs/"; an empty folder leaves "#" last and so opens
    // "/".
    if (location.back() != '/')
        location += '/';
    return location;
}

}  // namespace marlox
