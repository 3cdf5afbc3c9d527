#pragma once
// Composition of HTTP response headers and the content types of files. Plain functions on
// caller-owned buffers; no allocation, no I/O. The framing of chunked output is base/ChunkFramer.h.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace marlox {

// Capacity of a connection's response header buffer.
inline constexpr int kResponseHeaderSize = 4608;

// Each Append writes at buffer + length and advances length. A text that would make the
// header longer than capacity (the buffer's size, at most kResponseHeaderSize) is not written
// at all and the call answers false; buffer and length are then unchanged.

// "HTTP/1.1 <code> <reason>\r\n"; the version is always HTTP/1.1.
bool AppendStatusLine(char* buffer, int& length, int code, std::string_view reason, int capacity = kResponseHeaderSize);
// "<name>: <value>\r\n"
bool AppendHeaderLine(char* buffer, int& length, std::string_view name, std::string_view value,
                      int capacity = kResponseHeaderSize);
// "<name>: <decimal value>\r\n" (64-bit: files of 2 GiB and more carry their true size)
bool AppendHeaderLine(char* buffer, int& length, std::string_view name, int64_t value,
                      int capacity = kResponseHeaderSize);
// "\r\n", the empty line that ends the header.
bool AppendEndOfHeader(char* buffer, int& length, int capacity = kResponseHeaderSize);

// Content type of a file from the extension after the last "." of the whole name (so a dot in
// a folder name counts when the last component has none), compared case-sensitively with a
// fixed table of 35 lower-case extensions: "text/plain" without a dot, "application/octet-stream"
// when nothing in the table matches.
const char* mime_type_for(std::string_view fileName);

// The reason phrase of a status code the server answers with ("Not Found" for 404, "Locked" for
// 423, the tus protocol's "Checksum Mismatch" for 460); "Internal Server Error" for a code it does
// not know.
const char* ReasonPhrase(int status);

}  // namespace marlox
