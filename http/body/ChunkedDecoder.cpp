#include "http/body/ChunkedDecoder.h"

#include <algorithm>

namespace marlox {

namespace {

using Byte = unsigned char;

constexpr uint64_t kLargestSize = static_cast<uint64_t>(INT64_MAX);

int HexValue(Byte c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if ((c | 0x20) >= 'a' && (c | 0x20) <= 'f')
        return (c | 0x20) - 'a' + 10;
    return -1;
}

bool IsTokenChar(Byte c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           (c != 0 && std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos);
}

// HTAB, SP, visible ASCII and every byte above it (obs-text): what a field value or an
// extension may hold.
bool IsTextByte(Byte c) { return c == '\t' || (c >= 0x20 && c != 0x7F); }

}  // namespace

void ChunkedDecoder::Reset(uint64_t limit) {
    limit_ = limit;
    decoded_ = 0;
    chunkLeft_ = 0;
    lineLength_ = 0;
    trailerLength_ = 0;
    state_ = STATE_SIZE_FIRST;
    error_ = CHUNKED_ERR_NONE;
}

ChunkedDecoder::Result ChunkedDecoder::Fail(Error error) {
    state_ = STATE_ERROR;
    error_ = error;
    return CHUNKED_ERROR;
}

ChunkedDecoder::Result ChunkedDecoder::Decode(std::string_view input, size_t& consumed, std::string_view& data) {
    consumed = 0;
    data = {};
    const size_t n = input.size();
    size_t i = 0;
    while (i < n) {
        if (state_ == STATE_DATA) {
            const size_t take = static_cast<size_t>(std::min<uint64_t>(chunkLeft_, n - i));
            data = input.substr(i, take);
            chunkLeft_ -= take;
            decoded_ += take;
            if (chunkLeft_ == 0)
                state_ = STATE_DATA_CR;
            consumed = i + take;
            return CHUNKED_DATA;
        }
        if (state_ == STATE_DONE) {
            consumed = i;
            return CHUNKED_DONE;
        }
        if (state_ == STATE_ERROR)
            return CHUNKED_ERROR;
        const Byte c = static_cast<Byte>(input[i++]);
        switch (state_) {
            case STATE_SIZE_FIRST:
            case STATE_SIZE: {
                if (++lineLength_ > kMaxSizeLine)
                    return Fail(CHUNKED_ERR_SIZE_LINE_LONG);
                const int digit = HexValue(c);
                if (digit >= 0) {
                    if (chunkLeft_ > (kLargestSize - static_cast<uint64_t>(digit)) / 16)
                        return Fail(CHUNKED_ERR_SIZE_OVERFLOW);
                    chunkLeft_ = chunkLeft_ * 16 + static_cast<uint64_t>(digit);
                    // Refused as soon as the size says so, before any of its data arrives.
                    if (chunkLeft_ > limit_ - std::min(limit_, decoded_))
                        return Fail(CHUNKED_ERR_TOO_LARGE);
                    state_ = STATE_SIZE;
                } else if (state_ == STATE_SIZE_FIRST) {
                    return Fail(CHUNKED_ERR_SIZE);
                } else if (c == '\r') {
                    state_ = STATE_SIZE_LF;
                } else if (c == ';') {
                    state_ = STATE_EXTENSION;
                } else if (c == ' ' || c == '\t') {
                    state_ = STATE_SIZE_SPACE;
                } else {
                    return Fail(CHUNKED_ERR_SIZE_LINE);
                }
                break;
            }
            case STATE_SIZE_SPACE:
                if (++lineLength_ > kMaxSizeLine)
                    return Fail(CHUNKED_ERR_SIZE_LINE_LONG);
                if (c == '\r')
                    state_ = STATE_SIZE_LF;
                else if (c == ';')
                    state_ = STATE_EXTENSION;
                else if (c != ' ' && c != '\t')
                    return Fail(CHUNKED_ERR_SIZE_LINE);
                break;
            case STATE_EXTENSION:
                if (++lineLength_ > kMaxSizeLine)
                    return Fail(CHUNKED_ERR_SIZE_LINE_LONG);
                if (c == '\r')
                    state_ = STATE_SIZE_LF;
                else if (!IsTextByte(c))
                    return Fail(CHUNKED_ERR_SIZE_LINE);
                break;
            case STATE_SIZE_LF:
                if (c != '\n')
                    return Fail(CHUNKED_ERR_SIZE_LINE);
                lineLength_ = 0;
                state_ = chunkLeft_ == 0 ? STATE_TRAILER : STATE_DATA;
                break;
            case STATE_DATA_CR:
                if (c != '\r')
                    return Fail(CHUNKED_ERR_DATA_END);
                state_ = STATE_DATA_LF;
                break;
            case STATE_DATA_LF:
                if (c != '\n')
                    return Fail(CHUNKED_ERR_DATA_END);
                state_ = STATE_SIZE_FIRST;
                break;
            case STATE_TRAILER:
            case STATE_FIELD_NAME:
            case STATE_FIELD_VALUE:
            case STATE_FIELD_LF:
            case STATE_FINAL_LF:
                if (++trailerLength_ > kMaxTrailer)
                    return Fail(CHUNKED_ERR_TRAILER_LONG);
                if (state_ == STATE_TRAILER) {
                    if (c == '\r')
                        state_ = STATE_FINAL_LF;
                    else if (IsTokenChar(c))
                        state_ = STATE_FIELD_NAME;
                    else
                        return Fail(CHUNKED_ERR_TRAILER);
                } else if (state_ == STATE_FIELD_NAME) {
                    if (c == ':')
                        state_ = STATE_FIELD_VALUE;
                    else if (!IsTokenChar(c))
                        return Fail(CHUNKED_ERR_TRAILER);
                } else if (state_ == STATE_FIELD_VALUE) {
                    if (c == '\r')
                        state_ = STATE_FIELD_LF;
                    else if (!IsTextByte(c))
                        return Fail(CHUNKED_ERR_TRAILER);
                } else if (state_ == STATE_FIELD_LF) {
                    if (c != '\n')
                        return Fail(CHUNKED_ERR_TRAILER);
                    state_ = STATE_TRAILER;
                } else {
                    if (c != '\n')
                        return Fail(CHUNKED_ERR_TRAILER);
                    state_ = STATE_DONE;
                    consumed = i;
                    return CHUNKED_DONE;
                }
                break;
            case STATE_DATA:
            case STATE_DONE:
            case STATE_ERROR:
                break;  // answered before a byte is taken
        }
    }
    consumed = n;
    if (state_ == STATE_DONE)
        return CHUNKED_DONE;
    if (state_ == STATE_ERROR)
        return CHUNKED_ERROR;
    return CHUNKED_NEED_MORE;
}

}  // namespace marlox
