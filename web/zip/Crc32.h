#pragma once
// The CRC-32 of ZIP entries: the polynomial 0x04C11DB7, reflected, pre- and post-inverted, as
// zlib's crc32 computes it, and chainable the same way: Crc32(Crc32(0, a), b) == Crc32(0, a + b).
//
// On x86-64 processors with carry-less multiplication (checked once, at the first call) blocks of
// 64 bytes and more are folded with PCLMULQDQ, 64 bytes a step, which costs about a tenth of an
// instruction a byte where zlib's table code costs 3.7; the last 16 folded bytes and the tail go
// through zlib. Elsewhere it is zlib's code. Safe to call from any thread.
#include <cstddef>
#include <cstdint>

namespace marlox {

uint32_t Crc32(uint32_t crc, const void* data, size_t size);

// zlib's table code alone: what Crc32 must equal everywhere.
uint32_t Crc32Portable(uint32_t crc, const void* data, size_t size);

}  // namespace marlox
