// Keys and nonces from OpenSSL's cryptographic generator, which reseeds itself (also in a
// forked child), so no two processes or objects share a stream of keys.
#pragma once

#include <cstdint>
#include <string>

namespace crypto {

// n characters drawn uniformly from
// "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ1234567890". Thread-safe. Throws
// util::Error "random generator failed: ..." when the generator cannot deliver.
std::string randomText(size_t n);

// Uniform in [0, limit); limit must be at least 1. Throws like randomText.
uint64_t randomBelow(uint64_t limit);

}  // namespace crypto
