/*
 * Implements RC4: the constructor shuffles a 256-entry permutation with the key, and xorInPlace
 * goes on permuting it to make one key-stream byte per data byte. Decrypting therefore needs an
 * object with the same key at the same stream position.
 */
#include "core/crypto/Rc4.h"

#include <utility>

#include "core/util/Errors.h"

namespace crypto {

Rc4::Rc4(const std::vector<uint8_t>& key) {
    if (key.empty() || key.size() > 256) {
        throw util::Error("invalid key size (must be length 1 to 256)");
    }
    for (size_t i = 0; i < 256; ++i) m_state[i] = static_cast<uint8_t>(i);
    uint8_t j = 0;
    for (size_t i = 0; i < 256; ++i) {
        // The cast wraps j modulo 256; short keys repeat.
        j = static_cast<uint8_t>(j + m_state[i] + key[i % key.size()]);
        std::swap(m_state[i], m_state[j]);
    }
}

std::vector<uint8_t> Rc4::encrypt(const std::vector<uint8_t>& plaintext) {
    std::vector<uint8_t> out = plaintext;
    xorInPlace(out.data(), out.size());
    return out;
}

std::vector<uint8_t> Rc4::decrypt(const std::vector<uint8_t>& ciphertext) {
    return encrypt(ciphertext);
}

void Rc4::xorInPlace(uint8_t* data, size_t n) {
    for (size_t k = 0; k < n; ++k) {
        m_i = static_cast<uint8_t>(m_i + 1);
        m_j = static_cast<uint8_t>(m_j + m_state[m_i]);
        std::swap(m_state[m_i], m_state[m_j]);
        // Indexes with the sum taken after the swap, modulo 256: 200 + 100 selects entry 44.
        data[k] ^= m_state[static_cast<uint8_t>(m_state[m_i] + m_state[m_j])];
    }
}

}  // namespace crypto
