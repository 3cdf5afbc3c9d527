// libFuzzer target: the search for the session's id in a "Cookie" header (the current form and
// the one older versions wrote), and the "Set-Cookie" value written for an id.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "web/CHTTPSessionParam.h"

namespace {

// A failed check names its line before the fuzzer keeps the input.
void Check(bool condition, unsigned line = __builtin_LINE()) {
    if (!condition) {
        std::fprintf(stderr, "check failed at line %u\n", line);
        std::abort();
    }
}

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace marlox;
    const std::string_view cookie(reinterpret_cast<const char*>(data), size);
    std::string_view id;
    if (FindSessionCookie(cookie, id)) {
        // The id is hexadecimal digits inside the header, right after "session=".
        Check(!id.empty() && id.data() >= cookie.data() && id.data() + id.size() <= cookie.data() + cookie.size());
        for (char c : id)
            Check(IsHex(c));
        const size_t at = static_cast<size_t>(id.data() - cookie.data());
        Check(at >= kSessionCookieName.size() &&
              cookie.substr(at - kSessionCookieName.size(), kSessionCookieName.size()) == kSessionCookieName);
    }
    // Whatever other cookies come first, the one the server sets is found with its id.
    std::string id40(kSessionIdLength, '0');
    for (size_t i = 0; i < id40.size() && i < size; ++i)
        id40[i] = "0123456789abcdef"[data[i] & 15];
    for (bool secure : {false, true}) {
        std::string line;
        AppendSessionCookie(line, id40, secure);
        Check(line.compare(0, kSessionCookieName.size(), kSessionCookieName) == 0);
        const std::string value = line.substr(0, line.find(';'));
        std::string_view found;
        Check(FindSessionCookie(value, found) && found == id40);
        // As a browser sends it back after other cookies whose names hold no "session=".
        if (cookie.find("session=") == std::string_view::npos && cookie.find(';') == std::string_view::npos) {
            const std::string header = std::string(cookie) + "; " + value;
            Check(FindSessionCookie(header, found) && found == id40);
        }
    }
    return 0;
}
