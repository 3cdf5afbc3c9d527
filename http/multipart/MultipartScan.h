#pragma once
// The multipart/form-data scanner of uploads: the boundary of a Content-Type, the search for
// the data of the part that carries a file, and for the closing delimiter after it; and
// FilePartScanner, which runs them over a body that arrives in pieces.
//
// Pure functions over caller-owned bytes and one small incremental object; no I/O. Offsets and
// sizes are 64-bit.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace marlox::multipart {

// The boundary of a Content-Type value "multipart/form-data;" SPACES "boundary=" rest; false
// when the value has another form.
bool ParseBoundary(std::string_view contentType, std::string& out);
// The offset of the file data in data[begin, end): the first delimiter ("--" boundary)
// directly followed (after 2 bytes) by a Content-Disposition line whose last parameter is
// filename, one more header line, and the empty line. -1 when there is none yet.
int64_t FindFileData(const char* data, int64_t begin, int64_t end, std::string_view delimiter);
// The offset of the first closing delimiter (a line break, "--", the boundary) in
// data[0, length), at the start of its line break; -1 when there is none.
int64_t FindClosingDelimiter(const char* data, int64_t length, std::string_view boundary);

// The file part of a body given in pieces. The bytes before the file data (the preamble) are
// kept until the data is found, up to preambleLimit bytes; then every byte of the data is
// answered except the last boundary length + 4 (the closing delimiter may be split between two
// pieces), until the closing delimiter. Whatever follows it is ignored. Used by one caller at a
// time.
class FilePartScanner {
public:
    enum Result : uint8_t {
        SCAN_NEED_MORE,  // nothing to write yet
        SCAN_DATA,       // data holds file bytes to write (valid until the next call)
        SCAN_END,        // the closing delimiter: data holds the file's last bytes (maybe none)
        SCAN_AFTER_END,  // bytes after the closing delimiter, ignored
        SCAN_ERROR,      // the preamble reached its limit without the file data
    };

    FilePartScanner(std::string boundary, size_t preambleLimit);

    Result Feed(std::string_view bytes, std::string_view& data);
    // The file data was found (the preamble is behind).
    bool in_file() const { return state_ != STATE_PREAMBLE; }
    bool ended() const { return state_ == STATE_ENDED; }

private:
    enum State : uint8_t { STATE_PREAMBLE, STATE_FILE, STATE_ENDED, STATE_FAILED };

    std::string boundary_;
    std::string delimiter_;  // "--" boundary
    size_t keep_;            // bytes kept back while writing: boundary length + 4
    size_t preambleLimit_;
    std::string pending_;  // the preamble, then the file bytes not answered yet
    size_t answered_ = 0;  // bytes at the front of pending_ answered by the last call
    State state_ = STATE_PREAMBLE;
};

}  // namespace marlox::multipart
