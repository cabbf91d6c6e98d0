// AES-NI block transform, reached only after Aes::hardwareAvailable(). The instruction set is
// enabled by the pragma below for the functions of this file alone, after every include: no
// inline code from a header is compiled for AES-NI here, so none can be merged into the rest of
// the program and run on a processor without it.
#include "core/crypto/Aes.h"

#include <immintrin.h>

#if defined(__clang__)
// clang (the fuzz build) takes the same instruction set through an attribute on every function
// defined from here to the end of the file.
#pragma clang attribute push(__attribute__((target("aes,sse4.1"))), apply_to = function)
#else
#pragma GCC target("aes,sse4.1")
#endif

namespace crypto {

namespace {

template <int Rounds>
struct RoundKeys {
    __m128i k[Rounds + 1];

    explicit RoundKeys(const uint8_t* bytes) {
        for (int r = 0; r <= Rounds; ++r) {
            k[r] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + 16 * r));
        }
    }

    __m128i encrypt(__m128i b) const {
        b = _mm_xor_si128(b, k[0]);
        for (int r = 1; r < Rounds; ++r) b = _mm_aesenc_si128(b, k[r]);
        return _mm_aesenclast_si128(b, k[Rounds]);
    }

    __m128i decrypt(__m128i b) const {
        b = _mm_xor_si128(b, k[0]);
        for (int r = 1; r < Rounds; ++r) b = _mm_aesdec_si128(b, k[r]);
        return _mm_aesdeclast_si128(b, k[Rounds]);
    }
};

inline __m128i load(const uint8_t* p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}
inline void store(uint8_t* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }

template <int Rounds>
void niEncryptBlocks(const uint8_t* roundKeys, const uint8_t* in, uint8_t* out, size_t n) {
    const RoundKeys<Rounds> keys(roundKeys);
    size_t i = 0;
    // Four independent blocks in flight hide the latency of AESENC.
    for (; i + 4 <= n; i += 4) {
        __m128i b0 = _mm_xor_si128(load(in + 16 * i), keys.k[0]);
        __m128i b1 = _mm_xor_si128(load(in + 16 * i + 16), keys.k[0]);
        __m128i b2 = _mm_xor_si128(load(in + 16 * i + 32), keys.k[0]);
        __m128i b3 = _mm_xor_si128(load(in + 16 * i + 48), keys.k[0]);
        for (int r = 1; r < Rounds; ++r) {
            b0 = _mm_aesenc_si128(b0, keys.k[r]);
            b1 = _mm_aesenc_si128(b1, keys.k[r]);
            b2 = _mm_aesenc_si128(b2, keys.k[r]);
            b3 = _mm_aesenc_si128(b3, keys.k[r]);
        }
        store(out + 16 * i, _mm_aesenclast_si128(b0, keys.k[Rounds]));
        store(out + 16 * i + 16, _mm_aesenclast_si128(b1, keys.k[Rounds]));
        store(out + 16 * i + 32, _mm_aesenclast_si128(b2, keys.k[Rounds]));
        store(out + 16 * i + 48, _mm_aesenclast_si128(b3, keys.k[Rounds]));
    }
    for (; i < n; ++i) store(out + 16 * i, keys.encrypt(load(in + 16 * i)));
}

template <int Rounds>
void niOfbXorBlocks(const uint8_t* roundKeys, uint8_t* feedback, uint8_t* data, size_t n) {
    // Each block depends on the one before, so OFB cannot interleave; what remains is to keep
    // the round keys and the feedback in registers for the whole run.
    const RoundKeys<Rounds> keys(roundKeys);
    __m128i fb = load(feedback);
    for (size_t i = 0; i < n; ++i) {
        fb = keys.encrypt(fb);
        uint8_t* p = data + 16 * i;
        store(p, _mm_xor_si128(load(p), fb));
    }
    store(feedback, fb);
}

}  // namespace

void Aes::encryptBlocksNi(const uint8_t* roundKeys, int rounds, const uint8_t* in, uint8_t* out,
                          size_t n) {
    switch (rounds) {
        case 10:
            niEncryptBlocks<10>(roundKeys, in, out, n);
            break;
        case 12:
            niEncryptBlocks<12>(roundKeys, in, out, n);
            break;
        default:
            niEncryptBlocks<14>(roundKeys, in, out, n);
            break;
    }
}

void Aes::decryptBlockNi(const uint8_t* roundKeys, int rounds, const uint8_t* in, uint8_t* out) {
    switch (rounds) {
        case 10:
            store(out, RoundKeys<10>(roundKeys).decrypt(load(in)));
            break;
        case 12:
            store(out, RoundKeys<12>(roundKeys).decrypt(load(in)));
            break;
        default:
            store(out, RoundKeys<14>(roundKeys).decrypt(load(in)));
            break;
    }
}

void Aes::ofbXorBlocksNi(const uint8_t* roundKeys, int rounds, uint8_t* feedback, uint8_t* data,
                         size_t n) {
    switch (rounds) {
        case 10:
            niOfbXorBlocks<10>(roundKeys, feedback, data, n);
            break;
        case 12:
            niOfbXorBlocks<12>(roundKeys, feedback, data, n);
            break;
        default:
            niOfbXorBlocks<14>(roundKeys, feedback, data, n);
            break;
    }
}

}  // namespace crypto

#if defined(__clang__)
#pragma clang attribute pop
#endif
