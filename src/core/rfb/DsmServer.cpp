/*
 * Turns a fresh RSA key and the viewer's reply into a pair of objects that encrypt and decrypt the
 * session's bytes. The constructor creates the key blob, greeting sends it, and acceptReply
 * recovers the session key and picks either plain AES-OFB streams or records for both directions.
 * The blob links the steps: it yields the RC4 key for the version, is part of the data the viewer
 * signs, and enters the derivation of the record keys. It must therefore stay unchanged for the
 * life of the object.
 */
#include "core/rfb/DsmServer.h"

#include <openssl/evp.h>
#include <openssl/rsa.h>

#include "core/crypto/Aes.h"
#include "core/crypto/Rc4.h"
#include "core/rfb/RecordLayer.h"
#include "core/util/Errors.h"

namespace rfb {

namespace {

using Bytes = std::vector<uint8_t>;

constexpr size_t kVersionSize = 12;
constexpr size_t kRc4KeySize = 16;
constexpr size_t kParamsSize = 4;

Bytes sha1(const Bytes& data) {
    // The buffer has room for the largest digest OpenSSL knows and is cut to the real size
    // afterwards, 20 bytes for SHA-1.
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned int size = 0;
    if (EVP_Digest(data.data(), data.size(), out.data(), &size, EVP_sha1(), nullptr) != 1) {
        throw util::Error("Digest failed");
    }
    out.resize(size);
    return out;
}

// The original layer: one AES-OFB key stream per direction, no framing.
class OfbSealer : public DsmSealer {
public:
    explicit OfbSealer(const Bytes& key) : m_ofb(key, Bytes(16, 0)) {}
    void seal(const uint8_t* data, size_t n, Bytes& wire) override {
        // The old size marks where the new bytes begin, so output already in wire is not
        // enciphered twice. The pointer is formed after the insert, which may move the buffer.
        const size_t at = wire.size();
        wire.insert(wire.end(), data, data + n);
        m_ofb.xorInPlace(wire.data() + at, n);
    }

private:
    crypto::AesOfb m_ofb;
};

class OfbOpener : public DsmOpener {
public:
    explicit OfbOpener(const Bytes& key) : m_ofb(key, Bytes(16, 0)) {}
    void open(const uint8_t* wire, size_t n, Bytes& plain) override {
        const size_t at = plain.size();
        plain.insert(plain.end(), wire, wire + n);
        m_ofb.xorInPlace(plain.data() + at, n);
    }
    // The stream has no framing, so it can end after any byte without leaving a partial unit.
    bool midRecord() const override { return false; }

private:
    crypto::AesOfb m_ofb;
};

class RecordSealer : public DsmSealer {
public:
    explicit RecordSealer(const RecordKey& key) : m_writer(key) {}
    void seal(const uint8_t* data, size_t n, Bytes& wire) override {
        // The guard keeps the promise of DsmSealer that empty input adds nothing to wire.
        if (n > 0) m_writer.seal(data, n, wire);
    }

private:
    RecordWriter m_writer;
};

class RecordOpener : public DsmOpener {
public:
    explicit RecordOpener(const RecordKey& key) : m_reader(key) {}
    void open(const uint8_t* wire, size_t n, Bytes& plain) override {
        // The reader may take fewer bytes than offered, so the rest is offered again once its
        // plaintext has been copied and consumed. The second condition drains plaintext that is
        // still readable after the last input byte.
        for (size_t used = 0; used < n || m_reader.readable() > 0;) {
            used += m_reader.take(wire + used, n - used);
            plain.insert(plain.end(), m_reader.plaintext(),
                         m_reader.plaintext() + m_reader.readable());
            m_reader.consume(m_reader.readable());
        }
    }
    bool midRecord() const override { return m_reader.midRecord(); }

private:
    RecordReader m_reader;
};

}  // namespace

DsmServer::DsmServer(const Bytes& clientPublicKeyDer, uint8_t selector) : m_selector(selector) {
    if (!clientPublicKeyDer.empty()) {
        crypto::loadPublicKeyDer(m_clientKey, clientPublicKeyDer);
        // The size is in bytes: replySize and acceptReply count on a signature of exactly 256.
        if (EVP_PKEY_get_size(m_clientKey.publicKey.get()) != static_cast<int>(kDsmRsaBlockSize)) {
            throw util::Error("Client authentication key is not RSA-2048");
        }
    }
    m_serverKey.keyBits = 2048;
    m_serverKey.generateKeys();
    // OpenSSL sets the top bit of a generated modulus, so the DER is always 270 bytes.
    m_blob = crypto::keyToDer(m_serverKey, true);
    // The greeting carries no length for the blob, so its size has to be fixed.
    if (m_blob.size() != kDsmKeyBlobSize) throw util::Error("Server key is not RSA-2048");
}

DsmServer::~DsmServer() = default;

Bytes DsmServer::greeting(const std::string& serverVersion) const {
    if (serverVersion.size() != kVersionSize) throw util::Error("Invalid RFB version message");
    Bytes out = m_blob;
    out.insert(out.end(), {m_selector, kDsmRecordOffer, 0,
                           clientAuthRequired() ? kDsmClientAuthFlag : uint8_t{0}});
    Bytes version(serverVersion.begin(), serverVersion.end());
    // SHA-1 gives 20 bytes, of which the first 16 become the RC4 key.
    Bytes rc4Key = sha1(m_blob);
    rc4Key.resize(kRc4KeySize);
    crypto::Rc4(rc4Key).xorInPlace(version.data(), version.size());
    out.insert(out.end(), version.begin(), version.end());
    return out;
}

// Gives 256 + 4 = 260 bytes, or 516 with a signature.
size_t DsmServer::replySize() const {
    return kDsmRsaBlockSize + kParamsSize + (clientAuthRequired() ? kDsmRsaBlockSize : 0);
}

void DsmServer::acceptReply(const Bytes& reply) {
    // The exact size is required first, because the iterator arithmetic below relies on it.
    if (reply.size() != replySize()) throw util::Error("Invalid DSM reply size");
    const Bytes sealed(reply.begin(), reply.begin() + kDsmRsaBlockSize);
    Bytes key;
    if (m_serverKey.decrypt(sealed, key, RSA_PKCS1_PADDING) == 0 ||
        (key.size() != 16 && key.size() != 32)) {
        throw util::Error("Invalid session key");
    }
    // The 4 parameter bytes echo the selector, answer the offer of records (an original viewer
    // sends 0) and announce the viewer's key; the key length already says which AES the viewer
    // chose, and a signature is read whenever one is due.
    const bool records = reply[kDsmRsaBlockSize + 1] == kDsmRecordAnswer;
    if (clientAuthRequired()) {
        const Bytes signature(reply.end() - kDsmRsaBlockSize, reply.end());
        // The signature covers the 270 blob bytes followed by the session key, 286 or 302 bytes in
        // all, which ties it to this server key and this session.
        Bytes signedData = m_blob;
        signedData.insert(signedData.end(), key.begin(), key.end());
        std::string error;
        if (crypto::verifyData(m_clientKey.publicKey.get(), signedData, signature, error, "SHA1") !=
            1) {
            throw util::Error("client authentication failed");
        }
    }
    // Members change only after every check has passed, so a rejected reply leaves no session key
    // or layer behind.
    m_sessionKey = key;
    m_recordLayer = records;
    if (records) {
        // Each direction has its own record key; the sealer must take the server-to-viewer one, as
        // the viewer opens with the same.
        const RecordKeys keys = deriveRecordKeys(key, m_blob);
        m_encryptor = std::make_unique<RecordSealer>(keys.serverToViewer);
        m_decryptor = std::make_unique<RecordOpener>(keys.viewerToServer);
    } else {
        m_encryptor = std::make_unique<OfbSealer>(key);
        m_decryptor = std::make_unique<OfbOpener>(key);
    }
}

}  // namespace rfb
