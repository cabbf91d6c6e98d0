// The byte stream under every RFB connection: big-endian readers, serialised writers, byte
// counters and the SecureVNC-compatible DSM encryption layer (after an RSA-sealed session-key
// handshake, AES-OFB both ways, or with a server of ours the authenticated records of
// RecordLayer.h). Owned by Connection, one per (re)connection.
// Threads: one reading task (handshake, then the protocol loop); writers on any thread, each
// message kept contiguous by writeLock. No lock is held while waiting for socket data.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/crypto/Aes.h"
#include "core/rfb/ByteRingBuffer.h"
#include "core/rfb/RecordLayer.h"

namespace net {
class TcpClient;
}

namespace rfb {

// Where the reading side of a connection takes its bytes from: the transport itself (Transport),
// a recording (lumora-cli replay) or a buffer in memory (MemorySource: tests, benchmarks). The
// viewer's decoders read rectangle data through it. One reading thread only.
class ByteSource {
public:
    virtual ~ByteSource() = default;
    // Exactly n bytes into dst, waiting for them as the source does. Throws when fewer are
    // left (a recording: util::Error "End of recording"; the transport: its read errors).
    virtual void readExact(uint8_t* dst, size_t n) = 0;
    // How many bytes readExact can hand over now without waiting; wanted is a hint, so that a
    // source need not look further than the caller cares. Never blocks.
    virtual size_t bytesAtHand(size_t wanted) = 0;
    // Lends the next n bytes without copying and takes them, when the source holds them in one
    // piece at hand (memory, a recording); null, taking nothing, otherwise. The bytes stay
    // valid until the next call on the source.
    virtual const uint8_t* borrow(size_t n) {
        static_cast<void>(n);
        return nullptr;
    }
};
class ByteSink {
public:
    virtual ~ByteSink() = default;
    // Bytes just handed to a reader of the transport, decrypted.
    virtual void received(const uint8_t* data, size_t n) = 0;
    // The bytes handed over so far end with a whole server message (the session's loop says
    // so after each message).
    virtual void messageComplete() {}
};

class Transport : public rfb::ByteSource {
public:
    // client is the connection's TCP client. Not owned; must outlive this object (or be cleared
    // by the owner before it dies).
    explicit Transport(net::TcpClient* client);
    ~Transport() override;
    Transport(const Transport&) = delete;
    Transport& operator=(const Transport&) = delete;

    // Readers: big-endian, on the reading task only. Plain mode: straight from the socket
    // (its exceptions pass through). Encrypted mode: unread bytes of inputRing first, then
    // decrypted from the socket; when the pull loop gives up (about 24 s of silence) they throw
    // net::SocketError "Read timed out." rather than deliver zeros, or "disconnected" when the
    // socket has gone. With records, a record that fails its check, has a length out of bounds
    // or is cut short by the end of the connection throws util::Error kRecordChangedMessage
    // (ProtocolViolation); no byte of such a record is handed out.
    uint8_t readByte();
    // False only in encrypted mode when no byte arrived in time; ub then keeps its value.
    bool readUnsignedByte(uint8_t& ub);
    int32_t readUnsignedShort();
    int32_t readInt();
    int64_t readLong();
    // Whatever is available now (after up to 25 ms of waiting for something), at most
    // buffer.size() bytes from index 0 on; returns the count.
    int32_t read(std::vector<uint8_t>& buffer);
    // Exactly len bytes into buffer at off (buffer must hold off + len bytes).
    void readBytes(std::vector<uint8_t>& buffer, int32_t off, int32_t len);
    // Exactly len bytes into dst: the path for rectangle payloads.
    void readBytes(uint8_t* dst, size_t len);
    // Exactly len bytes in a new buffer that grows with the bytes as they arrive, so that a
    // length announced by the peer reserves nothing ahead of its data.
    std::vector<uint8_t> readArriving(size_t len);
    // The ByteSource face the viewer's decoders read from: readBytes, and the bytes the ring
    // and the socket's input buffer hold (in plain mode the socket is asked only when fewer
    // than wanted are buffered, since that costs a system call). A recording never waits.
    void readExact(uint8_t* dst, size_t n) override { readExactly(dst, n); }
    size_t bytesAtHand(size_t wanted) override;
    // Only a recording lends its bytes.
    const uint8_t* borrow(size_t n) override;
    void skipBytes(int32_t len);

    // Writers. currentMsg is the RFB message type the bytes belong to, or -1; in encrypted
    // non-streaming mode a message type goes out once more ahead of the bytes. takeLock takes
    // writeLock for the duration of the write; encrypted writes always take it (re-entrant), as
    // the encryptor's key stream must advance in wire order. A write on a disconnected
    // transport is dropped.
    void write(uint8_t oneByte, int currentMsg, bool takeLock);
    void write(const std::vector<uint8_t>& buf, int32_t offset, int32_t count, int currentMsg,
               bool takeLock);
    void write(const std::vector<uint8_t>& buf, int currentMsg, bool takeLock);
    void write(const uint8_t* data, size_t count, int currentMsg, bool takeLock);
    // Hold the writer lock across several writes with takeLock = false.
    void lockWriter();
    void unlockWriter();

    // Nothing unread in the socket's buffer or the ring, after up to 25 ms of waiting.
    bool isEmpty();
    // Drops all unread input; in encrypted mode it still passes the decryptor, so that the
    // key stream stays in step with the server.
    void drainInput();
    // The encrypted-mode pull loop: makes at least minBytes decrypted bytes available in inputRing
    // (minBytes 0: takes what the socket holds). Always returns true.
    bool fillInput(int32_t minBytes);

    // The DSM handshake (plain socket I/O); switches encryption on (records when the server
    // offers them, see RecordLayer.h) and returns the server's 12-byte RFB version message as
    // text. Throws "ClientAuth.pkey missing" and the errors of the RSA wrapper and the socket.
    std::string secureHandshake();
    // The encrypted stream is made of authenticated records (layer version 2).
    bool recordLayer() const { return receiveRecords != nullptr; }

    net::TcpClient* io;  // not owned
    std::unique_ptr<ByteRingBuffer> inputRing;
    std::recursive_mutex writeLock;
    std::atomic<int32_t> discard{0};
    std::atomic<bool> isEncrypted{false};
    std::atomic<bool> isDisconnected{false};
    std::atomic<bool> streamingIn{false};
    std::atomic<bool> streamingOut{false};
    std::string version = "1.2";
    // Bytes handed to readers and taken by the writers, decrypted: the DSM handshake, the
    // doubled type byte of encrypted writes and input not yet read are not in them. The bytes
    // on the wire are net::TcpClient's counts.
    std::atomic<uint64_t> receivedBytes{0};
    std::atomic<uint64_t> sentBytes{0};
    // The original layer's ciphers, or (both set instead) version 2's records.
    std::unique_ptr<crypto::AesOfb> sendCipher;
    std::unique_ptr<crypto::AesOfb> receiveCipher;
    std::unique_ptr<rfb::RecordWriter> sendRecords;
    std::unique_ptr<rfb::RecordReader> receiveRecords;
    std::vector<uint8_t> clientAuthKey;  // client-authentication private key, DER

    // Recording seam; set and cleared on the reading task, not owned. With source set every
    // read is served from it (no socket, no decryption, framing as isEncrypted and streamingIn
    // say) and writes are dropped. tap receives every byte handed to a reader.
    rfb::ByteSource* source = nullptr;
    rfb::ByteSink* tap = nullptr;

private:
    // Exactly len bytes in either mode; in encrypted mode the ring first, then the socket
    // straight into dst. Throws "Read timed out." (or "disconnected" once isDisconnected is
    // set) when the pull loop gives up.
    void readExactly(uint8_t* dst, size_t len);
    // Counts len bytes just taken from a recording for the framing and hands them to tap.
    void noteRecordingRead(const uint8_t* data, size_t len);
    // The pull loop's passes: takes at most want bytes from the socket, decrypted into dst, and
    // returns how many arrived before a time-out or isDisconnected ended the wait.
    size_t pullDecrypted(uint8_t* dst, size_t want);
    // Decrypted bytes that takeBuffered can hand over now: those in the socket's input buffer,
    // or with records the verified plaintext at hand, after the buffered wire bytes have gone
    // into the record reader.
    size_t atHand();
    // Takes n of the bytes atHand counted, decrypted into dst.
    void takeBuffered(uint8_t* dst, size_t n);
    [[noreturn]] void throwDisconnected();
    void waitQuietPass();
    // Back to the first ring size once a grown ring has been read empty.
    void releaseGrownRing();

    std::vector<uint8_t> m_scratch;    // the reading task's work space
    bool m_ringGrown = false;          // reading task only: inputRing is beyond its first size
    uint64_t m_recordBytesIn = 0;      // reading task only: wire bytes given to receiveRecords
    std::vector<uint8_t> m_sendBuf;    // guarded by writeLock: the next ciphertext to send
    std::vector<uint8_t> m_sendPlain;  // guarded by writeLock: a record's type and message
};

}  // namespace rfb
