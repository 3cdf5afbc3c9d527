#include "web/zip/Crc32.h"

#include <zlib.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace marlox {

uint32_t Crc32Portable(uint32_t crc, const void* data, size_t size) {
    return static_cast<uint32_t>(crc32_z(crc, static_cast<const Bytef*>(data), size));
}

#if defined(__x86_64__)
namespace {

// Folding multiplies the 128-bit remainder by x^k mod P, one 64-bit half at a time, and adds the
// next block: the result stays congruent modulo P to all the message so far, so the CRC of the 16
// bytes it ends with equals the CRC of the whole prefix. The constants are x^k mod P, bit-reflected
// and shifted left by one (the product of two reflected operands comes out one bit short):
// k = 512 + 32 and 512 - 32 to step over four registers (64 bytes), 128 + 32 and 128 - 32 to step
// over one.
constexpr long long kFold64Low = 0x154442bd4;
constexpr long long kFold64High = 0x1c6e41596;
constexpr long long kFold16Low = 0x1751997d0;
constexpr long long kFold16High = 0x0ccaa009e;

__attribute__((target("pclmul"))) inline __m128i Fold(__m128i x, __m128i k, __m128i next) {
    const __m128i low = _mm_clmulepi64_si128(x, k, 0x00);
    const __m128i high = _mm_clmulepi64_si128(x, k, 0x11);
    return _mm_xor_si128(_mm_xor_si128(low, high), next);
}

inline __m128i Load(const unsigned char* at) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at)); }

// size >= 64.
__attribute__((target("pclmul"))) uint32_t FoldedCrc32(uint32_t crc, const unsigned char* at, size_t size) {
    // zlib's crc is the inverted register; the register is added to the first four bytes.
    __m128i x0 = _mm_xor_si128(Load(at), _mm_cvtsi32_si128(static_cast<int>(~crc)));
    __m128i x1 = Load(at + 16);
    __m128i x2 = Load(at + 32);
    __m128i x3 = Load(at + 48);
    at += 64;
    size -= 64;
    const __m128i step64 = _mm_set_epi64x(kFold64High, kFold64Low);
    while (size >= 64) {
        x0 = Fold(x0, step64, Load(at));
        x1 = Fold(x1, step64, Load(at + 16));
        x2 = Fold(x2, step64, Load(at + 32));
        x3 = Fold(x3, step64, Load(at + 48));
        at += 64;
        size -= 64;
    }
    const __m128i step16 = _mm_set_epi64x(kFold16High, kFold16Low);
    __m128i x = Fold(x0, step16, x1);
    x = Fold(x, step16, x2);
    x = Fold(x, step16, x3);
    while (size >= 16) {
        x = Fold(x, step16, Load(at));
        at += 16;
        size -= 16;
    }
    // The register of the prefix is the CRC, from a zero register, of the 16 folded bytes.
    alignas(16) unsigned char folded[16];
    _mm_store_si128(reinterpret_cast<__m128i*>(folded), x);
    const uint32_t prefix = Crc32Portable(0xFFFFFFFFu, folded, sizeof folded);
    return Crc32Portable(prefix, at, size);
}

bool HasCarrylessMultiply() {
    static const bool has = __builtin_cpu_supports("pclmul") != 0;
    return has;
}

}  // namespace

uint32_t Crc32(uint32_t crc, const void* data, size_t size) {
    if (size < 64 || !HasCarrylessMultiply())
        return Crc32Portable(crc, data, size);
    return FoldedCrc32(crc, static_cast<const unsigned char*>(data), size);
}
#else
uint32_t Crc32(uint32_t crc, const void* data, size_t size) { return Crc32Portable(crc, data, size); }
#endif

}  // namespace marlox
