// AES block cipher (FIPS 197) and the modes ECB, CBC, CFB, OFB and CTR (NIST SP 800-38A) over
// byte arrays. The block transform runs on AES-NI when the processor has it and on T-tables
// otherwise; both give identical results. A mode object is one direction of one stream: its
// state advances with every call. Not thread-safe: each object is used by one thread at a time.
// Every operation returns a new array and leaves its argument unchanged; a failing call throws
// util::Error and leaves the object as it was.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace crypto {

class Aes {
public:
    // Auto uses AES-NI when the processor has it; Table forces the portable transform, so that
    // tests can compare the two on the same machine.
    enum class Engine { Auto, Table };

    // key: 16, 24 or 32 bytes, else throws "invalid key size (must be length 16, 24 or 32)".
    explicit Aes(const std::vector<uint8_t>& key, Engine engine = Engine::Auto);

    // Exactly one 16-byte block, else throws "plaintext must be a block of size 16" (encrypt) or
    // "ciphertext must be a block of size 16" (decrypt).
    std::vector<uint8_t> encrypt(const std::vector<uint8_t>& plaintext) const;
    std::vector<uint8_t> decrypt(const std::vector<uint8_t>& ciphertext) const;

    // Unchecked forms for the modes: in and out point at 16 bytes and may be the same.
    void encryptBlock(const uint8_t* in, uint8_t* out) const;
    void decryptBlock(const uint8_t* in, uint8_t* out) const;

    bool usesHardware() const { return m_hardware; }
    // Whether this processor has AES-NI (and SSE4.1); what Engine::Auto decides on.
    static bool hardwareAvailable();

private:
    friend class AesOfb;
    friend class AesCtr;

    // n consecutive blocks, independently (the CTR key stream); interleaved on AES-NI.
    void encryptBlocks(const uint8_t* in, uint8_t* out, size_t n) const;
    // OFB over n whole blocks: for each, feedback := AES(feedback) and 16 data bytes ^= feedback.
    void ofbXorBlocks(uint8_t* feedback, uint8_t* data, size_t n) const;

    // AES-NI transforms in AesNi.cpp. Round keys are the FIPS 197 round keys as bytes,
    // 16 per round; for decryption those of the equivalent inverse cipher (= m_decryptKeys).
    static void encryptBlocksNi(const uint8_t* roundKeys, int rounds, const uint8_t* in,
                                uint8_t* out, size_t n);
    static void decryptBlockNi(const uint8_t* roundKeys, int rounds, const uint8_t* in,
                               uint8_t* out);
    static void ofbXorBlocksNi(const uint8_t* roundKeys, int rounds, uint8_t* feedback,
                               uint8_t* data, size_t n);

    std::vector<uint8_t> m_key;
    // One set of four big-endian words per round plus one; m_decryptKeys for the equivalent inverse
    // cipher.
    std::vector<std::array<uint32_t, 4>> m_encryptKeys;
    std::vector<std::array<uint32_t, 4>> m_decryptKeys;

    int m_rounds;
    bool m_hardware;
    // m_encryptKeys and m_decryptKeys serialised to bytes for AES-NI (at most 15 round keys of 16
    // bytes).
    std::array<uint8_t, 240> m_encryptKeyBytes{};
    std::array<uint8_t, 240> m_decryptKeyBytes{};
};

// Electronic codebook: one 16-byte block per call, no chaining.
class AesEcb {
public:
    explicit AesEcb(const std::vector<uint8_t>& key, Aes::Engine engine = Aes::Engine::Auto);
    // Throw the block-size messages of Aes.
    std::vector<uint8_t> encrypt(const std::vector<uint8_t>& plaintext);
    std::vector<uint8_t> decrypt(const std::vector<uint8_t>& ciphertext);

private:
    std::unique_ptr<Aes> m_aes;
};

// Cipher block chaining: one 16-byte block per call, chained through the previous ciphertext.
// iv: empty means 16 zero bytes; any other length than 16 throws
// "initialation vector iv must be of length 16" (also for the other modes taking an iv).
class AesCbc {
public:
    AesCbc(const std::vector<uint8_t>& key, const std::vector<uint8_t>& iv,
           Aes::Engine engine = Aes::Engine::Auto);
    // Throw the block-size messages of Aes.
    std::vector<uint8_t> encrypt(const std::vector<uint8_t>& plaintext);
    std::vector<uint8_t> decrypt(const std::vector<uint8_t>& ciphertext);

private:
    std::unique_ptr<Aes> m_aes;
    std::array<uint8_t, 16> m_lastCipherBlock;
};

// Cipher feedback with segments of segmentSize bytes (1 to 16; 0 means 16; anything else throws
// "invalid segmentSize (must be 0 to 16)").
class AesCfb {
public:
    AesCfb(const std::vector<uint8_t>& key, const std::vector<uint8_t>& iv, int segmentSize,
           Aes::Engine engine = Aes::Engine::Auto);
    // The length must be a multiple of the segment size s, else both directions throw
    // "plaintext must be a block of size module segmentSize (<s>)".
    std::vector<uint8_t> encrypt(const std::vector<uint8_t>& plaintext);
    std::vector<uint8_t> decrypt(const std::vector<uint8_t>& ciphertext);

private:
    std::vector<uint8_t> crypt(const std::vector<uint8_t>& input, bool encrypting);

    std::unique_ptr<Aes> m_aes;
    std::array<uint8_t, 16> m_shiftRegister;
    int m_segmentSize;
};

// Output feedback over data of any length. The position in the current key-stream block is
// kept, so a stream may be processed in pieces of any size. Decrypting is the same operation.
// This is the cipher of the encrypted remote-screen stream and is tuned for it.
class AesOfb {
public:
    AesOfb(const std::vector<uint8_t>& key, const std::vector<uint8_t>& iv,
           Aes::Engine engine = Aes::Engine::Auto);
    std::vector<uint8_t> encrypt(const std::vector<uint8_t>& plaintext);
    std::vector<uint8_t> decrypt(const std::vector<uint8_t>& ciphertext);
    // Encrypts (or decrypts) n bytes in place, for callers that own the buffer.
    void xorInPlace(uint8_t* data, size_t n);

private:
    std::unique_ptr<Aes> m_aes;
    std::array<uint8_t, 16> m_keyStream;
    // Next unused byte of m_keyStream; 16 when the block is used up.
    size_t m_keyStreamIndex = 16;
};

// 128-bit big-endian counter for AesCtr.
class AesCtrCounter {
public:
    // initialBytes, when not empty, become the counter and must be 16 bytes, else throws
    // "invalid counter bytes size (must be 16)". Otherwise the counter is initialValue in
    // bytes 12..15 (big-endian) with bytes 0..11 zero; 0 means 1.
    explicit AesCtrCounter(uint32_t initialValue = 1,
                           const std::vector<uint8_t>& initialBytes = {});
    // Same rules as the constructor; setBytes requires exactly 16 bytes.
    void setValue(uint32_t value);
    void setBytes(const std::vector<uint8_t>& bytes);
    // Adds 1, carrying from byte 15 towards byte 0; all ones wraps to all zeros.
    void increment();
    const std::array<uint8_t, 16>& bytes() const { return m_counter; }

private:
    std::array<uint8_t, 16> m_counter{};
};

// Counter mode over data of any length, piecewise like AesOfb. Decrypting is the same
// operation. The counter arguments follow AesCtrCounter.
class AesCtr {
public:
    AesCtr(const std::vector<uint8_t>& key, uint32_t initialValue = 1,
           const std::vector<uint8_t>& initialBytes = {}, Aes::Engine engine = Aes::Engine::Auto);
    std::vector<uint8_t> encrypt(const std::vector<uint8_t>& plaintext);
    std::vector<uint8_t> decrypt(const std::vector<uint8_t>& ciphertext);
    void xorInPlace(uint8_t* data, size_t n);

private:
    std::unique_ptr<Aes> m_aes;
    std::unique_ptr<AesCtrCounter> m_counter;
    std::array<uint8_t, 16> m_counterStream{};
    // Next unused byte of m_counterStream; 16 when the block is used up.
    size_t m_counterStreamIndex = 16;
};

}  // namespace crypto
