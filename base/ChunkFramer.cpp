/*
 * Frames chunks, remembering only whether one came before: 26 bytes give "1a" CR LF, with CR LF in
 * front after the first.
 */
#include "base/ChunkFramer.h"

#include <charconv>

namespace marlox {

size_t ChunkFramer::ChunkPrefix(uint64_t size, char* out) {
    if (size == 0)
        return 0;
    char* p = out;
    if (!first_) {
        *p++ = '\r';
        *p++ = '\n';
    }
    first_ = false;
    p = std::to_chars(p, p + 16, size, 16).ptr;
    *p++ = '\r';
    *p++ = '\n';
    return static_cast<size_t>(p - out);
}

}  // namespace marlox
