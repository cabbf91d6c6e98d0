// The SecureVNC-compatible key exchange of the encryption layer (Transport::secureHandshake),
// with the negotiation of version 2's records described in RecordLayer.h.
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

#include "core/crypto/Rc4.h"
#include "core/crypto/Rsa.h"
#include "core/net/TcpClient.h"
#include "core/rfb/Transport.h"
#include "core/util/Errors.h"
#include "core/util/Log.h"

namespace rfb {

namespace {

using Bytes = std::vector<uint8_t>;

// The server's PKCS#1 DER public key of a 2048-bit RSA key.
constexpr size_t kKeyBlobSize = 270;
constexpr size_t kVersionSize = 12;
constexpr size_t kSealedKeySize = 256;
constexpr size_t kRandomSeedSize = 1024;
constexpr size_t kRc4KeySize = 16;
constexpr uint8_t kClientAuthFlag = 16;

Bytes digest(const EVP_MD* md, const Bytes& data) {
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned int size = 0;
    if (md == nullptr ||
        EVP_Digest(data.data(), data.size(), out.data(), &size, md, nullptr) != 1) {
        throw util::Error("Digest failed");
    }
    out.resize(size);
    return out;
}

Bytes sessionKey(size_t keySize) {
    Bytes seed;
    std::string error;
    if (crypto::randomBytes(seed, kRandomSeedSize, error) != 1)
        throw util::Error("Random source error: " + error);
    Bytes key = digest(keySize == 32 ? EVP_sha256() : EVP_sha1(), seed);
    key.resize(keySize);
    return key;
}

}  // namespace

std::string Transport::secureHandshake() {
    const bool clientKeyPresent =
        std::any_of(clientAuthKey.begin(), clientAuthKey.end(), [](uint8_t b) { return b != 0; });

    const Bytes keyBlob = io->readBytes(kKeyBlobSize);
    const Bytes params = io->readBytes(4);
    const uint8_t selector = params[0];
    const bool recordsOffered = params[1] == kDsmRecordOffer;
    const uint8_t authFlags = params[3];
    const size_t keySize = selector == 2 || selector == 3 ? 32 : 16;
    version += " RSA2048";
    version += keySize == 32 ? "+AES256" : "+AES128";
    const bool signatureWanted = authFlags == kClientAuthFlag;
    if (signatureWanted && !clientKeyPresent) throw util::Error("ClientAuth.pkey missing");

    // The version block is keyed by the server's key, so it is readable before any secret
    // has been agreed.
    Bytes rfbVersion = io->readBytes(kVersionSize);
    Bytes rc4Key = digest(EVP_sha1(), keyBlob);
    rc4Key.resize(kRc4KeySize);
    crypto::Rc4(rc4Key).xorInPlace(rfbVersion.data(), rfbVersion.size());

    const Bytes key = sessionKey(keySize);
    crypto::Rsa server;
    crypto::loadPublicKeyDer(server, keyBlob);
    Bytes reply;
    if (server.encrypt(key, reply, RSA_PKCS1_PADDING) == 0) {
        throw util::Error("RSA encrypt error: " + server.lastError);
    }
    // A 270-byte blob may still hold a smaller modulus with a long exponent; the server reads
    // exactly 256 bytes.
    if (reply.size() != kSealedKeySize) throw util::Error("Server key is not RSA-2048");
    reply.insert(reply.end(), {selector, recordsOffered ? kDsmRecordAnswer : uint8_t{0}, 0,
                               clientKeyPresent ? kClientAuthFlag : uint8_t{0}});

    if (signatureWanted) {
        crypto::Rsa client;
        crypto::loadPrivateKeyDer(client, clientAuthKey);
        Bytes signedData = keyBlob;
        signedData.insert(signedData.end(), key.begin(), key.end());
        Bytes signature;
        std::string error;
        if (crypto::signData(client.privateKey.get(), signedData, signature, error, "SHA1") != 1) {
            throw util::Error("RSA sign error: " + error);
        }
        reply.insert(reply.end(), signature.begin(), signature.end());
    }
    // Sealed key, parameters and signature in wire order, as one send.
    io->write(reply);

    if (recordsOffered) {
        const RecordKeys keys = deriveRecordKeys(key, keyBlob);
        sendRecords = std::make_unique<RecordWriter>(keys.viewerToServer);
        receiveRecords = std::make_unique<RecordReader>(keys.serverToViewer);
        util::logLine('d', "UltraDSM", "layer version 2: authenticated records");
    } else {
        const Bytes zeroIv(16, 0);
        sendCipher = std::make_unique<crypto::AesOfb>(key, zeroIv);
        receiveCipher = std::make_unique<crypto::AesOfb>(key, zeroIv);
    }
    isEncrypted = true;
    return std::string(rfbVersion.begin(), rfbVersion.end());
}

}  // namespace rfb
