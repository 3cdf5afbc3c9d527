// libFuzzer target: the upload receiver's streaming steps as they run on a connection: the
// body's framing (chunked, or a plain Content-Length body), then the scan for the file part and
// its closing delimiter, then the file's bytes in order, with the body cut into receives at any
// byte. Every cutting must give the file, the end and the failure of the whole body given at
// once.
//
// Input: one byte of options (bit 0: chunked framing; the others pick the boundary from a few),
// one byte for the count of cuts n, n bytes of cut lengths (each one plus the byte), then the
// body.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "http/body/ChunkedDecoder.h"
#include "http/multipart/MultipartScan.h"

namespace {

// A failed check names its line before the fuzzer keeps the input.
void Check(bool condition, unsigned line = __builtin_LINE()) {
    if (!condition) {
        std::fprintf(stderr, "check failed at line %u\n", line);
        std::abort();
    }
}

struct Outcome {
    std::string file;
    bool ended = false;
    bool failed = false;      // the scanner gave up (no file part within its limit)
    bool badFraming = false;  // the chunked decoder refused the body
    // The scanner gives up on the receive that reaches its limit: with the body in pieces or
    // whole, it gives up in both or, where neither found the end, perhaps in one only.
    bool operator==(const Outcome& other) const {
        return file == other.file && ended == other.ended && badFraming == other.badFraming &&
               (failed == other.failed || (!ended && !other.ended));
    }
};

// The receiver's preamble limit with a short head (its 4096-byte buffer less the request's).
constexpr size_t kPreambleLimit = 3500;

class Receiver {
public:
    Receiver(const std::string& boundary, bool chunked) : scanner_(boundary, kPreambleLimit), chunked_(chunked) {}

    // One receive.
    void Receive(std::string_view bytes) {
        if (!chunked_) {
            Scan(bytes);
            return;
        }
        while (!bytes.empty() && !out.badFraming) {
            size_t used = 0;
            std::string_view data;
            const auto result = decoder_.Decode(bytes, used, data);
            Check(used <= bytes.size());
            bytes.remove_prefix(used);
            if (result == marlox::ChunkedDecoder::CHUNKED_DATA) {
                Check(!data.empty());
                Scan(data);
            } else if (result == marlox::ChunkedDecoder::CHUNKED_ERROR) {
                out.badFraming = true;
            } else if (result == marlox::ChunkedDecoder::CHUNKED_DONE) {
                break;
            } else {
                Check(bytes.empty());
            }
        }
    }

    Outcome out;

private:
    void Scan(std::string_view bytes) {
        if (out.failed)
            return;
        std::string_view file;
        switch (scanner_.Feed(bytes, file)) {
            case marlox::multipart::FilePartScanner::SCAN_END:
                Check(!out.ended);
                out.ended = true;
                out.file.append(file);
                break;
            case marlox::multipart::FilePartScanner::SCAN_DATA:
                Check(!out.ended && !file.empty());
                out.file.append(file);
                break;
            case marlox::multipart::FilePartScanner::SCAN_ERROR:
                out.failed = true;
                break;
            default:
                Check(file.empty());
        }
        Check(scanner_.ended() == out.ended);
    }

    marlox::multipart::FilePartScanner scanner_;
    marlox::ChunkedDecoder decoder_;
    bool chunked_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2)
        return 0;
    static const char* const kBoundaries[] = {"B", "----x", "boundary-with-a-longer-name-0123456789", "--"};
    const bool chunked = (data[0] & 1) != 0;
    const std::string boundary = kBoundaries[(data[0] >> 1) % 4];
    const size_t cuts = data[1] % 32;
    if (size < 2 + cuts)
        return 0;
    std::vector<size_t> lengths;
    for (size_t i = 0; i < cuts; ++i)
        lengths.push_back(1 + data[2 + i]);
    const std::string_view body(reinterpret_cast<const char*>(data) + 2 + cuts, size - 2 - cuts);

    Receiver whole(boundary, chunked);
    whole.Receive(body);
    Receiver split(boundary, chunked);
    size_t at = 0;
    for (size_t i = 0; at < body.size(); ++i) {
        const size_t n = lengths.empty() ? 1 : lengths[i % lengths.size()];
        split.Receive(body.substr(at, n));
        at += n;
    }
    Check(whole.out == split.out);
    Check(whole.out.file.size() <= body.size());
    return 0;
}
