// HKDF with SHA-256 (RFC 5869) on OpenSSL's EVP_KDF: derives the encryption layer's record
// keys from its session key. Keeps no state; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace crypto {

// Extract with salt, then expand with info to length bytes (at most 255 * 32). Throws
// util::Error "Key derivation failed" when the library refuses.
std::vector<uint8_t> hkdfSha256(const std::vector<uint8_t>& key, const std::vector<uint8_t>& salt,
                                const std::vector<uint8_t>& info, size_t length);

}  // namespace crypto
