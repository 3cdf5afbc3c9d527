#pragma once
// Which requests come from a page of this server. A web page elsewhere can make a browser send
// requests here in two ways: directly (a form or a script on another site posts to this
// server; the browser then sends that site's Origin), or by DNS rebinding (the other site's
// name is made to resolve to this machine; the browser then sends that name as Host and treats
// this server as the other site's origin). Administration and uploads are served only when the
// Host names this server and the Origin, when sent, is this server as named by the Host.
//
// Pure functions over header values, except MachineNames (the host's own names, read once).

#include <string>
#include <string_view>
#include <vector>

namespace marlox {

// True when host (a Host header value: a name or an address, then an optional ":port") names
// this server: an IPv4 literal, an IPv6 literal in brackets, "localhost", or one of ownNames
// (compared without regard to ASCII case; one trailing dot ignored). Anything malformed (an
// empty name, a port that is not a number) is false.
bool HostNamesThisServer(std::string_view host, const std::vector<std::string>& ownNames);

// True when origin (an Origin header value, "http://name[:port]" or "https://name[:port]") is
// the origin of a page of the server named by host: the same name (ASCII case ignored) and the
// same port, a missing port being the scheme's default. "null" and any other form are false.
bool OriginMatchesHost(std::string_view origin, std::string_view host);

// The machine's own names: its host name, and when that has dots, its first label; each also
// followed by ".local" (the name the local network's multicast DNS gives it). Read once.
const std::vector<std::string>& MachineNames();

// The names of a blank-separated list (the listener's ServerNames setting).
std::vector<std::string> SplitServerNames(std::string_view text);

}  // namespace marlox
