#pragma once
// The allocator's thresholds for a server whose requests build answers of a few megabytes.
//
// With the allocator's defaults a freed block of more than 128 KiB may be given back to the
// system at once (a heap's free top above the trim threshold is dropped with
// madvise(MADV_DONTNEED), and a mapped block is unmapped), and the thresholds move with the
// sizes freed. A listing of 5 000 entries builds a vector of entries and an answer of about a
// megabyte each; when that memory is dropped after every answer, the next one faults every page
// in again: about 230 page faults and 5 % more CPU per listing, measured.
//
// ConfigureAllocator fixes the thresholds: blocks up to 4 MiB come from the heaps, and a heap
// keeps up to 8 MiB free at its top for the next request. Larger blocks are mapped and unmapped
// as before, and memory beyond the kept top still goes back to the system.
//
// Threads: call once at start, before the threads that serve requests exist.

namespace marlox {

inline constexpr int kAllocatorMappedFrom = 4 << 20;
inline constexpr int kAllocatorKeptTop = 8 << 20;

void ConfigureAllocator();

}  // namespace marlox
