// RSA wrapper over OpenSSL 3 (libcrypto): key generation, PKCS#1 PEM and DER keys, encryption
// with any RSA padding, SHA-1 signatures and random bytes. Serves the broker session-key seal,
// the client-authentication key pair and the encryption layer of the remote-screen connection.
// One thread at a time loads keys or uses the buffer operations of an Rsa object; once its keys
// are loaded, encryptString and decryptString may run on any number of threads at once (the
// broker opens every connection's session key with one object). The free routines keep no
// state of their own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <openssl/types.h>

namespace crypto {

struct PkeyFree {
    void operator()(EVP_PKEY* key) const noexcept;
};

// An owned OpenSSL key object (an RSA public key, or a key pair).
using RsaKey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Key texts and blobs accepted by pemToKey and loadPublicKeyPem.
constexpr int kPkcs1PublicKey = 0;   // "RSA PUBLIC KEY" (RFC 8017 RSAPublicKey)
constexpr int kPkcs1PrivateKey = 1;  // "RSA PRIVATE KEY" (RFC 8017 RSAPrivateKey)
constexpr int kX509PublicKey = 2;    // "PUBLIC KEY" (X.509 SubjectPublicKeyInfo)

// Padding codes for Encrypt and Decrypt are the library's own (RSA_PKCS1_PADDING,
// RSA_PKCS1_OAEP_PADDING, RSA_NO_PADDING from <openssl/rsa.h>). The buffer operations report
// failure by returning 0 and leave the library's first queued error text in lastError; the text
// operations and key loading throw util::Error.
class Rsa {
public:
    Rsa() = default;
    Rsa(const Rsa&) = delete;
    Rsa& operator=(const Rsa&) = delete;

    // New key pair of keyBits bits, public exponent 65537. Both halves go through PKCS#1 PEM
    // and are loaded back, replacing publicKey/privateKey and publicKeyPem/privateKeyPem. Throws
    // "Failed to create PRSA " + error text (keys unchanged) when the library refuses.
    void generateKeys();

    // RSA with publicKey and the given padding. encrypted receives the output (the key size in
    // bytes); returns its length, or 0 (encrypted empty) on failure.
    int encrypt(const std::vector<uint8_t>& input, std::vector<uint8_t>& encrypted, int padding);
    // As encrypt, with privateKey.
    int decrypt(const std::vector<uint8_t>& input, std::vector<uint8_t>& decrypted, int padding);

    // Seals the text's bytes with publicKey, OAEP padding (SHA-1, MGF1-SHA-1, empty label); returns
    // the base64 text of the whole block, without line breaks (172 characters for 1024 bits).
    // Throws "RSA encrypt error: " + error text. Writes nothing in the object (not lastError):
    // the error text travels in the exception only.
    std::string encryptString(const std::string& text) const;
    // Reverse of encryptString with privateKey. Throws "RSA decrypt error: " + error text, also for
    // a text that is not base64. Writes nothing in the object, as encryptString.
    std::string decryptString(const std::string& text) const;

    void closeKeys();

    // Reads one key from PEM text; flag is one of crypto::kPkcs1PublicKey, kPkcs1PrivateKey,
    // kX509PublicKey. A PEM block of another type than the flag asks for is refused. Throws
    // "Failed to create key PBIO " + text when no memory buffer can be made for the text and
    // "Failed to create PRSA " + text when no key of that type can be read from it.
    crypto::RsaKey pemToKey(const std::vector<uint8_t>& pem, int flag);

    // Load a key and keep its PEM text in publicKeyPem/privateKeyPem. On failure (pemToKey's
    // exceptions) the previous key and text stay.
    void loadPublicKeyPem(const std::vector<uint8_t>& pem, int type = crypto::kPkcs1PublicKey);
    void loadPrivateKeyPem(const std::vector<uint8_t>& pem);
    // As above, reading the PEM text from a file. Throws "Cannot read key file: " + reason.
    void loadPublicKeyFile(const std::string& fileName, int type = crypto::kPkcs1PublicKey);
    void loadPrivateKeyFile(const std::string& fileName);

    // Writes publicKeyPem and privateKeyPem to the named files (an empty path is skipped),
    // replacing any existing file; the new files have mode 0600. Throws "Cannot write key file: " +
    // reason.
    void saveKeyPair(const std::string& publicKeyPath, const std::string& privateKeyPath);

    crypto::RsaKey publicKey;
    crypto::RsaKey privateKey;
    std::string lastError;
    std::vector<uint8_t> privateKeyPem;  // PEM text of the last private key loaded from text
    std::vector<uint8_t> publicKeyPem;   // PEM text of the last public key loaded from text
    int keyBits = 2048;                  // modulus bits for generateKeys
};

// PKCS#1 DER of rsa's public key (isPublic) or private key as upper-case hexadecimal, each byte
// followed by a blank ("30 82 01 0A ..."). When file is not empty, any existing file is deleted
// and the DER bytes are written to a new one with mode 0600. Throws "Failed to encode key " +
// error text (also when that key is not loaded) or "Cannot write key file: " + reason.
std::string keyToHex(Rsa& rsa, const std::string& file, bool isPublic);
// The same PKCS#1 DER bytes, for callers that need them as bytes. Throws as keyToHex.
std::vector<uint8_t> keyToDer(Rsa& rsa, bool isPublic);

// rsa.publicKey / rsa.privateKey := the key decoded from PKCS#1 DER (RSAPublicKey, RSAPrivateKey).
// Throws "Failed to create PRSA " + error text; the previous key then stays.
void loadPublicKeyDer(Rsa& rsa, const std::vector<uint8_t>& der);
void loadPrivateKeyDer(Rsa& rsa, const std::vector<uint8_t>& der);

// RSASSA-PKCS1-v1_5 (RFC 8017 §8.2) over data. digestName "SHA1", "SHA1withRSA" and
// "SHA1withRSAEncryption" select SHA-1; other names are looked up in the library ("SHA256").
// key is borrowed. signData fills signature (the key size in bytes); both return 1 on success
// (verifyData: the signature is valid) and 0 otherwise, with errorText filled.
int signData(EVP_PKEY* key, const std::vector<uint8_t>& data, std::vector<uint8_t>& signature,
             std::string& errorText, const std::string& digestName = "SHA1");
int verifyData(EVP_PKEY* key, const std::vector<uint8_t>& data,
               const std::vector<uint8_t>& signature, std::string& errorText,
               const std::string& digestName = "SHA1");

// buffer := count bytes from the library's cryptographic random generator. Returns 1, or 0 with
// errorText filled (buffer then empty).
int randomBytes(std::vector<uint8_t>& buffer, size_t count, std::string& errorText);

}  // namespace crypto
