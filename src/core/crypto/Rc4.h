// RC4 stream cipher as published (no key-stream bytes discarded). The encryption layer of the
// remote-screen connection uses it once, for the server's version block in the handshake.
// Not thread-safe: one object is one stream, used by one thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace crypto {

class Rc4 {
public:
    // key: 1 to 256 bytes, else throws util::Error "invalid key size (must be length 1 to 256)".
    explicit Rc4(const std::vector<uint8_t>& key);

    // Encrypting and decrypting are the same operation; each call continues the key stream.
    std::vector<uint8_t> encrypt(const std::vector<uint8_t>& plaintext);
    std::vector<uint8_t> decrypt(const std::vector<uint8_t>& ciphertext);
    void xorInPlace(uint8_t* data, size_t n);

private:
    std::array<uint8_t, 256> m_state{};
    uint8_t m_i = 0;
    uint8_t m_j = 0;
};

}  // namespace crypto
