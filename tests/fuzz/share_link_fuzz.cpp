// libFuzzer target: what a share link's visitor sends that the server parses itself: the path
// below /s/ (token and rest), the query's flags, the unlock cookie in a Cookie header, the
// language of Accept-Language, and the text of a QR code's query. The input is split at its
// first two NUL bytes into a path, a query and a header value.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "web/pages/QrCode.h"
#include "web/shares/ShareLinkRoutes.h"

namespace {

// A failed check names its line before the fuzzer keeps the input.
void Check(bool condition, unsigned line = __builtin_LINE()) {
    if (!condition) {
        std::fprintf(stderr, "check failed at line %u\n", line);
        std::abort();
    }
}

bool Inside(std::string_view part, std::string_view whole) {
    return part.empty() || (part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace marlox;
    std::string_view input(reinterpret_cast<const char*>(data), size);
    const size_t first = input.find('\0');
    const std::string_view path = input.substr(0, first);
    std::string_view rest = first == std::string_view::npos ? std::string_view() : input.substr(first + 1);
    const size_t second = rest.find('\0');
    const std::string_view query = rest.substr(0, second);
    const std::string_view header = second == std::string_view::npos ? std::string_view() : rest.substr(second + 1);

    std::string token;
    std::string below;
    if (SplitSharePath(path, token, below)) {
        // The token is one element; the rest has only plain names, so nothing climbs.
        Check(!token.empty() && token.find('/') == std::string::npos);
        Check(std::string_view(path).substr(0, 3 + token.size()) == "/s/" + token);
        Check(below.empty() || below.front() == '/');
        Check(below.empty() || below.back() != '/');
        Check(below.find("//") == std::string::npos);
        Check(below.find("/../") == std::string::npos && below.find("/./") == std::string::npos);
        Check(below.size() < 3 || below.compare(below.size() - 3, 3, "/..") != 0);
        Check(below.find('\0') == std::string::npos);
    } else {
        Check(below.empty());
    }
    // A flag is found only as a whole field of the query.
    if (QueryHasFlag(query, "zip"))
        Check(query.find("zip") != std::string_view::npos);
    const std::string_view value = CookieValue(header, "mxlink");
    Check(Inside(value, header));
    Check(value.find(';') == std::string_view::npos && value.find(' ') == std::string_view::npos);
    const std::string language = ShareLanguage(header);
    Check(language == "en" || language == "fr");
    const std::string_view text = QrTextOf(query);
    Check(Inside(text, query));
    if (text.size() <= 64)
        Check(text.empty() == QrCodeSvg(text).empty());
    const std::string escaped = HtmlEscaped(header);
    Check(escaped.find('<') == std::string::npos && escaped.find('"') == std::string::npos);
    return 0;
}
