#pragma once
// The framing of chunked output, on caller-owned buffers; no allocation, no I/O.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace marlox {

// Framing of a "Transfer-Encoding: chunked" body: each chunk is preceded by CR LF (ending the
// previous chunk's data; not before the first chunk), its size in lower-case hexadecimal and CR
// LF. The stream ends with CR LF (unless no chunk was written), "0", CR LF, CR LF. One framer per
// stream; not shared between threads.
class ChunkFramer {
public:
    static constexpr size_t kMaxPrefix = 2 + 16 + 2;

    // Writes the bytes that go before a chunk of size bytes into out (at least kMaxPrefix bytes)
    // and returns their count. A chunk of 0 bytes would end the stream: nothing is written and
    // 0 is returned, and the caller sends nothing for it.
    size_t ChunkPrefix(uint64_t size, char* out);
    // The bytes that end the stream.
    std::string_view Terminator() const {
        return first_ ? std::string_view("0\r\n\r\n") : std::string_view("\r\n0\r\n\r\n");
    }

private:
    bool first_ = true;
};

}  // namespace marlox
