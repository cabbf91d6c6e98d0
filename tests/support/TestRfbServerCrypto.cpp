/*
 * Supplies the cryptography for the test server's side of a connection, with no state kept between
 * calls except in two places: a process-wide RSA key pair and the key stream position inside each
 * OfbStream. The handshake sends the public half of that pair, hashes it for an RC4 key and
 * recovers the viewer's session key with the private half. That session key then starts one
 * OfbStream per direction. The password response and modular power serve the other authentication
 * schemes. Failures surface as ServerError.
 */
#include "support/TestRfbServerSession.h"

#include <algorithm>
#include <array>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include "core/crypto/Rsa.h"

namespace testing_support {

namespace {

// DER for a 2048-bit modulus and a three-byte exponent: 4 bytes of sequence header, 4 + 257 for
// the modulus with its leading zero, 2 + 3 for the exponent.
constexpr size_t kDsmKeyBlobLength = 270;

uint64_t mulMod(uint64_t a, uint64_t b, uint64_t m) {
    // Double and add: no 128-bit type needed, and any modulus below 2^63 works.
    uint64_t result = 0;
    // Keeps a below m, so neither sum in the loop can wrap 64 bits. For 5 * 6 mod 7, a runs 5, 3,
    // 6 and result 0, 3, 2.
    a %= m;
    while (b > 0) {
        if (b & 1) result = (result + a) % m;
        a = (a + a) % m;
        b >>= 1;
    }
    return result;
}

}  // namespace

namespace detail {

std::vector<uint8_t> sha1(const std::vector<uint8_t>& data) {
    std::vector<uint8_t> out(EVP_MAX_MD_SIZE);
    unsigned int len = 0;
    if (EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha1(), nullptr) != 1) {
        throw ServerError("digest failed");
    }
    out.resize(len);
    return out;
}

std::vector<uint8_t> randomBytes(size_t n) {
    std::vector<uint8_t> out(n);
    // The count is passed as an int, so n must fit one.
    if (n > 0 && RAND_bytes(out.data(), static_cast<int>(n)) != 1) {
        throw ServerError("no random bytes");
    }
    return out;
}

// Square and multiply, one step per exponent bit; m must not be zero. For 3^5 mod 7, base runs 3,
// 2, 4 and the set bits multiply 3 by 4, giving 5.
uint64_t powMod(uint64_t base, uint64_t exp, uint64_t m) {
    uint64_t result = 1 % m;
    base %= m;
    while (exp > 0) {
        if (exp & 1) result = mulMod(result, base, m);
        base = mulMod(base, base, m);
        exp >>= 1;
    }
    return result;
}

const DsmKeyPair& dsmKeyPair() {
    // Concurrent first callers wait for one initialisation. If the lambda throws, the pair stays
    // unset and the next call tries again.
    static const DsmKeyPair pair = [] {
        crypto::Rsa rsa;
        rsa.keyBits = 2048;
        rsa.generateKeys();
        DsmKeyPair p;
        p.blob = crypto::keyToDer(rsa, true);
        p.privateDer = crypto::keyToDer(rsa, false);
        if (p.blob.size() != kDsmKeyBlobLength) throw ServerError("unexpected DSM key blob size");
        return p;
    }();
    return pair;
}

void OfbStream::CtxFree::operator()(EVP_CIPHER_CTX* c) const noexcept { EVP_CIPHER_CTX_free(c); }

OfbStream::OfbStream(const std::vector<uint8_t>& key) : m_ctx(EVP_CIPHER_CTX_new()) {
    // Any length other than 32 selects AES-128, which reads 16 bytes, so the key must hold at
    // least that many.
    const EVP_CIPHER* cipher = key.size() == 32 ? EVP_aes_256_ofb() : EVP_aes_128_ofb();
    const uint8_t iv[16] = {};
    if (!m_ctx || EVP_EncryptInit_ex(m_ctx.get(), cipher, nullptr, key.data(), iv) != 1) {
        throw ServerError("AES-OFB set-up failed");
    }
}

// The context carries the key stream position across pieces and calls, so splitting the data does
// not change the output. OFB only XORs, so this one method both encrypts and decrypts.
void OfbStream::apply(const uint8_t* in, uint8_t* out, size_t n) {
    while (n > 0) {
        const int part = static_cast<int>(std::min(n, kCipherChunk));
        int outLen = 0;
        if (EVP_EncryptUpdate(m_ctx.get(), out, &outLen, in, part) != 1 || outLen != part) {
            throw ServerError("AES-OFB failed");
        }
        in += part;
        out += part;
        n -= static_cast<size_t>(part);
    }
}

}  // namespace detail

std::vector<uint8_t> vncAuthResponse(const std::string& password,
                                     const std::vector<uint8_t>& challenge) {
    // The VNC convention feeds each key byte to DES with its bits mirrored.
    uint8_t key[24] = {};
    // Only the first 8 password bytes count; a shorter password leaves zero bytes in the key.
    for (size_t i = 0; i < 8 && i < password.size(); ++i) {
        uint8_t b = static_cast<uint8_t>(password[i]);
        uint8_t mirrored = 0;
        for (int bit = 0; bit < 8; ++bit) {
            // Takes the lowest bit first: 0x61 (01100001) becomes 0x86 (10000110).
            mirrored = static_cast<uint8_t>(mirrored << 1 | (b & 1));
            b >>= 1;
        }
        key[i] = mirrored;
    }
    // Three-key DES-EDE with three equal keys is single DES, and unlike single DES it is in
    // OpenSSL 3's default provider (single DES needs the legacy one).
    std::copy(key, key + 8, key + 8);
    std::copy(key, key + 8, key + 16);
    std::vector<uint8_t> out(challenge.size() + 8);
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                        &EVP_CIPHER_CTX_free);
    int len = 0;
    // Padding is off, so the length must be a multiple of 8 and the output is as long as the
    // challenge, with no final block to fetch.
    if (!ctx || challenge.size() % 8 != 0 ||
        EVP_EncryptInit_ex(ctx.get(), EVP_des_ede3_ecb(), nullptr, key, nullptr) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
        EVP_EncryptUpdate(ctx.get(), out.data(), &len, challenge.data(),
                          static_cast<int>(challenge.size())) != 1) {
        throw detail::ServerError("DES failed");
    }
    out.resize(static_cast<size_t>(len));
    return out;
}

std::vector<uint8_t> rc4Crypt(const std::vector<uint8_t>& key, const std::vector<uint8_t>& data) {
    if (key.empty()) throw detail::ServerError("RC4 key is empty");
    std::array<uint8_t, 256> s{};
    for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<uint8_t>(i);
    // The byte type gives the modulo 256 arithmetic RC4 needs, here and for i below.
    uint8_t j = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        j = static_cast<uint8_t>(j + s[i] + key[i % key.size()]);
        std::swap(s[i], s[j]);
    }
    std::vector<uint8_t> out(data.size());
    uint8_t i = 0;
    // The output phase starts again from zero with the permuted table; keeping the old j would
    // give a different key stream.
    j = 0;
    for (size_t n = 0; n < data.size(); ++n) {
        i = static_cast<uint8_t>(i + 1);
        j = static_cast<uint8_t>(j + s[i]);
        std::swap(s[i], s[j]);
        out[n] = data[n] ^ s[static_cast<uint8_t>(s[i] + s[j])];
    }
    return out;
}

}  // namespace testing_support
