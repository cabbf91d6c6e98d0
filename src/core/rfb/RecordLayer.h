// Version 2 of the DSM encryption layer, spoken when both ends are ours: a key and a nonce
// prefix for each direction, derived from the session key, and authenticated records.
//
// Negotiation. The server side puts kDsmRecordOffer into the first of the two bytes after the
// cipher selector, which the original SecureVNC viewer ignores. Our viewer, seeing it, answers
// kDsmRecordAnswer in the first of the two zero bytes of its own 4 bytes; both then switch to
// records right after the handshake (the signature step is unchanged). An original server never
// sets the marker, so our viewer keeps the AES-OFB stream; an original viewer answers 0, so our
// server keeps it too. Everything before the switch stays as the original layer has it.
//
// Records. Each write of the transport becomes one record (a larger one several):
//   4-byte big-endian length L = ciphertext + tag (16 .. kMaxRecordPlaintext + 16)
//   L - 16 bytes AES-256-GCM ciphertext, the length bytes as associated data
//   16-byte tag
// The nonce is the direction's 4-byte prefix followed by the 8-byte big-endian record counter,
// which starts at 0 and is never sent: a changed, replayed, reordered or dropped record fails
// its tag. The reader hands out a record's plaintext only after its tag has been checked.
// Not thread-safe: a writer is used under the transport's writer lock, a reader by the one
// reading task.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/crypto/AesGcm.h"

namespace rfb {

inline constexpr uint8_t kDsmRecordOffer = 0x4C;   // 'L': the server offers version 2
inline constexpr uint8_t kDsmRecordAnswer = 0x32;  // '2': the viewer takes it
inline constexpr size_t kRecordHeaderSize = 4;
inline constexpr size_t kMaxRecordPlaintext = size_t{1} << 20;
// What a failed record check throws, as util::Error of kind ProtocolViolation.
inline constexpr const char* kRecordChangedMessage =
    "The encrypted connection to the partner was changed on the way; the session was ended to "
    "keep it safe.";

struct RecordKey {
    std::vector<uint8_t> key;  // 32 bytes, AES-256-GCM
    std::array<uint8_t, 4> noncePrefix{};
};

struct RecordKeys {
    RecordKey viewerToServer;
    RecordKey serverToViewer;
};

// HKDF-SHA-256 of the session key, once per direction: the salt names the layer version and
// the direction, the info the same followed by the server's 270-byte key blob, so that the keys
// belong to this server key as well as to this session key.
RecordKeys deriveRecordKeys(const std::vector<uint8_t>& sessionKey,
                            const std::vector<uint8_t>& keyBlob);

class RecordWriter {
public:
    explicit RecordWriter(const RecordKey& key);

    // Wire bytes that n bytes of plaintext become (one record per kMaxRecordPlaintext).
    static size_t sealedSize(size_t n);
    // Seals n bytes (n > 0) as records into out, which holds sealedSize(n) bytes; returns that.
    size_t seal(const uint8_t* data, size_t n, uint8_t* out);
    // The same, appended to wire.
    void seal(const uint8_t* data, size_t n, std::vector<uint8_t>& wire);

private:
    crypto::AesGcm m_gcm;
    std::array<uint8_t, crypto::AesGcm::kNonceSize> m_nonce{};
    uint64_t m_counter = 0;
};

class RecordReader {
public:
    explicit RecordReader(const RecordKey& key);

    // Where the next wire bytes go: as many as the record being read still needs (its length
    // first, then the rest), so that filling it never reads into the next record. Empty while
    // verified plaintext is waiting to be read.
    uint8_t* room() { return m_record.data() + m_have; }
    size_t roomSize() const { return m_plainLeft > 0 ? 0 : m_need - m_have; }
    // n bytes (at most roomSize()) were written at room(). A complete length is checked, a
    // complete record authenticated and decrypted. Throws util::Error kRecordChangedMessage
    // (ProtocolViolation) for a length out of bounds and a record that fails its tag.
    void filled(size_t n);
    // Takes up to n wire bytes from data, stopping where a record's plaintext becomes
    // readable; returns how many it took. A whole record in data is opened from there without
    // a copy. Throws as filled.
    size_t take(const uint8_t* data, size_t n);

    // Verified plaintext not yet read, and taking it.
    size_t readable() const { return m_plainLeft; }
    const uint8_t* plaintext() const { return m_record.data() + m_plainAt; }
    void consume(size_t n);
    size_t read(uint8_t* dst, size_t n);
    // Part of a record has arrived, not all: a stream that ends now was cut short.
    bool midRecord() const { return m_have > 0; }

private:
    // Checks the length in m_record and sets m_need to the whole record.
    void startBody(const uint8_t* header);
    void open(const uint8_t* header, const uint8_t* body, uint8_t* plain);

    crypto::AesGcm m_gcm;
    std::array<uint8_t, crypto::AesGcm::kNonceSize> m_nonce{};
    uint64_t m_counter = 0;
    // The record being assembled; after it is opened, its plaintext sits at m_plainAt.
    std::vector<uint8_t> m_record;
    size_t m_have = 0;
    size_t m_need = kRecordHeaderSize;
    size_t m_plainAt = 0;
    size_t m_plainLeft = 0;
};

}  // namespace rfb
