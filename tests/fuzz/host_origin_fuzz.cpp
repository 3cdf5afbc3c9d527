// libFuzzer target: the Host and Origin checks of administration and uploads (which names this
// server answers to, and whether an Origin is this server as named by the Host), and the list of
// server names of the listener's settings.
//
// Input: the Host value, a NUL byte, the Origin value, a NUL byte, a ServerNames list (each part
// optional).

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "web/auth/ServerOrigin.h"

namespace {

// A failed check names its line before the fuzzer keeps the input.
void Check(bool condition, unsigned line = __builtin_LINE()) {
    if (!condition) {
        std::fprintf(stderr, "check failed at line %u\n", line);
        std::abort();
    }
}

std::string Upper(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

// Letters, digits and "-", with single dots between labels.
bool PlainName(const std::string& name) {
    if (name.empty() || name.front() == '.' || name.back() == '.' || name.find("..") != std::string::npos)
        return false;
    for (char c : name) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.')
            return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace marlox;
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const size_t first = input.find('\0');
    const std::string_view host = input.substr(0, first);
    const std::string_view rest = first == std::string_view::npos ? std::string_view() : input.substr(first + 1);
    const size_t second = rest.find('\0');
    const std::string_view origin = rest.substr(0, second);
    const std::string_view list = second == std::string_view::npos ? std::string_view() : rest.substr(second + 1);

    const std::vector<std::string> names = SplitServerNames(list);
    for (const std::string& name : names) {
        Check(!name.empty());
        for (char c : name)
            Check(c != ' ' && c != '\t');
    }
    const bool named = HostNamesThisServer(host, names);
    // ASCII case never matters.
    Check(HostNamesThisServer(Upper(host), names) == named);
    const bool same = OriginMatchesHost(origin, host);
    Check(OriginMatchesHost(origin, Upper(host)) == same);
    Check(!OriginMatchesHost("null", host));
    // A page of the server named by a Host it answers to is its own origin.
    if (named && host.find_first_of("/?#@\\ ") == std::string_view::npos) {
        const bool withPort = host.rfind(':') != std::string_view::npos && host.back() != ']';
        if (withPort)
            Check(OriginMatchesHost("http://" + std::string(host), host));
    }
    // A name of the list is this server's, also with a port.
    if (!names.empty() && PlainName(names.front()))
        Check(HostNamesThisServer(names.front() + ":3334", names));
    return 0;
}
