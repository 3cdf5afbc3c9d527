#include "base/MemoryReturn.h"

#include <malloc.h>

namespace marlox {

size_t ReturnFreedMemory(size_t threshold) {
    // Free chunks of the heaps (fordblks) and of mappings kept for reuse: what a trim can give
    // back. An allocator other than glibc's (a sanitizer's) reports what it reports, or nothing.
    const struct mallinfo2 info = ::mallinfo2();
    const size_t free = info.fordblks;
    if (free <= threshold)
        return 0;
    ::malloc_trim(0);
    return free;
}

}  // namespace marlox
