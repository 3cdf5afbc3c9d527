#include "base/Allocator.h"

#include <malloc.h>

namespace marlox {

void ConfigureAllocator() {
    // Setting either threshold also stops the allocator from moving them by itself.
    ::mallopt(M_MMAP_THRESHOLD, kAllocatorMappedFrom);
    ::mallopt(M_TRIM_THRESHOLD, kAllocatorKeptTop);
}

}  // namespace marlox
