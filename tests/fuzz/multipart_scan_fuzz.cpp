// libFuzzer target: the multipart scanner of the upload receiver (the boundary of the
// Content-Type, the search for the file part's data and for the closing delimiter), on any
// boundary and any body.
//
// Input: one byte giving the boundary's length (modulo 71, the longest boundary a client may
// choose plus one), the boundary, then the body.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "http/multipart/MultipartScan.h"

namespace {

void Check(bool condition) {
    if (!condition)
        std::abort();
}

bool IsLineBreakByte(char c) { return c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    namespace multipart = marlox::multipart;
    if (size == 0)
        return 0;
    const size_t boundaryLength = std::min<size_t>(data[0] % 71, size - 1);
    const std::string boundaryBytes(reinterpret_cast<const char*>(data) + 1, boundaryLength);
    const char* body = reinterpret_cast<const char*>(data) + 1 + boundaryLength;
    // The receiver scans at most its 4096-byte buffer.
    const auto length = static_cast<int64_t>(std::min<size_t>(size - 1 - boundaryLength, 4096));

    std::string boundary;
    const bool parsed = multipart::ParseBoundary("multipart/form-data; boundary=" + boundaryBytes, boundary);
    Check(parsed && boundary == boundaryBytes);
    multipart::ParseBoundary(std::string_view(body, static_cast<size_t>(length)), boundary);

    const std::string delimiter = "--" + boundaryBytes;
    for (int64_t begin : {int64_t{0}, length / 3}) {
        const int64_t found = multipart::FindFileData(body, begin, length, delimiter);
        // The data starts right after the empty line that ends the part's header.
        Check(found == -1 ||
              (found >= begin + 4 && found <= length && std::memcmp(body + found - 4, "\r\n\r\n", 4) == 0));
    }

    const int64_t closing = multipart::FindClosingDelimiter(body, length, boundaryBytes);
    if (closing >= 0) {
        // A line break (CR LF or one byte), "--", the boundary.
        const int64_t dashes =
            body[closing] == '\r' && closing + 1 < length && body[closing + 1] == '\n' ? closing + 2 : closing + 1;
        Check(IsLineBreakByte(body[closing]));
        Check(dashes + 2 + static_cast<int64_t>(boundaryBytes.size()) <= length);
        Check(std::memcmp(body + dashes, delimiter.data(), delimiter.size()) == 0);
    }
    // The writer searches what has arrived so far: a delimiter found in a part of the body is
    // the one found in the whole, at the same place.
    for (int64_t part : {length / 2, length - 1, length - static_cast<int64_t>(boundaryBytes.size())}) {
        if (part <= 0)
            continue;
        const int64_t early = multipart::FindClosingDelimiter(body, part, boundaryBytes);
        Check(early == -1 || early == closing);
    }

    // The incremental scanner of the receiver: the body whole and in pieces (of a length the
    // first byte chooses) gives the same file, the same end, the same failure.
    struct Outcome {
        std::string file;
        bool ended = false;
        bool failed = false;
    };
    const auto scan = [&](size_t piece) {
        multipart::FilePartScanner scanner(boundaryBytes, 4000);
        Outcome out;
        for (int64_t at = 0; at < length && !out.failed; at += static_cast<int64_t>(piece)) {
            std::string_view bytes(body + at, std::min<size_t>(piece, static_cast<size_t>(length - at)));
            std::string_view file;
            switch (scanner.Feed(bytes, file)) {
                case multipart::FilePartScanner::SCAN_END:
                    Check(!out.ended);
                    out.ended = true;
                    out.file.append(file);
                    break;
                case multipart::FilePartScanner::SCAN_DATA:
                    Check(!file.empty() && !out.ended);
                    out.file.append(file);
                    break;
                case multipart::FilePartScanner::SCAN_ERROR:
                    out.failed = true;
                    break;
                default:
                    Check(file.empty());
                    break;
            }
        }
        return out;
    };
    const Outcome whole = scan(4096);
    const Outcome split = scan(1 + data[0] % 13);
    Check(whole.ended == split.ended && whole.file == split.file);
    // Failing needs 4000 bytes of preamble: with pieces the scanner fails on the first piece
    // that reaches them, whole on the one that holds them all; both fail or neither.
    Check(whole.failed == split.failed || (!whole.ended && !split.ended));
    Check(whole.file.size() <= static_cast<size_t>(length));
    return 0;
}
