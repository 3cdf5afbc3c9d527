#pragma once
// The return of freed heap memory to the system. The allocator keeps what a burst of large
// answers or listings freed (64 clients that each had a folder of 200 000 entries listed leave
// gigabytes behind, resident, although nothing uses them); ReturnFreedMemory hands it back
// (malloc_trim) once the free part of the heap passes a threshold, so that the resident size
// falls back after such a burst instead of staying at its peak.
//
// Threads: any; meant for a periodic timer (it walks the allocator's arenas, a few
// microseconds, and when it trims, a few milliseconds per gigabyte returned).

#include <cstddef>

namespace marlox {

// Free heap memory above which ReturnFreedMemory trims.
inline constexpr size_t kFreedMemoryThreshold = size_t{16} << 20;

// Returns the heap's free memory to the system when it exceeds threshold bytes; the bytes that
// were free before (0 when nothing was done).
size_t ReturnFreedMemory(size_t threshold = kFreedMemoryThreshold);

}  // namespace marlox
