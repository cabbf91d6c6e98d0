// Internals of TestRfbServer shared by its source files: the server side of one connection
// (ServerSession), the failures it reports and its wire and crypto helpers. TestRfbServer.cpp
// holds the socket I/O, the client messages and the server object; TestRfbServerHandshake.cpp
// the repeater preamble, DSM handshake, versions, security and ServerInit;
// TestRfbServerCrypto.cpp the ciphers and keys. A session runs on its own thread; abort() and
// the recorded data (under the server's lock) are used from others.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <openssl/types.h>

#include "support/TestRfbServer.h"

namespace testing_support::detail {

inline constexpr size_t kRepeaterIdLength = 250;
inline constexpr size_t kCipherChunk = 64 * 1024;  // bytes encrypted per piece

// A failure the server side detects; its text becomes the session's result.
class ServerError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The viewer closed, or the server is shutting down.
class ConnectionClosed : public ServerError {
public:
    ConnectionClosed() : ServerError("connection closed") {}
};

// Big-endian wire helpers.
void putU16(std::vector<uint8_t>& b, uint16_t v);
void putU32(std::vector<uint8_t>& b, uint32_t v);
void putU64(std::vector<uint8_t>& b, uint64_t v);
void putText(std::vector<uint8_t>& b, const std::string& text);  // 32-bit length + bytes
// Tight capability: code, 4 vendor bytes, 8 name bytes (cut or zero-padded).
void putCapability(std::vector<uint8_t>& b, const RfbServerScript::Capability& cap);
uint32_t getU32(const std::vector<uint8_t>& b, size_t at);

std::vector<uint8_t> sha1(const std::vector<uint8_t>& data);
std::vector<uint8_t> randomBytes(size_t n);
uint64_t powMod(uint64_t base, uint64_t exp, uint64_t m);  // any modulus below 2^63

// The DSM key pair, made once per process: 2048-bit generation takes a noticeable moment, and
// every server only needs a key the viewer has not seen before.
struct DsmKeyPair {
    std::vector<uint8_t> blob;        // PKCS#1 RSAPublicKey DER, 270 bytes
    std::vector<uint8_t> privateDer;  // PKCS#1 RSAPrivateKey DER
};
const DsmKeyPair& dsmKeyPair();

// One direction of the DSM stream: AES-OFB with a zero IV, one key stream for the connection
// (AES-256 for a 32-byte key, else AES-128). OpenSSL's, so that the product's own AES meets an
// independent implementation.
class OfbStream {
public:
    explicit OfbStream(const std::vector<uint8_t>& key);
    // in and out may be the same.
    void apply(const uint8_t* in, uint8_t* out, size_t n);

private:
    struct CtxFree {
        void operator()(EVP_CIPHER_CTX* c) const noexcept;
    };
    std::unique_ptr<EVP_CIPHER_CTX, CtxFree> m_ctx;
};

// The server side of one connection. The listener (or the repeater constructor) creates it with
// a connected socket, which it owns; run() serves the script on the session's own thread.
class ServerSession final : public RfbServerSession {
public:
    // script, lock and changed belong to the server, which outlives every session; the recorded
    // data below is guarded by lock so that the test thread can read it.
    ServerSession(const RfbServerScript& script, int fd, std::mutex& lock,
                  std::condition_variable& changed)
        : m_script(script), m_fd(fd), m_lock(lock), m_changed(changed) {}
    ~ServerSession() override { closeSocket(); }
    ServerSession(const ServerSession&) = delete;
    ServerSession& operator=(const ServerSession&) = delete;

    // Serves the script, publishes the result, then closes gracefully. Never throws.
    void run() noexcept;
    // From another thread: makes blocked reads and writes return at once.
    void abort();

    // RfbServerSession.
    void write(const uint8_t* data, size_t n) override;
    void write(const std::vector<uint8_t>& bytes) override;
    void writeMessageType(uint8_t type) override;
    void writeRectPayloadLength(int32_t length) override;
    void trickle(int msPerByte) override { m_trickleMs = msPerByte; }
    std::vector<uint8_t> read(size_t n) override;
    std::vector<uint8_t> readClientMessage() override;
    bool clientMessagePending() override;
    void enterStreaming() override;
    bool dsmActive() const override { return m_out != nullptr; }
    uint64_t socketBytesSent() const override { return m_socketSent; }
    uint64_t socketBytesReceived() const override { return m_socketReceived; }

    // Guarded by m_lock (the server's):
    std::vector<uint8_t> m_plain;
    std::vector<uint8_t> m_decrypted;
    std::vector<uint8_t> m_sessionKey;
    std::string m_clientVersion;
    std::optional<std::string> m_result;

private:
    bool framingOut() const { return m_out && !m_streamingOut; }
    bool framingIn() const { return m_in && !m_streamingIn; }

    // Socket I/O (TestRfbServer.cpp).
    void sendRaw(const uint8_t* data, size_t n);
    void receiveRaw(uint8_t* dst, size_t n);
    void readInto(uint8_t* dst, size_t n);
    uint8_t readU8();
    int32_t readI32();
    void writeI32(int32_t v);
    void writeReason();
    std::vector<uint8_t> readMessageFromWire();
    void finish();
    void closeSocket();

    // Handshake (TestRfbServerHandshake.cpp).
    void serve();
    void checkRepeaterPreamble();
    void dsmHandshake();
    void checkClientSignature(const std::vector<uint8_t>& blob,
                              const std::vector<uint8_t>& sessionKey);
    void readClientVersion();
    bool negotiateSecurity();
    std::optional<int> offerSecurityTypes(const std::vector<int>& types);
    bool authenticate(int type, int round);
    bool reoffer(int round);
    bool sendSecurityResult(int result);
    bool vncAuthentication();
    bool tightSecurity();
    bool diffieHellman();
    void writeServerInit();

    const RfbServerScript& m_script;
    std::mutex m_fdLock;  // guards closing m_fd against abort()
    int m_fd;
    std::atomic<bool> m_stopRequested{false};
    std::mutex& m_lock;
    std::condition_variable& m_changed;

    // Session thread only:
    uint64_t m_socketSent = 0;
    int m_trickleMs = m_script.trickleMsPerByte;
    uint64_t m_socketReceived = 0;
    int m_minor = 8;
    bool m_tight = false;
    bool m_streamingOut = false;
    bool m_streamingIn = false;
    std::unique_ptr<OfbStream> m_out;
    std::unique_ptr<OfbStream> m_in;
    std::vector<uint8_t> m_outBuffer;
    std::deque<std::vector<uint8_t>> m_pending;
};

}  // namespace testing_support::detail
