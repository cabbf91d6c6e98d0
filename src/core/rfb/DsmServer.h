// The server side of the SecureVNC-compatible DSM encryption layer, for the development
// stand-in of the encrypting repeater helper: a fresh 2048-bit RSA key, the greeting that
// carries it with the RC4-sealed RFB version, the check of the viewer's sealed session key and
// client-authentication signature, then per direction one AES-OFB stream or, when the viewer
// takes the offer of version 2 (RecordLayer.h), authenticated records. Pure computation, no
// I/O: the caller moves the bytes. Not thread-safe: one object per connection, used by one
// thread (the two directions may be handed to one thread each once the handshake is done).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/crypto/Rsa.h"

namespace rfb {

constexpr uint8_t kDsmSelectorAes128 = 1;
constexpr uint8_t kDsmSelectorAes256 = 3;
constexpr uint8_t kDsmClientAuthFlag = 16;
constexpr size_t kDsmKeyBlobSize = 270;
constexpr size_t kDsmRsaBlockSize = 256;

// One direction of the established layer, for a caller that moves the bytes itself.
class DsmSealer {
public:
    virtual ~DsmSealer() = default;
    // Appends the wire form of n bytes to wire (nothing for n = 0).
    virtual void seal(const uint8_t* data, size_t n, std::vector<uint8_t>& wire) = 0;
};

class DsmOpener {
public:
    virtual ~DsmOpener() = default;
    // Takes n wire bytes, any number, and appends the plaintext they complete to plain. Throws
    // util::Error kRecordChangedMessage (ProtocolViolation) for a record that fails its check.
    virtual void open(const uint8_t* wire, size_t n, std::vector<uint8_t>& plain) = 0;
    // Part of a record has arrived, not all: a stream that ends now was cut short.
    virtual bool midRecord() const = 0;
};

class DsmServer {
public:
    // Generates the server's key pair. clientPublicKeyDer: the supporter's PKCS#1 DER public
    // key; empty asks for no client authentication. Throws "Failed to create PRSA " + reason for
    // a key that cannot be read, and "Client authentication key is not RSA-2048" when its
    // signatures would not be 256 bytes.
    explicit DsmServer(const std::vector<uint8_t>& clientPublicKeyDer,
                       uint8_t selector = kDsmSelectorAes256);
    ~DsmServer();
    DsmServer(const DsmServer&) = delete;
    DsmServer& operator=(const DsmServer&) = delete;

    // The first bytes towards the viewer: the 270-byte key blob, {selector, kDsmRecordOffer, 0,
    // auth flags} and serverVersion (12 bytes, else throws "Invalid RFB version message") under RC4
    // keyed with the first 16 bytes of SHA-1(key blob).
    std::vector<uint8_t> greeting(const std::string& serverVersion) const;
    // Bytes the viewer answers with: sealed session key and 4 bytes, plus the signature when
    // client authentication is required.
    size_t replySize() const;
    // Opens the sealed key, checks the signature over key blob + session key and starts both
    // directions: records when the viewer answered kDsmRecordAnswer, else AES-OFB. Throws "Invalid
    // DSM reply size", "Invalid session key" (does not open to 16 or 32 bytes) and "client
    // authentication failed".
    void acceptReply(const std::vector<uint8_t>& reply);

    bool clientAuthRequired() const { return m_clientKey.publicKey != nullptr; }
    const std::vector<uint8_t>& keyBlob() const { return m_blob; }
    const std::vector<uint8_t>& sessionKey() const { return m_sessionKey; }
    // The viewer took version 2 (known once acceptReply has succeeded).
    bool recordLayer() const { return m_recordLayer; }
    // Server to viewer and viewer to server; null before acceptReply has succeeded.
    DsmSealer* encryptor() { return m_encryptor.get(); }
    DsmOpener* decryptor() { return m_decryptor.get(); }

private:
    uint8_t m_selector;
    crypto::Rsa m_serverKey;
    crypto::Rsa m_clientKey;  // PubKey only; empty without client authentication
    std::vector<uint8_t> m_blob;
    std::vector<uint8_t> m_sessionKey;
    bool m_recordLayer = false;
    std::unique_ptr<DsmSealer> m_encryptor;
    std::unique_ptr<DsmOpener> m_decryptor;
};

}  // namespace rfb
