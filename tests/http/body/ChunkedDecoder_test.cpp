#include "http/body/ChunkedDecoder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace marlox {
namespace {

struct Outcome {
    ChunkedDecoder::Result result = ChunkedDecoder::CHUNKED_NEED_MORE;
    ChunkedDecoder::Error error = ChunkedDecoder::CHUNKED_ERR_NONE;
    std::string data;  // the body as decoded
    size_t used = 0;   // bytes of the input that belong to the body (for DONE)
};

// Feeds the pieces in order, as a connection feeds what each receive brought: what a call did
// not consume is given again, in front of the next piece.
Outcome Feed(const std::vector<std::string>& pieces, uint64_t limit = UINT64_MAX) {
    ChunkedDecoder decoder(limit);
    Outcome out;
    std::string pending;
    size_t offset = 0;  // of pending's start in the whole input
    for (const std::string& piece : pieces) {
        pending += piece;
        for (;;) {
            size_t consumed = 0;
            std::string_view data;
            out.result = decoder.Decode(pending, consumed, data);
            EXPECT_LE(consumed, pending.size());
            if (out.result == ChunkedDecoder::CHUNKED_DATA) {
                EXPECT_FALSE(data.empty());
                EXPECT_GE(data.data(), pending.data());
                EXPECT_LE(data.data() + data.size(), pending.data() + consumed);
                out.data.append(data);
            }
            pending.erase(0, consumed);
            offset += consumed;
            if (out.result == ChunkedDecoder::CHUNKED_DONE) {
                out.used = offset;
                EXPECT_TRUE(decoder.done());
                EXPECT_EQ(decoder.decoded(), out.data.size());
                return out;
            }
            if (out.result == ChunkedDecoder::CHUNKED_ERROR) {
                out.error = decoder.error();
                // And it stays so.
                std::string_view ignored;
                EXPECT_EQ(decoder.Decode("0\r\n\r\n", consumed, ignored), ChunkedDecoder::CHUNKED_ERROR);
                EXPECT_EQ(consumed, 0u);
                return out;
            }
            if (out.result == ChunkedDecoder::CHUNKED_NEED_MORE) {
                EXPECT_TRUE(pending.empty());
                break;
            }
        }
    }
    return out;
}

struct Case {
    const char* label;
    std::string input;
    std::string body;  // the decoded body when the input ends it
    size_t used;       // bytes of input up to the body's end
};

const std::vector<Case>& GoodCases() {
    static const std::vector<Case> cases = {
        {"empty body", "0\r\n\r\n", "", 5},
        {"one chunk", "5\r\nhello\r\n0\r\n\r\n", "hello", 15},
        {"two chunks", "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n", "abcde", 20},
        {"upper and lower hex", "A\r\n0123456789\r\na\r\n0123456789\r\n0\r\n\r\n", "01234567890123456789", 35},
        {"leading zeros", "0005\r\nhello\r\n000\r\n\r\n", "hello", 20},
        {"extensions ignored", "5;name=value;q=\"a;b\"\r\nhello\r\n0;last\r\n\r\n", "hello", 39},
        {"white space before an extension", "5 \t;x\r\nhello\r\n0\r\n\r\n", "hello", 19},
        {"white space after the size", "5  \r\nhello\r\n0\r\n\r\n", "hello", 17},
        {"trailers dropped", "5\r\nhello\r\n0\r\nX-Sum: 1\r\nExpires:\r\n\r\n", "hello", 35},
        {"CR LF inside the data", "4\r\n\r\n\r\n\r\n0\r\n\r\n", "\r\n\r\n", 14},
        {"next request follows", "1\r\nx\r\n0\r\n\r\nGET / HTTP/1.1\r\n\r\n", "x", 11},
        {"obs-text in an extension and a trailer", "1;x=\xE9\r\nx\r\n0\r\nA: \xE9\r\n\r\n", "x", 21},
        {"largest size", "7fffffffffffffff\r\n", "", 0},  // not done: the data is to come
    };
    return cases;
}

TEST(ChunkedDecoder, TableOfBodies) {
    for (const Case& c : GoodCases()) {
        SCOPED_TRACE(c.label);
        Outcome out = Feed({c.input});
        if (c.used == 0) {
            EXPECT_EQ(out.result, ChunkedDecoder::CHUNKED_NEED_MORE);
            continue;
        }
        ASSERT_EQ(out.result, ChunkedDecoder::CHUNKED_DONE) << int(out.error);
        EXPECT_EQ(out.data, c.body);
        EXPECT_EQ(out.used, c.used);
    }
}

// Every split of every input in two, and the input one byte at a time, decode the same.
TEST(ChunkedDecoder, EverySplitDecodesTheSame) {
    for (const Case& c : GoodCases()) {
        SCOPED_TRACE(c.label);
        const Outcome whole = Feed({c.input});
        for (size_t cut = 0; cut <= c.input.size(); ++cut) {
            const Outcome split = Feed({c.input.substr(0, cut), c.input.substr(cut)});
            ASSERT_EQ(split.result, whole.result) << cut;
            EXPECT_EQ(split.data, whole.data) << cut;
            EXPECT_EQ(split.used, whole.used) << cut;
        }
        std::vector<std::string> bytes;
        for (char ch : c.input)
            bytes.emplace_back(1, ch);
        const Outcome single = Feed(bytes);
        EXPECT_EQ(single.result, whole.result);
        EXPECT_EQ(single.data, whole.data);
        EXPECT_EQ(single.used, whole.used);
    }
}

struct FailureCase {
    const char* label;
    std::string input;
    ChunkedDecoder::Error error;
    uint64_t limit = UINT64_MAX;
};

TEST(ChunkedDecoder, EachMalformedBodyGivesItsError) {
    using D = ChunkedDecoder;
    const std::string longExtension = "1;" + std::string(D::kMaxSizeLine, 'x') + "\r\n";
    const std::string longTrailer = "0\r\nX: " + std::string(D::kMaxTrailer, 'v') + "\r\n\r\n";
    const std::vector<FailureCase> cases = {
        {"no size", "\r\n", D::CHUNKED_ERR_SIZE},
        {"sign before the size", "+5\r\nhello\r\n0\r\n\r\n", D::CHUNKED_ERR_SIZE},
        {"space before the size", " 5\r\nhello\r\n0\r\n\r\n", D::CHUNKED_ERR_SIZE},
        {"0x prefix", "0x5\r\nhello\r\n0\r\n\r\n", D::CHUNKED_ERR_SIZE_LINE},
        {"letter after the size", "5g\r\nhello\r\n0\r\n\r\n", D::CHUNKED_ERR_SIZE_LINE},
        {"text after white space", "5 x\r\nhello\r\n0\r\n\r\n", D::CHUNKED_ERR_SIZE_LINE},
        {"bare LF after the size", "5\nhello\r\n0\r\n\r\n", D::CHUNKED_ERR_SIZE_LINE},
        {"CR without LF", "5\rhello\r\n0\r\n\r\n", D::CHUNKED_ERR_SIZE_LINE},
        {"control byte in an extension", "5;a\x01\r\nhello\r\n0\r\n\r\n", D::CHUNKED_ERR_SIZE_LINE},
        {"LF in an extension", "5;a\nhello\r\n0\r\n\r\n", D::CHUNKED_ERR_SIZE_LINE},
        {"size above 63 bits", "8000000000000000\r\n", D::CHUNKED_ERR_SIZE_OVERFLOW},
        {"size of 17 digits", "10000000000000000\r\n", D::CHUNKED_ERR_SIZE_OVERFLOW},
        {"size line too long", longExtension, D::CHUNKED_ERR_SIZE_LINE_LONG},
        {"zeros beyond the line limit", std::string(D::kMaxSizeLine + 1, '0'), D::CHUNKED_ERR_SIZE_LINE_LONG},
        {"data longer than its size", "3\r\nabcd\r\n0\r\n\r\n", D::CHUNKED_ERR_DATA_END},
        {"data followed by a bare LF", "3\r\nabc\n0\r\n\r\n", D::CHUNKED_ERR_DATA_END},
        {"data followed by CR only", "3\r\nabc\r0\r\n\r\n", D::CHUNKED_ERR_DATA_END},
        {"trailer without a colon", "0\r\nX-Sum\r\n\r\n", D::CHUNKED_ERR_TRAILER},
        {"folded trailer", "0\r\nX: a\r\n b\r\n\r\n", D::CHUNKED_ERR_TRAILER},
        {"space before a trailer's colon", "0\r\nX : a\r\n\r\n", D::CHUNKED_ERR_TRAILER},
        {"bare LF ends the trailers", "0\r\n\n", D::CHUNKED_ERR_TRAILER},
        {"bare LF after a trailer", "0\r\nX: a\n\r\n", D::CHUNKED_ERR_TRAILER},
        {"control byte in a trailer", "0\r\nX: a\x7F\r\n\r\n", D::CHUNKED_ERR_TRAILER},
        {"trailer section too long", longTrailer, D::CHUNKED_ERR_TRAILER_LONG},
        {"chunk beyond the limit", "6\r\nhello!\r\n0\r\n\r\n", D::CHUNKED_ERR_TOO_LARGE, 5},
        {"chunks beyond the limit together", "3\r\nabc\r\n3\r\ndef\r\n0\r\n\r\n", D::CHUNKED_ERR_TOO_LARGE, 5},
        {"a zero limit", "1\r\nx\r\n0\r\n\r\n", D::CHUNKED_ERR_TOO_LARGE, 0},
    };
    for (const FailureCase& c : cases) {
        SCOPED_TRACE(c.label);
        const Outcome whole = Feed({c.input}, c.limit);
        ASSERT_EQ(whole.result, D::CHUNKED_ERROR);
        EXPECT_EQ(whole.error, c.error);
        // Split anywhere, the same error.
        for (size_t cut = 0; cut <= c.input.size(); ++cut) {
            const Outcome split = Feed({c.input.substr(0, cut), c.input.substr(cut)}, c.limit);
            ASSERT_EQ(split.result, D::CHUNKED_ERROR) << cut;
            EXPECT_EQ(split.error, c.error) << cut;
        }
    }
    // At the limit exactly is fine.
    EXPECT_EQ(Feed({"5\r\nhello\r\n0\r\n\r\n"}, 5).result, D::CHUNKED_DONE);
    EXPECT_EQ(Feed({"0\r\n\r\n"}, 0).result, D::CHUNKED_DONE);
}

TEST(ChunkedDecoder, ResetStartsANewBody) {
    ChunkedDecoder decoder(1);
    size_t consumed = 0;
    std::string_view data;
    EXPECT_EQ(decoder.Decode("2\r\n", consumed, data), ChunkedDecoder::CHUNKED_ERROR);
    decoder.Reset(2);
    EXPECT_EQ(decoder.error(), ChunkedDecoder::CHUNKED_ERR_NONE);
    EXPECT_EQ(decoder.Decode("2\r\nab", consumed, data), ChunkedDecoder::CHUNKED_DATA);
    EXPECT_EQ(data, "ab");
    EXPECT_EQ(consumed, 5u);
    EXPECT_EQ(decoder.Decode("\r\n0\r\n\r\nrest", consumed, data), ChunkedDecoder::CHUNKED_DONE);
    EXPECT_EQ(consumed, 7u);
    EXPECT_EQ(decoder.decoded(), 2u);
    EXPECT_EQ(decoder.Decode("rest", consumed, data), ChunkedDecoder::CHUNKED_DONE);
    EXPECT_EQ(consumed, 0u);
}

}  // namespace
}  // namespace marlox
