#pragma once
// ChunkedDecoder: the chunked transfer coding of a request body, decoded incrementally.
//
//   chunked-body = *chunk last-chunk trailer-section CRLF
//   chunk        = chunk-size [ chunk-ext ] CRLF chunk-data CRLF
//   last-chunk   = 1*"0" [ chunk-ext ] CRLF
//   chunk-size   = 1*HEXDIG
//   chunk-ext    = *( SP / HTAB ) ";" and then any bytes up to the line's CR that are HTAB or
//                  not control characters; ignored
//   trailer-section = *( field-name ":" field-value CRLF ); read and dropped
//
// Bytes in, answers out: the decoder holds no input; it keeps only its state between calls, so
// a body may arrive split at any byte. Lines end with CR LF only (a bare LF is an error: a
// lenient reading of line ends is how two parsers come to disagree about where a body ends).
// A size line is at most kMaxSizeLine bytes with its extensions, the trailer section at most
// kMaxTrailer bytes, a chunk size at most 2^63 - 1 and the whole body at most the limit given
// at construction. One object per body; Reset makes it ready for the next. Not thread-safe:
// one caller at a time.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace marlox {

class ChunkedDecoder {
public:
    static constexpr size_t kMaxSizeLine = 4096;
    static constexpr size_t kMaxTrailer = 4096;

    enum Result : uint8_t {
        CHUNKED_NEED_MORE,  // every byte given was used; the body goes on
        CHUNKED_DATA,       // data holds body bytes (never empty)
        CHUNKED_DONE,       // the body ended, its last CR LF included in consumed
        CHUNKED_ERROR,      // malformed or over a limit: error() says which; stays so
    };
    enum Error : uint8_t {
        CHUNKED_ERR_NONE = 0,
        CHUNKED_ERR_SIZE,            // a size line that does not start with a hexadecimal digit
        CHUNKED_ERR_SIZE_OVERFLOW,   // a chunk size above 2^63 - 1
        CHUNKED_ERR_SIZE_LINE,       // a byte not allowed in a size line, or a bare LF
        CHUNKED_ERR_SIZE_LINE_LONG,  // a size line longer than kMaxSizeLine
        CHUNKED_ERR_DATA_END,        // chunk data not followed by CR LF
        CHUNKED_ERR_TRAILER,         // a trailer line that is not a field line
        CHUNKED_ERR_TRAILER_LONG,    // a trailer section longer than kMaxTrailer
        CHUNKED_ERR_TOO_LARGE,       // the body would exceed the limit
    };

    explicit ChunkedDecoder(uint64_t limit = UINT64_MAX) : limit_(limit) {}

    // Decodes from the start of input. consumed is how many bytes of input were used (always
    // all of them for NEED_MORE; up to the end of data for DATA; up to the body's last byte for
    // DONE). data is set for DATA only and points into input. After DONE or ERROR every call
    // answers the same and consumes nothing.
    Result Decode(std::string_view input, size_t& consumed, std::string_view& data);

    // Starts over for a new body (with a new limit).
    void Reset(uint64_t limit = UINT64_MAX);

    bool done() const { return state_ == STATE_DONE; }
    Error error() const { return error_; }
    uint64_t decoded() const { return decoded_; }  // body bytes answered so far
    // Bytes of chunk data that the next input starts with for certain (0 when it starts with
    // framing): a reader may receive up to that many straight into a buffer of its own.
    uint64_t data_left() const { return state_ == STATE_DATA ? chunkLeft_ : 0; }

private:
    enum State : uint8_t {
        STATE_SIZE_FIRST,   // the first hexadecimal digit of a size
        STATE_SIZE,         // more digits
        STATE_SIZE_SPACE,   // white space after the size, before ";" or CR
        STATE_EXTENSION,    // after the ";", up to CR
        STATE_SIZE_LF,      // the LF of the size line
        STATE_DATA,         // chunk data
        STATE_DATA_CR,      // the CR after chunk data
        STATE_DATA_LF,      // its LF
        STATE_TRAILER,      // the start of a trailer line, or the final CR
        STATE_FIELD_NAME,   // in a trailer field's name
        STATE_FIELD_VALUE,  // in its value, up to CR
        STATE_FIELD_LF,     // the LF of a trailer line
        STATE_FINAL_LF,     // the LF of the empty line that ends the body
        STATE_DONE,
        STATE_ERROR,
    };

    Result Fail(Error error);

    uint64_t limit_;
    uint64_t decoded_ = 0;
    uint64_t chunkLeft_ = 0;    // data bytes of the current chunk still to come
    size_t lineLength_ = 0;     // bytes of the current size line so far
    size_t trailerLength_ = 0;  // bytes of the trailer section so far
    State state_ = STATE_SIZE_FIRST;
    Error error_ = CHUNKED_ERR_NONE;
};

}  // namespace marlox
