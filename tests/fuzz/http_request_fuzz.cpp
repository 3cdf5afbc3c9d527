// libFuzzer target: the request-head grammar (checked against the Spirit statement of the same
// grammar), URL decoding, query parameters and Basic credentials.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "http/http_request.h"
#include "tests/http/reference_grammar.h"

namespace {

void Check(bool condition) {
    if (!condition)
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace marlox;
    // The connection never parses more than its 4096-byte header buffer.
    if (size > 4096)
        size = 4096;
    const char* begin = reinterpret_cast<const char*>(data);
    const char* end = begin + size;

    static http_request request;  // reused like a connection's record
    request.Reset();
    bool ok = ParseRequest(request, begin, end);

    reference::ReferenceResult ref = reference::ReferenceParse(begin, end);
    Check(ok == ref.ok);
    Check(request.method == ref.method && request.uri == ref.uri && request.version == ref.version);
    Check(request.path == ref.path && request.query == ref.query);
    Check(request.headers.size() == ref.headers.size());
    for (size_t i = 0; i < ref.headers.size(); ++i)
        Check(request.headers[i].name == ref.headers[i].first && request.headers[i].value == ref.headers[i].second);

    if (ok) {
        // What the web application does with every request.
        UrlDecodePath(request.path);
        UrlDecode(request.query);
        request.ParseParameters();
        if (request.ParseBasicCredentials())
            Check(request.user.size() + request.password.size() < size);
        request.FindHeader("Content-Length");
        request.HasHeaderValue("Connection", "close");
    }

    // The operations on arbitrary bytes, not only on what the grammar lets through.
    std::string text(begin, size);
    std::string path = text;
    UrlDecode(text);
    Check(text.size() <= size);
    UrlDecodePath(path);
    // The two decodings differ only where the path kept a "+" that the query made a space.
    Check(path.size() == text.size());
    for (size_t i = 0; i < path.size(); ++i)
        Check(path[i] == text[i] || (path[i] == '+' && text[i] == ' '));
    request.query.assign(begin, size);
    request.ParseParameters();
    for (const auto& [key, value] : request.parameters)
        Check(!key.empty() && !value.empty() && key.find_first_of("&=") == std::string::npos &&
              value.find_first_of("&=") == std::string::npos);
    std::string decoded = Base64Decode(std::string_view(begin, size));
    Check(decoded.size() <= size * 3 / 4 + 2);
    return 0;
}
