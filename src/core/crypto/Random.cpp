/*
 * Turns raw bytes from OpenSSL into uniform numbers and text. Both public functions draw through
 * fill, which throws on failure, so neither returns a partial result. Each rejects the draws that
 * would favour some outcomes and reduces the rest with a modulo.
 */
#include "core/crypto/Random.h"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <limits>

#include "core/util/Errors.h"

namespace crypto {
namespace {

void fill(unsigned char* out, size_t count) {
    if (count == 0) return;
    if (RAND_bytes(out, static_cast<int>(count)) != 1) {
        char reason[256] = "unknown reason";
        if (const unsigned long code = ERR_get_error())
            ERR_error_string_n(code, reason, sizeof reason);
        // Leftover queued errors would otherwise be reported by a later OpenSSL call.
        ERR_clear_error();
        throw util::Error(std::string("random generator failed: ") + reason);
    }
}

}  // namespace

uint64_t randomBelow(uint64_t limit) {
    if (limit <= 1) return 0;
    // Draws above the largest multiple of limit are redrawn so that every result is equally
    // likely.
    const uint64_t max = std::numeric_limits<uint64_t>::max();
    // For limit 10, max % 10 is 5, so the top 6 values are redrawn; a power of two redraws none.
    const uint64_t usable = max - (max % limit + 1) % limit;
    for (;;) {
        uint64_t value = 0;
        fill(reinterpret_cast<unsigned char*>(&value), sizeof value);
        if (value <= usable) return value % limit;
    }
}

std::string randomText(size_t n) {
    static constexpr char kChars[] =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ1234567890";
    constexpr unsigned kCount = sizeof kChars - 1;  // 62
    constexpr unsigned kUsable = 256 - 256 % kCount;  // bytes from 248 up are redrawn
    std::string out;
    out.reserve(n);
    unsigned char bytes[64];
    while (out.size() < n) {
        fill(bytes, sizeof bytes);
        for (unsigned char b : bytes) {
            if (out.size() == n) break;
            // Byte 247 gives index 61, the final '0'.
            if (b < kUsable) out += kChars[b % kCount];
        }
    }
    return out;
}

}  // namespace crypto
