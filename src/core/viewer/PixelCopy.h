// Pixel conversions shared by the decoders: 32-bit pixels of the wire (blue, green, red,
// unused) to the framebuffer's opaque ARGB words, and big-endian fields. Header-only so the
// loops inline into each decoder.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace viewer::pixels {

// 32-bit pixels are read as little-endian words.
static_assert(std::endian::native == std::endian::little);

constexpr uint32_t kOpaque = 0xFF000000u;

inline uint32_t load32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

inline uint32_t be16(const uint8_t* p) { return uint32_t{p[0]} << 8 | p[1]; }
inline uint32_t be32(const uint8_t* p) {
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

// Sets the alpha byte of n words; blocks of eight are one loop the compiler vectorises.
inline void makeOpaque(uint32_t* p, size_t n) {
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        for (size_t k = 0; k < 8; ++k) p[i + k] |= kOpaque;
    }
    for (; i < n; ++i) p[i] |= kOpaque;
}

#if defined(__x86_64__)
// copyOpaque with 32-byte loads and stores, for processors that have AVX2.
[[gnu::target("avx2")]] inline void copyOpaqueAvx2(uint32_t* dst, const uint8_t* src, size_t n) {
    const __m256i alpha = _mm256_set1_epi32(static_cast<int>(kOpaque));
    size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i * 4));
        const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i * 4 + 32));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i), _mm256_or_si256(a, alpha));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i + 8), _mm256_or_si256(b, alpha));
    }
    for (; i < n; ++i) dst[i] = load32(src + i * 4) | kOpaque;
}

inline bool hasAvx2() {
    static const bool has = __builtin_cpu_supports("avx2");
    return has;
}
#endif

// n 32-bit pixels as opaque ARGB words.
inline void copyOpaque(uint32_t* dst, const uint8_t* src, size_t n) {
#if defined(__x86_64__)
    if (n >= 16 && hasAvx2()) {
        copyOpaqueAvx2(dst, src, n);
        return;
    }
#endif
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint32_t block[8];
        std::memcpy(block, src + i * 4, sizeof block);
        for (size_t k = 0; k < 8; ++k) dst[i + k] = block[k] | kOpaque;
    }
    for (; i < n; ++i) dst[i] = load32(src + i * 4) | kOpaque;
}

}  // namespace viewer::pixels
