// AES-256 in Galois/Counter Mode (NIST SP 800-38D) with 12-byte nonces and 16-byte tags, on
// OpenSSL's EVP interface: the cipher of the encryption layer's authenticated records. The key
// schedule is made once; each call sets the nonce. Not thread-safe: one object is one
// direction of one stream, used by one thread at a time.
#pragma once

#include <openssl/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace crypto {

class AesGcm {
public:
    static constexpr size_t kKeySize = 32;
    static constexpr size_t kNonceSize = 12;
    static constexpr size_t kTagSize = 16;

    // key: 32 bytes, else throws util::Error "invalid key size (must be length 32)".
    explicit AesGcm(const std::vector<uint8_t>& key);
    ~AesGcm();
    AesGcm(const AesGcm&) = delete;
    AesGcm& operator=(const AesGcm&) = delete;

    // Encrypts n bytes from in to out (which may be in) and writes the tag over aad and the
    // ciphertext to tag. Throws util::Error "AES-GCM failed" when the library refuses.
    void seal(const uint8_t* nonce, const uint8_t* aad, size_t aadSize, const uint8_t* in, size_t n,
              uint8_t* out, uint8_t* tag);
    // Decrypts n bytes from in to out (which may be in) and checks tag. False when it does not
    // match: out then holds bytes that must not be used.
    bool open(const uint8_t* nonce, const uint8_t* aad, size_t aadSize, const uint8_t* in, size_t n,
              uint8_t* out, const uint8_t* tag);

private:
    struct CtxFree {
        void operator()(EVP_CIPHER_CTX* ctx) const noexcept;
    };
    std::unique_ptr<EVP_CIPHER_CTX, CtxFree> m_ctx;
};

}  // namespace crypto
