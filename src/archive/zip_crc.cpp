#include "archive/zip_crc.hpp"

#include <zlib.h>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define VV_ZIP_CRC_CLMUL 1
#endif

namespace vv::zip {

#ifdef VV_ZIP_CRC_CLMUL
namespace {

#define VV_CLMUL_TARGET __attribute__((target("pclmul,sse4.1")))

VV_CLMUL_TARGET inline __m128i load(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }

// acc * x^128 folded onto next, modulo the polynomial (k pair in k).
VV_CLMUL_TARGET inline __m128i fold(__m128i acc, __m128i next, __m128i k) {
    __m128i lo = _mm_clmulepi64_si128(acc, k, 0x00);
    __m128i hi = _mm_clmulepi64_si128(acc, k, 0x11);
    return _mm_xor_si128(_mm_xor_si128(hi, next), lo);
}

// Folding with carry-less multiplication, after "Fast CRC Computation for
// Generic Polynomials Using PCLMULQDQ Instruction" (Gopal, Ozturk et al.,
// Intel, 2009), with the bit-reflected constants of the CRC-32 polynomial
// 0x04C11DB7 given there. Works on the inverted CRC; len is a multiple of 16
// and at least 64.
VV_CLMUL_TARGET uint32_t crc32_clmul(uint32_t crc, const uint8_t* buf, size_t len) {
    alignas(16) static const uint64_t k1k2[] = {0x0154442bd4, 0x01c6e41596};
    alignas(16) static const uint64_t k3k4[] = {0x01751997d0, 0x00ccaa009e};
    alignas(16) static const uint64_t k5k0[] = {0x0163cd6124, 0x0000000000};
    alignas(16) static const uint64_t poly[] = {0x01db710641, 0x01f7011641};

    __m128i x1 = load(buf + 0x00), x2 = load(buf + 0x10), x3 = load(buf + 0x20), x4 = load(buf + 0x30);
    x1 = _mm_xor_si128(x1, _mm_cvtsi32_si128(static_cast<int>(crc)));
    __m128i x0 = _mm_load_si128(reinterpret_cast<const __m128i*>(k1k2));
    buf += 64;
    len -= 64;

    // Four lanes of 16 bytes folded in parallel.
    while (len >= 64) {
        x1 = fold(x1, load(buf + 0x00), x0);
        x2 = fold(x2, load(buf + 0x10), x0);
        x3 = fold(x3, load(buf + 0x20), x0);
        x4 = fold(x4, load(buf + 0x30), x0);
        buf += 64;
        len -= 64;
    }

    // The four lanes into one.
    x0 = _mm_load_si128(reinterpret_cast<const __m128i*>(k3k4));
    x1 = fold(x1, x2, x0);
    x1 = fold(x1, x3, x0);
    x1 = fold(x1, x4, x0);
    while (len >= 16) {
        x1 = fold(x1, load(buf), x0);
        buf += 16;
        len -= 16;
    }

    // 128 bits to 64.
    __m128i mask = _mm_setr_epi32(~0, 0, ~0, 0);
    x2 = _mm_clmulepi64_si128(x1, x0, 0x10);
    x1 = _mm_xor_si128(_mm_srli_si128(x1, 8), x2);
    x0 = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(k5k0));
    x2 = _mm_srli_si128(x1, 4);
    x1 = _mm_and_si128(x1, mask);
    x1 = _mm_clmulepi64_si128(x1, x0, 0x00);
    x1 = _mm_xor_si128(x1, x2);

    // Barrett reduction to 32 bits.
    x0 = _mm_load_si128(reinterpret_cast<const __m128i*>(poly));
    x2 = _mm_and_si128(x1, mask);
    x2 = _mm_clmulepi64_si128(x2, x0, 0x10);
    x2 = _mm_and_si128(x2, mask);
    x2 = _mm_clmulepi64_si128(x2, x0, 0x00);
    x1 = _mm_xor_si128(x1, x2);
    return static_cast<uint32_t>(_mm_extract_epi32(x1, 1));
}

bool clmul_available() {
    static const bool ok = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
    return ok;
}

}  // namespace
#undef VV_CLMUL_TARGET
#endif

uint32_t crc32_update(uint32_t crc, const uint8_t* data, size_t len) {
#ifdef VV_ZIP_CRC_CLMUL
    if (len >= 64 && clmul_available()) {
        size_t bulk = len & ~static_cast<size_t>(15);
        crc = ~crc32_clmul(~crc, data, bulk);
        data += bulk;
        len -= bulk;
    }
#endif
    return static_cast<uint32_t>(crc32_z(crc, data, len));
}

}  // namespace vv::zip
