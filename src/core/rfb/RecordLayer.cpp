/*
 * Seals outgoing bytes into length-prefixed authenticated records and opens incoming ones, with
 * separate key material for each direction. The writer cuts its input into records and uses up one
 * counter value for each. The reader alternates between two states, collecting the length and
 * collecting the rest, and m_need tells them apart; opening a record publishes its plaintext
 * through m_plainAt and m_plainLeft. That plaintext has to be consumed before more wire bytes are
 * accepted, because the next record reuses the same buffer. Both ends must process the same
 * records in the same order, or their counters, and so their nonces, no longer match.
 */
#include "core/rfb/RecordLayer.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "core/crypto/Hkdf.h"
#include "core/util/Errors.h"

namespace rfb {

namespace {

using Bytes = std::vector<uint8_t>;

constexpr size_t kTagSize = crypto::AesGcm::kTagSize;
// Compared with the length field, which counts the tag but not the 4 header bytes: 1048576 + 16 =
// 1048592.
constexpr size_t kMaxRecordLength = kMaxRecordPlaintext + kTagSize;

[[noreturn]] void recordChanged() {
    throw util::Error(kRecordChangedMessage, util::ErrorKind::ProtocolViolation);
}

void putU32(uint8_t* out, uint32_t v) {
    out[0] = static_cast<uint8_t>(v >> 24);
    out[1] = static_cast<uint8_t>(v >> 16);
    out[2] = static_cast<uint8_t>(v >> 8);
    out[3] = static_cast<uint8_t>(v);
}

uint32_t getU32(const uint8_t* in) {
    return uint32_t{in[0]} << 24 | uint32_t{in[1]} << 16 | uint32_t{in[2]} << 8 | in[3];
}

// A length that cannot hold a tag or exceeds the bound is refused before anything is reserved.
size_t checkedLength(const uint8_t* header) {
    const uint32_t length = getU32(header);
    // A length of exactly 16 passes: it is a record with a tag and no plaintext.
    if (length < kTagSize || length > kMaxRecordLength) recordChanged();
    return length;
}

// The nonce for the record numbered counter: the prefix, then the counter big-endian.
void setNonce(std::array<uint8_t, crypto::AesGcm::kNonceSize>& nonce, uint64_t counter) {
    // Counter 258 (0x0102) puts 1 into byte 10 and 2 into byte 11, with bytes 4 to 9 zero; the
    // prefix in bytes 0 to 3 is left alone.
    for (int i = 0; i < 8; ++i)
        nonce[4 + static_cast<size_t>(i)] = static_cast<uint8_t>(counter >> (56 - 8 * i));
}

RecordKey deriveDirection(const Bytes& sessionKey, const Bytes& keyBlob, const std::string& name) {
    const std::string label = "Lumora DSM layer version 2, " + name;
    const Bytes salt(label.begin(), label.end());
    Bytes info = salt;
    info.insert(info.end(), keyBlob.begin(), keyBlob.end());
    // One output of 36 bytes is split below: the first 32 become the key, the last 4 the nonce
    // prefix. Both ends must build salt and info byte for byte alike to get the same result.
    const Bytes okm = crypto::hkdfSha256(sessionKey, salt, info, crypto::AesGcm::kKeySize + 4);
    RecordKey key;
    key.key.assign(okm.begin(), okm.begin() + crypto::AesGcm::kKeySize);
    std::copy(okm.begin() + crypto::AesGcm::kKeySize, okm.end(), key.noncePrefix.begin());
    return key;
}

}  // namespace

RecordKeys deriveRecordKeys(const Bytes& sessionKey, const Bytes& keyBlob) {
    return {deriveDirection(sessionKey, keyBlob, "viewer to server"),
            deriveDirection(sessionKey, keyBlob, "server to viewer")};
}

// ------------------------------------------------------------------------------------- writer

RecordWriter::RecordWriter(const RecordKey& key) : m_gcm(key.key) {
    std::copy(key.noncePrefix.begin(), key.noncePrefix.end(), m_nonce.begin());
}

size_t RecordWriter::sealedSize(size_t n) {
    // Rounds up: 1048577 bytes need 2 records and so take 1048577 + 2 * 20 = 1048617 bytes on the
    // wire, while 0 bytes need none.
    const size_t records = (n + kMaxRecordPlaintext - 1) / kMaxRecordPlaintext;
    return n + records * (kRecordHeaderSize + kTagSize);
}

size_t RecordWriter::seal(const uint8_t* data, size_t n, uint8_t* out) {
    uint8_t* at = out;
    while (n > 0) {
        const size_t part = std::min(n, kMaxRecordPlaintext);
        putU32(at, static_cast<uint32_t>(part + kTagSize));
        // The counter moves on with each record because GCM must not use a nonce twice under one
        // key.
        setNonce(m_nonce, m_counter++);
        m_gcm.seal(m_nonce.data(), at, kRecordHeaderSize, data, part, at + kRecordHeaderSize,
                   at + kRecordHeaderSize + part);
        at += kRecordHeaderSize + part + kTagSize;
        data += part;
        n -= part;
    }
    return static_cast<size_t>(at - out);
}

void RecordWriter::seal(const uint8_t* data, size_t n, Bytes& wire) {
    const size_t at = wire.size();
    // Resizing may move the buffer, so data must not point into wire.
    wire.resize(at + sealedSize(n));
    seal(data, n, wire.data() + at);
}

// ------------------------------------------------------------------------------------- reader

RecordReader::RecordReader(const RecordKey& key) : m_gcm(key.key), m_record(kRecordHeaderSize) {
    std::copy(key.noncePrefix.begin(), key.noncePrefix.end(), m_nonce.begin());
}

void RecordReader::startBody(const uint8_t* header) {
    // m_have stays at 4, so room() now points just behind the length and the body lands after it.
    m_need = kRecordHeaderSize + checkedLength(header);
    // The buffer grows to the largest record seen, bounded by the check above.
    if (m_record.size() < m_need) m_record.resize(m_need);
}

// plain must point into m_record, since m_plainAt is kept as an offset from its start. The counter
// advances only after the tag has matched.
void RecordReader::open(const uint8_t* header, const uint8_t* body, uint8_t* plain) {
    const size_t size = getU32(header) - kTagSize;
    setNonce(m_nonce, m_counter);
    if (!m_gcm.open(m_nonce.data(), header, kRecordHeaderSize, body, size, plain, body + size)) {
        recordChanged();
    }
    ++m_counter;
    m_plainAt = static_cast<size_t>(plain - m_record.data());
    m_plainLeft = size;
}

void RecordReader::filled(size_t n) {
    m_have += n;
    if (m_have < m_need) return;
    // No complete record is only 4 bytes long, as the smallest needs 20, so this value means that
    // just the length has arrived.
    if (m_need == kRecordHeaderSize) {
        startBody(m_record.data());
        return;
    }
    // Decrypted in place: the plaintext follows the length bytes.
    uint8_t* header = m_record.data();
    // The assembly state is reset before opening, so the reader expects a new length next; the
    // sizes needed from here on are read from the header itself.
    m_have = 0;
    m_need = kRecordHeaderSize;
    open(header, header + kRecordHeaderSize, header + kRecordHeaderSize);
}

size_t RecordReader::take(const uint8_t* data, size_t n) {
    size_t used = 0;
    // A record without plaintext leaves m_plainLeft at 0, so the loop goes straight on to the next
    // one.
    while (used < n && m_plainLeft == 0) {
        const uint8_t* at = data + used;
        const size_t left = n - used;
        // The direct path is possible only at a record boundary; once part of a record is in the
        // buffer, the rest has to join it there.
        if (m_have == 0 && left >= kRecordHeaderSize) {
            const size_t whole = kRecordHeaderSize + checkedLength(at);
            if (left >= whole) {
                // The whole record is at hand: opened from there straight into the buffer.
                if (m_record.size() < whole) m_record.resize(whole);
                open(at, at + kRecordHeaderSize, m_record.data());
                used += whole;
                continue;
            }
        }
        // Stops at the end of the length or of the record. With 30 bytes at hand of a 44-byte
        // record, the first pass copies 4 and sets m_need to 44, the second copies 26, and the
        // record stays unfinished until a later call.
        const size_t part = std::min(left, roomSize());
        std::memcpy(room(), at, part);
        filled(part);
        used += part;
    }
    return used;
}

void RecordReader::consume(size_t n) {
    n = std::min(n, m_plainLeft);
    m_plainAt += n;
    m_plainLeft -= n;
}

size_t RecordReader::read(uint8_t* dst, size_t n) {
    // Hands out at most what is left of the current record, so a caller wanting more has to supply
    // further wire bytes and read again.
    n = std::min(n, m_plainLeft);
    if (n > 0) std::memcpy(dst, plaintext(), n);
    consume(n);
    return n;
}

}  // namespace rfb
