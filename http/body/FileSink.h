#pragma once
// FileSink: a body sink that writes the body into an open file from a given offset on, with
// positional writes (the file's own position is not used, so several sinks may write one file
// at their own offsets). Each write is one buffer at one offset and touches nothing else: a job
// that a pool of blocking workers can run as it is. What is done at the body's end is the
// derived class's (body_end; nothing here); an owner that only needs the writes uses write.
//
// The file belongs to the caller and outlives the sink.

#include <cstdint>
#include <string_view>

#include "base/CDiskFile.h"
#include "http/body/BodySink.h"

namespace marlox {

class FileSink : public BodySink {
public:
    FileSink(CDiskFile& file, uint64_t offset) : file_(file), offset_(offset) {}

    // Writes bytes at the offset and moves the offset past them; false when not all of them
    // could be written (the offset then stays).
    bool write(std::string_view bytes);
    bool body_data(std::string_view bytes) override { return write(bytes); }
    // Nothing: a derived class that answers at the body's end says what.
    void body_end(BodyOutcome /*outcome*/) override {}

    uint64_t offset() const { return offset_; }

private:
    CDiskFile& file_;
    uint64_t offset_;
};

}  // namespace marlox
