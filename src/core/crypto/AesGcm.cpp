#include "core/crypto/AesGcm.h"

#include <openssl/evp.h>

#include <algorithm>
#include <limits>

#include "core/util/Errors.h"

namespace crypto {

namespace {

// EVP counts in int; larger pieces are handed over in parts.
constexpr size_t kMaxPiece = static_cast<size_t>(std::numeric_limits<int>::max()) & ~size_t{15};

[[noreturn]] void failed() { throw util::Error("AES-GCM failed"); }

}  // namespace

void AesGcm::CtxFree::operator()(EVP_CIPHER_CTX* ctx) const noexcept { EVP_CIPHER_CTX_free(ctx); }

AesGcm::AesGcm(const std::vector<uint8_t>& key) : m_ctx(EVP_CIPHER_CTX_new()) {
    if (key.size() != kKeySize) throw util::Error("invalid key size (must be length 32)");
    // The key schedule is made here once; seal and open only set the nonce. The default nonce
    // length of GCM in OpenSSL is 12 bytes.
    if (!m_ctx ||
        EVP_EncryptInit_ex(m_ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nullptr) != 1) {
        failed();
    }
}

AesGcm::~AesGcm() = default;

void AesGcm::seal(const uint8_t* nonce, const uint8_t* aad, size_t aadSize, const uint8_t* in,
                  size_t n, uint8_t* out, uint8_t* tag) {
    EVP_CIPHER_CTX* ctx = m_ctx.get();
    int len = 0;
    if (EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce) != 1) failed();
    if (aadSize > 0 && EVP_EncryptUpdate(ctx, nullptr, &len, aad, static_cast<int>(aadSize)) != 1) {
        failed();
    }
    for (size_t done = 0; done < n;) {
        const size_t part = std::min(n - done, kMaxPiece);
        if (EVP_EncryptUpdate(ctx, out + done, &len, in + done, static_cast<int>(part)) != 1) {
            failed();
        }
        done += part;
    }
    if (EVP_EncryptFinal_ex(ctx, out + n, &len) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize), tag) != 1) {
        failed();
    }
}

bool AesGcm::open(const uint8_t* nonce, const uint8_t* aad, size_t aadSize, const uint8_t* in,
                  size_t n, uint8_t* out, const uint8_t* tag) {
    EVP_CIPHER_CTX* ctx = m_ctx.get();
    int len = 0;
    if (EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce) != 1) failed();
    if (aadSize > 0 && EVP_DecryptUpdate(ctx, nullptr, &len, aad, static_cast<int>(aadSize)) != 1) {
        failed();
    }
    for (size_t done = 0; done < n;) {
        const size_t part = std::min(n - done, kMaxPiece);
        if (EVP_DecryptUpdate(ctx, out + done, &len, in + done, static_cast<int>(part)) != 1) {
            failed();
        }
        done += part;
    }
    // The library takes the expected tag as a non-const buffer but only reads it.
    if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize),
                            const_cast<uint8_t*>(tag)) != 1) {
        failed();
    }
    return EVP_DecryptFinal_ex(ctx, out + n, &len) == 1;
}

}  // namespace crypto
