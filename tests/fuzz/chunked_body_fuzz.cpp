// libFuzzer target: the chunked request-body decoder. The first byte chooses how the rest is
// cut into pieces (as receives would cut it); every cutting must decode like the whole input
// given at once, and like a plain second reading of the framing written here over the whole
// input.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "http/body/ChunkedDecoder.h"

namespace {

using marlox::ChunkedDecoder;

// Aborting makes libFuzzer report a crash and keep the input; unlike assert, it still works when
// NDEBUG is defined.
void Check(bool condition) {
    if (!condition)
        std::abort();
}

// What one reading of the input came to. Reference leaves error at its default, so error codes are
// compared only between two runs of Decode.
struct Outcome {
    ChunkedDecoder::Result result = ChunkedDecoder::CHUNKED_NEED_MORE;
    ChunkedDecoder::Error error = ChunkedDecoder::CHUNKED_ERR_NONE;
    std::string data;
    // Set only on DONE, as the count of input bytes up to the end of the body; it stays 0 for the
    // other results.
    size_t used = 0;
};

// Feeds the decoder piece by piece, as a connection would. The cuts must ascend and stay within
// the input, since each piece is the span from the previous cut to the next.
Outcome Decode(std::string_view input, const std::vector<size_t>& cuts, uint64_t limit) {
    ChunkedDecoder decoder(limit);
    Outcome out;
    std::string pending;
    size_t from = 0;
    size_t offset = 0;
    std::vector<size_t> ends = cuts;
    ends.push_back(input.size());
    for (size_t end : ends) {
        pending.append(input.substr(from, end - from));
        from = end;
        // One piece can hold several chunks, so the decoder is called until it asks for more,
        // finishes or fails.
        for (;;) {
            size_t consumed = 0;
            std::string_view data;
            out.result = decoder.Decode(pending, consumed, data);
            Check(consumed <= pending.size());
            if (out.result == ChunkedDecoder::CHUNKED_DATA) {
                // The data must be a view into the consumed part of pending, so it is copied out
                // before the erase below invalidates it.
                Check(!data.empty() && data.data() >= pending.data() &&
                      data.data() + data.size() <= pending.data() + consumed);
                out.data.append(data);
            }
            pending.erase(0, consumed);
            offset += consumed;
            if (out.result == ChunkedDecoder::CHUNKED_DONE) {
                out.used = offset;
                Check(decoder.decoded() == out.data.size() && out.data.size() <= limit);
                return out;
            }
            if (out.result == ChunkedDecoder::CHUNKED_ERROR) {
                out.error = decoder.error();
                Check(out.error != ChunkedDecoder::CHUNKED_ERR_NONE);
                return out;
            }
            if (out.result == ChunkedDecoder::CHUNKED_NEED_MORE) {
                // The decoder has to take in even a half-read size line and remember it itself;
                // the caller keeps no bytes back between pieces.
                Check(pending.empty());
                break;
            }
        }
    }
    return out;
}

bool IsHex(unsigned char c) { return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f'); }
// Bytes from 0x80 up count as text; control characters other than tab, and DEL, do not.
bool IsText(unsigned char c) { return c == '\t' || (c >= 0x20 && c != 0x7F); }
bool IsToken(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           (c != 0 && std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos);
}

// The second reading: whole input, line by line. Answers DONE with the body and its length,
// ERROR, or NEED_MORE (the input ends inside the body). Limits as the decoder's.
Outcome Reference(std::string_view in, uint64_t limit) {
    Outcome out;
    size_t p = 0;
    auto fail = [&] {
        out.result = ChunkedDecoder::CHUNKED_ERROR;
        return out;
    };
    auto more = [&] {
        out.result = ChunkedDecoder::CHUNKED_NEED_MORE;
        return out;
    };
    for (;;) {
        // The size line.
        const size_t lineStart = p;
        // In this line p - lineStart + 1 is the position of the current byte counted from 1, so
        // the 4096th byte is still accepted and a 4097th is refused.
        uint64_t size = 0;
        if (p >= in.size())
            return more();
        if (!IsHex(static_cast<unsigned char>(in[p])))
            return fail();
        while (p < in.size() && IsHex(static_cast<unsigned char>(in[p]))) {
            const unsigned char c = static_cast<unsigned char>(in[p]);
            const uint64_t digit = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
            // Tested before multiplying, so size stays within INT64_MAX: 0x7FFFFFFFFFFFFFF
            // followed by F just fits, while 0x800000000000000 followed by any digit is refused.
            if (size > (static_cast<uint64_t>(INT64_MAX) - digit) / 16 || p - lineStart + 1 > 4096)
                return fail();
            size = size * 16 + digit;
            // Tested at each digit, so an oversized chunk fails before its line is complete. With
            // a limit of 64 and 60 bytes held, size 4 passes and 5 fails. The subtraction can't
            // wrap, because earlier chunks passed the same test.
            if (size > limit - out.data.size())
                return fail();
            ++p;
        }
        while (p < in.size() && (in[p] == ' ' || in[p] == '\t') && p - lineStart + 1 <= 4096)
            ++p;
        if (p < in.size() && in[p] == ';') {
            while (p < in.size() && in[p] != '\r' && IsText(static_cast<unsigned char>(in[p])) &&
                   p - lineStart + 1 <= 4096)
                ++p;
        }
        // The loops above also stop at the length limit. A byte waiting there is an error, but
        // input that ends there is merely incomplete.
        if (p - lineStart + 1 > 4096 && p < in.size())
            return fail();
        if (p >= in.size())
            return more();
        if (in[p] != '\r')
            return fail();
        if (p - lineStart + 1 > 4096)
            return fail();
        if (++p >= in.size())
            return more();
        if (in[p++] != '\n')
            return fail();
        // The zero chunk has no data and no line end of its own; the trailer section follows
        // directly.
        if (size == 0)
            break;
        const size_t take = static_cast<size_t>(std::min<uint64_t>(size, in.size() - p));
        // A cut-off chunk still adds the bytes present, which makes the data comparable on
        // NEED_MORE too.
        out.data.append(in.substr(p, take));
        p += take;
        if (take < size)
            return more();
        if (p >= in.size())
            return more();
        if (in[p++] != '\r')
            return fail();
        if (p >= in.size())
            return more();
        if (in[p++] != '\n')
            return fail();
    }
    // The trailer section.
    const size_t trailerStart = p;
    for (;;) {
        if (p >= in.size())
            return more();
        if (p - trailerStart + 1 > 4096)
            return fail();
        // A CR where a name would start is the empty line that ends the body. For "0\r\n\r\n" the
        // trailer starts at 3, the LF is at 4 and used becomes 5.
        if (in[p] == '\r') {
            ++p;
            if (p >= in.size())
                return more();
            if (p - trailerStart + 1 > 4096 || in[p] != '\n')
                return fail();
            out.result = ChunkedDecoder::CHUNKED_DONE;
            out.used = p + 1;
            return out;
        }
        if (!IsToken(static_cast<unsigned char>(in[p])))
            return fail();
        while (p < in.size() && IsToken(static_cast<unsigned char>(in[p])) && p - trailerStart + 1 <= 4096)
            ++p;
        if (p < in.size() && p - trailerStart + 1 > 4096)
            return fail();
        if (p >= in.size())
            return more();
        // The colon must follow the name at once; a space before it is an error.
        if (in[p++] != ':')
            return fail();
        while (p < in.size() && in[p] != '\r' && IsText(static_cast<unsigned char>(in[p])) &&
               p - trailerStart + 1 <= 4096)
            ++p;
        if (p < in.size() && p - trailerStart + 1 > 4096)
            return fail();
        if (p >= in.size())
            return more();
        if (in[p++] != '\r')
            return fail();
        if (p < in.size() && p - trailerStart + 1 > 4096)
            return fail();
        if (p >= in.size())
            return more();
        if (in[p++] != '\n')
            return fail();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
    if (size < 2)
        return 0;
    // The first byte: how the input is cut (a piece length of 1 to 16 bytes, 0: whole) and
    // whether the body has a small limit.
    const unsigned mode = bytes[0];
    const uint64_t limit = (mode & 0x80) != 0 ? 64 : UINT64_MAX;
    const std::string_view input(reinterpret_cast<const char*>(bytes + 1), size - 1);
    const Outcome whole = Decode(input, {}, limit);
    std::vector<size_t> cuts;
    const size_t step = mode & 0x0F;
    // A step of 0 would leave the loop below at position 0 for ever.
    if (step != 0) {
        // Adding at % 3 makes the pieces uneven: step 1 cuts at 1, 3, 4, 6, 7 and so on.
        for (size_t at = step; at < input.size(); at += step + (at % 3))
            cuts.push_back(at);
    }
    const Outcome split = Decode(input, cuts, limit);
    Check(split.result == whole.result && split.error == whole.error && split.data == whole.data &&
          split.used == whole.used);

    const Outcome ref = Reference(input, limit);
    // On ERROR only the result is compared with the second reading, not the error code or the data
    // gathered before it.
    Check(ref.result == whole.result);
    if (whole.result == ChunkedDecoder::CHUNKED_DONE)
        Check(ref.data == whole.data && ref.used == whole.used && whole.used <= input.size());
    if (whole.result == ChunkedDecoder::CHUNKED_NEED_MORE)
        Check(ref.data == whole.data);
    return 0;
}
