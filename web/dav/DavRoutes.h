#pragma once
// The WebDAV methods on the same URLs as the browser's: OPTIONS, PROPFIND, PROPPATCH and PUT
// (web/dav/), beside MKCOL, DELETE, MOVE and COPY of the file operations (web/files/).

namespace marlox {

class DravoHTTP;
class RouteTable;

void AddDavRoutes(RouteTable& table);

// OPTIONS (any path, "*" too): "DAV: 1, 2", the methods (Allow) and "MS-Author-Via: DAV",
// which tells Windows' and Office's clients to speak WebDAV here. Asks for no sign-in: clients
// probe it before they send credentials.
void ServeOptions(DravoHTTP& connection);

// The methods an item's URL takes, for Allow.
inline constexpr const char* kDavAllow =
    "OPTIONS, GET, HEAD, POST, PUT, DELETE, MKCOL, COPY, MOVE, PROPFIND, PROPPATCH, LOCK, UNLOCK";

}  // namespace marlox
