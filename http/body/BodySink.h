#pragma once
// BodySink: where the body source of a connection (CHTTP::read_body) puts a request body.
//
// The source calls body_data with the body's bytes in order, as they arrive (decoded when the
// body is chunked), then body_end once. Both run on the worker that completes the connection's
// receive, one at a time. The bytes given to body_data are the connection's: they are valid
// during the call only.

#include <cstdint>
#include <string_view>

namespace marlox {

enum BodyOutcome : uint8_t {
    BODY_COMPLETE,     // every byte of the body was given: the sink answers the request
    BODY_MALFORMED,    // the chunked framing is broken: 400 goes out, the connection ends
    BODY_TOO_LARGE,    // the body is over the reader's limit: 413 goes out, the connection ends
    BODY_CUT,          // the peer closed, reset or stalled: the connection ends
    BODY_SINK_REFUSED  // body_data answered false: the connection ends
};

class BodySink {
public:
    virtual ~BodySink() = default;
    // The next bytes of the body (never empty). False stops the reading: the connection ends
    // without an answer (the sink reports why).
    virtual bool body_data(std::string_view bytes) = 0;
    // The end of the body: once, after the last body_data. On BODY_COMPLETE the sink answers
    // the request (or ends the connection); on any other outcome the connection answers (400,
    // 413) or ends right after this call, and the sink only cleans up.
    virtual void body_end(BodyOutcome outcome) = 0;
};

}  // namespace marlox
