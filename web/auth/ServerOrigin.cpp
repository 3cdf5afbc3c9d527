/*
 * Decides from header text alone whether a Host names this server and whether an Origin belongs to
 * that Host. Both checks first cut the value into name and port with one strict splitter, so
 * malformed input ends in a refusal. The name lists come from the machine's host name or from a
 * settings text. The only shared state is the machine's list, built on first use and constant
 * afterwards.
 */
#include "web/auth/ServerOrigin.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>

namespace marlox {

namespace {

char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return LowerAscii(x) == LowerAscii(y); });
}

bool AllDigits(std::string_view text) {
    // Five digits hold the highest port, 65535; larger values such as 99999 also pass, since ports
    // are only compared as text.
    return !text.empty() && text.size() <= 5 &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A Host value split into its name (brackets of an IPv6 literal kept) and its port text
// (empty when none). False when malformed.
bool SplitAuthority(std::string_view authority, std::string_view& name, std::string_view& port) {
    port = {};
    if (!authority.empty() && authority.front() == '[') {
        const size_t close = authority.find(']');
        if (close == std::string_view::npos)
            return false;
        name = authority.substr(0, close + 1);
        const std::string_view rest = authority.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':' || !AllDigits(rest.substr(1)))
                return false;
            port = rest.substr(1);
        }
        return true;
    }
    // The last colon starts the port, so an IPv6 address without brackets fails below: "::1"
    // splits into name ":" and port "1", and the name still holds a colon.
    const size_t colon = authority.rfind(':');
    name = authority.substr(0, colon);
    if (colon != std::string_view::npos) {
        port = authority.substr(colon + 1);
        if (!AllDigits(port))
            return false;
    }
    return !name.empty() && name.find_first_of(":/@ \t") == std::string_view::npos;
}

bool IsAddressLiteral(std::string_view name) {
    unsigned char address[16];
    if (name.size() > 2 && name.front() == '[' && name.back() == ']') {
        // inet_pton needs terminated text, which a view doesn't guarantee, hence the copy.
        const std::string text(name.substr(1, name.size() - 2));
        return ::inet_pton(AF_INET6, text.c_str(), address) == 1;
    }
    const std::string text(name);
    return ::inet_pton(AF_INET, text.c_str(), address) == 1;
}

std::string_view PortOrDefault(std::string_view port, std::string_view defaultPort) {
    // "080" and "80" name the same port.
    while (port.size() > 1 && port.front() == '0')
        port.remove_prefix(1);
    return port.empty() ? defaultPort : port;
}

}  // namespace

bool HostNamesThisServer(std::string_view host, const std::vector<std::string>& ownNames) {
    std::string_view name;
    std::string_view port;
    if (!SplitAuthority(host, name, port))
        return false;
    // Any address is accepted, not just this machine's own, because DNS rebinding needs a name.
    if (IsAddressLiteral(name))
        return true;
    if (name.size() > 1 && name.back() == '.')
        name.remove_suffix(1);
    if (EqualsIgnoringCase(name, "localhost"))
        return true;
    return std::any_of(ownNames.begin(), ownNames.end(),
                       [name](const std::string& own) { return !own.empty() && EqualsIgnoringCase(name, own); });
}

bool OriginMatchesHost(std::string_view origin, std::string_view host) {
    std::string_view defaultPort;
    if (origin.substr(0, 7) == "http://") {
        origin.remove_prefix(7);
        defaultPort = "80";
    } else if (origin.substr(0, 8) == "https://") {
        origin.remove_prefix(8);
        defaultPort = "443";
    } else {
        return false;
    }
    std::string_view originName;
    std::string_view originPort;
    std::string_view hostName;
    std::string_view hostPort;
    if (!SplitAuthority(origin, originName, originPort) || !SplitAuthority(host, hostName, hostPort))
        return false;
    return EqualsIgnoringCase(originName, hostName) &&
           PortOrDefault(originPort, defaultPort) == PortOrDefault(hostPort, defaultPort);
}

std::vector<std::string> SplitServerNames(std::string_view text) {
    std::vector<std::string> names;
    size_t start = 0;
    while (start < text.size()) {
        // Without the min, npos + 1 would wrap start to 0 and the loop would never end.
        const size_t end = std::min(text.find_first_of(" \t,", start), text.size());
        if (end > start)
            names.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }
    return names;
}

const std::vector<std::string>& MachineNames() {
    static const std::vector<std::string> names = [] {
        std::vector<std::string> out;
        char text[256] = {};
        // The last byte stays zero, so even a truncated name is terminated.
        if (::gethostname(text, sizeof text - 1) != 0 || text[0] == '\0')
            return out;
        const std::string full(text);
        out.push_back(full);
        const std::string first = full.substr(0, full.find('.'));
        if (first != full)
            out.push_back(first);
        // "box.lan" yields "box.lan", "box" and "box.local"; plain "box" yields "box" and
        // "box.local".
        out.push_back(first + ".local");
        return out;
    }();
    return names;
}

}  // namespace marlox
