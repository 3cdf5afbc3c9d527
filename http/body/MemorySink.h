#pragma once
// MemorySink: a body sink that collects the body in a bounded buffer of the caller's. A body
// that would not fit is refused (body_data answers false) and nothing of it past the room is
// written. What is done at the body's end is the derived class's (body_end).

#include <cstddef>
#include <cstring>
#include <string_view>

#include "http/body/BodySink.h"

namespace marlox {

class MemorySink : public BodySink {
public:
    // buffer holds capacity bytes and outlives the sink; filled bytes of it are taken already.
    MemorySink(char* buffer, size_t capacity, size_t filled = 0)
        : buffer_(buffer), capacity_(capacity), filled_(filled) {}

    bool body_data(std::string_view bytes) override {
        if (bytes.size() > capacity_ - filled_)
            return false;
        std::memcpy(buffer_ + filled_, bytes.data(), bytes.size());
        filled_ += bytes.size();
        return true;
    }

    std::string_view contents() const { return {buffer_, filled_}; }

private:
    char* buffer_;
    size_t capacity_;
    size_t filled_;
};

}  // namespace marlox
