#pragma once
// Composition of HTTP response headers, the content types of files, and the framing of
// chunked output. Plain functions on caller-owned buffers; no allocation, no I/O.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace marlox {

// Capacity of a connection's response header buffer.
inline constexpr int kResponseHeaderSize = 4608;

// Each Append writes at buffer + length and advances length. A text that would make the
// header longer than kResponseHeaderSize is not written at all and the call answers false;
// buffer and length are then unchanged.

// "HTTP/1.1 <code> <reason>\r\n"; the version is always HTTP/1.1.
bool AppendStatusLine(char* buffer, int& length, int code, std::string_view reason);
// "<name>: <value>\r\n"
bool AppendHeaderLine(char* buffer, int& length, std::string_view name, std::string_view value);
// "<name>: <decimal value>\r\n" (64-bit: files of 2 GiB and more carry their true size)
bool AppendHeaderLine(char* buffer, int& length, std::string_view name, int64_t value);
// "\r\n", the empty line that ends the header.
bool AppendEndOfHeader(char* buffer, int& length);

// Content type of a file from the extension after the last "." of the whole name (so a dot in
// a folder name counts when the last component has none), compared case-sensitively with a
// fixed table of 35 lower-case extensions: "text/plain" without a dot, "application/octet-stream"
// when nothing in the table matches.
const char* mime_type_for(std::string_view fileName);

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
