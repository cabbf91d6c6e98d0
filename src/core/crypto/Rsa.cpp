// Defined ahead of every include so that any deprecated OpenSSL interface fails to compile here:
// this unit uses only the EVP_PKEY, OSSL_ENCODER and OSSL_DECODER interfaces of OpenSSL 3.
#define OPENSSL_API_COMPAT 30000
#define OPENSSL_NO_DEPRECATED

#include "core/crypto/Rsa.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/decoder.h>
#include <openssl/encoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include "core/util/Errors.h"
#include "core/util/Strings.h"

namespace crypto {

void crypto::PkeyFree::operator()(EVP_PKEY* key) const noexcept { EVP_PKEY_free(key); }

namespace {

template <auto FreeFn>
struct Deleter {
    template <typename T>
    void operator()(T* p) const noexcept {
        FreeFn(p);
    }
};

using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX_free>>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO_free>>;
using BignumPtr = std::unique_ptr<BIGNUM, Deleter<BN_free>>;
using EncoderCtxPtr = std::unique_ptr<OSSL_ENCODER_CTX, Deleter<OSSL_ENCODER_CTX_free>>;
using DecoderCtxPtr = std::unique_ptr<OSSL_DECODER_CTX, Deleter<OSSL_DECODER_CTX_free>>;

void freeOpenSslMemory(void* p) { OPENSSL_free(p); }
using OpenSslBytesPtr = std::unique_ptr<unsigned char, Deleter<freeOpenSslMemory>>;
using OpenSslTextPtr = std::unique_ptr<char, Deleter<freeOpenSslMemory>>;

// Wipes key material read from a PEM text before its buffer is freed.
struct CleanseOnExit {
    ~CleanseOnExit() {
        if (data != nullptr) OPENSSL_cleanse(data, size);
    }
    void* data;
    size_t size;
};

constexpr unsigned long kPublicExponent = 65537;

// The library's first queued error as text; the queue is emptied so that the next failure
// reports its own cause. fallback covers failures that queue nothing (our own checks).
std::string takeErrorText(const char* fallback) {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return fallback;
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return text;
}

bool isKnownFlag(int flag) {
    return flag == crypto::kPkcs1PublicKey || flag == crypto::kPkcs1PrivateKey ||
           flag == crypto::kX509PublicKey;
}

const char* structureFor(int flag) {
    return flag == crypto::kX509PublicKey ? "SubjectPublicKeyInfo" : "type-specific";
}

// RFC 7468 labels.
const char* pemLabelFor(int flag) {
    switch (flag) {
        case crypto::kPkcs1PrivateKey:
            return "RSA PRIVATE KEY";
        case crypto::kX509PublicKey:
            return "PUBLIC KEY";
        default:
            return "RSA PUBLIC KEY";
    }
}

// The key in the form the flag names ("type-specific" is PKCS#1), as "PEM" or "DER". Empty when
// there is no key or the library refuses (error queued).
std::optional<std::vector<uint8_t>> encodeKey(EVP_PKEY* key, int flag, const char* format) {
    if (key == nullptr) return std::nullopt;
    const int selection = flag == crypto::kPkcs1PrivateKey ? OSSL_KEYMGMT_SELECT_KEYPAIR
                                                           : OSSL_KEYMGMT_SELECT_PUBLIC_KEY;
    EncoderCtxPtr ctx(
        OSSL_ENCODER_CTX_new_for_pkey(key, selection, format, structureFor(flag), nullptr));
    if (!ctx || OSSL_ENCODER_CTX_get_num_encoders(ctx.get()) == 0) return std::nullopt;
    unsigned char* data = nullptr;
    size_t length = 0;
    if (OSSL_ENCODER_to_data(ctx.get(), &data, &length) != 1) return std::nullopt;
    const OpenSslBytesPtr owned(data);
    return std::vector<uint8_t>(data, data + length);
}

// One RSA key of the form the flag names from its DER bytes; null with errorText filled.
crypto::RsaKey decodeDer(const uint8_t* der, size_t size, int flag, std::string& errorText) {
    const int selection = flag == crypto::kPkcs1PrivateKey ? OSSL_KEYMGMT_SELECT_PRIVATE_KEY
                                                           : OSSL_KEYMGMT_SELECT_PUBLIC_KEY;
    EVP_PKEY* raw = nullptr;
    DecoderCtxPtr ctx(OSSL_DECODER_CTX_new_for_pkey(&raw, "DER", structureFor(flag), "RSA",
                                                    selection, nullptr, nullptr));
    const unsigned char* data = der;
    size_t left = size;
    const bool decoded = ctx && OSSL_DECODER_CTX_get_num_decoders(ctx.get()) > 0 &&
                         OSSL_DECODER_from_data(ctx.get(), &data, &left) == 1;
    crypto::RsaKey key(raw);
    if (!decoded) {
        errorText = takeErrorText("no key in data");
        return nullptr;
    }
    // The library's decoders also accept the neighbouring form (SubjectPublicKeyInfo where
    // RSAPublicKey was asked for, and the reverse). DER is canonical, so encoding the key in the
    // asked-for form must give back exactly the input.
    const std::optional<std::vector<uint8_t>> canonical = encodeKey(key.get(), flag, "DER");
    if (!canonical || canonical->size() != size ||
        !std::equal(der, der + size, canonical->begin())) {
        ERR_clear_error();
        errorText = std::string("key data is not ") + pemLabelFor(flag) + " DER";
        return nullptr;
    }
    return key;
}

// One RSA operation with the key's own context. out holds the result; errorText the cause of
// a failure.
bool rsaCrypt(EVP_PKEY* key, bool encrypt, const std::vector<uint8_t>& in,
              std::vector<uint8_t>& out, int padding, std::string& errorText) {
    out.clear();
    ERR_clear_error();
    if (key == nullptr) {
        errorText = encrypt ? "no public key loaded" : "no private key loaded";
        return false;
    }
    const auto run = encrypt ? EVP_PKEY_encrypt : EVP_PKEY_decrypt;
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
    bool ok = ctx &&
              (encrypt ? EVP_PKEY_encrypt_init(ctx.get()) : EVP_PKEY_decrypt_init(ctx.get())) > 0 &&
              EVP_PKEY_CTX_set_rsa_padding(ctx.get(), padding) > 0;
    // SHA-1 is the library's OAEP default already; named here so that the wire form cannot
    // change with the library's defaults.
    if (ok && padding == RSA_PKCS1_OAEP_PADDING) {
        ok = EVP_PKEY_CTX_set_rsa_oaep_md_name(ctx.get(), "SHA1", nullptr) > 0 &&
             EVP_PKEY_CTX_set_rsa_mgf1_md_name(ctx.get(), "SHA1", nullptr) > 0;
    }
    // Some paddings copy the input with memcpy even when it is empty: never pass a null pointer.
    static const uint8_t kNoInput = 0;
    const uint8_t* input = in.empty() ? &kNoInput : in.data();
    size_t length = 0;
    ok = ok && run(ctx.get(), nullptr, &length, input, in.size()) > 0;
    if (ok) {
        out.resize(length);
        ok = run(ctx.get(), out.data(), &length, input, in.size()) > 0;
    }
    if (!ok) {
        out.clear();
        errorText = takeErrorText(encrypt ? "encryption failed" : "decryption failed");
        return false;
    }
    out.resize(length);
    return true;
}

// The names a partner may send for the SHA-1 signature; others go to the library as they are.
std::string digestFor(const std::string& digestName) {
    if (digestName == "SHA1withRSA" || digestName == "SHA1withRSAEncryption") return "SHA1";
    return digestName;
}

std::vector<uint8_t> readKeyFile(const std::string& fileName) {
    std::ifstream in(fileName, std::ios::binary);
    if (!in) throw util::Error(std::string("Cannot read key file: ") + std::strerror(errno));
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in),
                                std::istreambuf_iterator<char>());
}

// Key files are created fresh, never opened through an existing file or link, and are readable
// by the owner only whatever the umask says.
void writeKeyFile(const std::string& fileName, const std::vector<uint8_t>& bytes) {
    const auto fail = [] {
        throw util::Error(std::string("Cannot write key file: ") + std::strerror(errno));
    };
    if (::unlink(fileName.c_str()) != 0 && errno != ENOENT) fail();
    const int fd = ::open(fileName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) fail();
    size_t done = 0;
    bool ok = ::fchmod(fd, 0600) == 0;
    while (ok && done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        if (ok) done += static_cast<size_t>(n);
    }
    const int savedErrno = errno;
    if (::close(fd) != 0 && ok) fail();
    if (!ok) {
        errno = savedErrno;
        fail();
    }
}

}  // namespace

void Rsa::generateKeys() {
    ERR_clear_error();
    // The library reads the size as unsigned: a negative one must not reach it.
    if (keyBits <= 0 || keyBits > OPENSSL_RSA_MAX_MODULUS_BITS) {
        lastError = "invalid key size";
        throw util::Error("Failed to create PRSA " + lastError);
    }
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    BignumPtr exponent(BN_new());
    EVP_PKEY* raw = nullptr;
    const bool ok = ctx && exponent && BN_set_word(exponent.get(), kPublicExponent) == 1 &&
                    EVP_PKEY_keygen_init(ctx.get()) > 0 &&
                    EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), keyBits) > 0 &&
                    EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx.get(), exponent.get()) > 0 &&
                    EVP_PKEY_keygen(ctx.get(), &raw) > 0;
    const crypto::RsaKey pair(raw);
    std::optional<std::vector<uint8_t>> privatePem;
    std::optional<std::vector<uint8_t>> publicPem;
    if (ok) privatePem = encodeKey(pair.get(), crypto::kPkcs1PrivateKey, "PEM");
    if (privatePem) publicPem = encodeKey(pair.get(), crypto::kPkcs1PublicKey, "PEM");
    if (!publicPem) {
        lastError = takeErrorText("key generation failed");
        throw util::Error("Failed to create PRSA " + lastError);
    }
    // Both halves are read back from their PEM text, as keys loaded from files are, and are
    // only installed once both have been read.
    crypto::RsaKey newPrivate = pemToKey(*privatePem, crypto::kPkcs1PrivateKey);
    crypto::RsaKey newPublic = pemToKey(*publicPem, crypto::kPkcs1PublicKey);
    privateKey = std::move(newPrivate);
    publicKey = std::move(newPublic);
    privateKeyPem = std::move(*privatePem);
    publicKeyPem = std::move(*publicPem);
}

int Rsa::encrypt(const std::vector<uint8_t>& input, std::vector<uint8_t>& encrypted, int padding) {
    if (!rsaCrypt(publicKey.get(), true, input, encrypted, padding, lastError)) return 0;
    return static_cast<int>(encrypted.size());
}

int Rsa::decrypt(const std::vector<uint8_t>& input, std::vector<uint8_t>& decrypted, int padding) {
    if (!rsaCrypt(privateKey.get(), false, input, decrypted, padding, lastError)) return 0;
    return static_cast<int>(decrypted.size());
}

std::string Rsa::encryptString(const std::string& text) const {
    const std::vector<uint8_t> plain(text.begin(), text.end());
    std::vector<uint8_t> sealed;
    std::string errorText;
    if (!rsaCrypt(publicKey.get(), true, plain, sealed, RSA_PKCS1_OAEP_PADDING, errorText)) {
        throw util::Error("RSA encrypt error: " + errorText);
    }
    return util::base64Encode(
        std::string_view(reinterpret_cast<const char*>(sealed.data()), sealed.size()));
}

std::string Rsa::decryptString(const std::string& text) const {
    std::vector<uint8_t> sealed;
    try {
        const std::string bytes = util::base64Decode(text);
        sealed.assign(bytes.begin(), bytes.end());
    } catch (const util::Error&) {
        throw util::Error("RSA decrypt error: invalid base64 text");
    }
    // decrypt() itself cannot tell an empty text from a failure, hence the direct call.
    std::vector<uint8_t> plain;
    std::string errorText;
    if (!rsaCrypt(privateKey.get(), false, sealed, plain, RSA_PKCS1_OAEP_PADDING, errorText)) {
        throw util::Error("RSA decrypt error: " + errorText);
    }
    return std::string(plain.begin(), plain.end());
}

void Rsa::closeKeys() {
    publicKey.reset();
    privateKey.reset();
}

crypto::RsaKey Rsa::pemToKey(const std::vector<uint8_t>& pem, int flag) {
    ERR_clear_error();
    // A memory BIO refuses a null pointer even for an empty text.
    static const uint8_t kEmptyText = 0;
    BioPtr bio;
    if (pem.size() <= static_cast<size_t>(INT_MAX)) {
        bio.reset(
            BIO_new_mem_buf(pem.empty() ? &kEmptyText : pem.data(), static_cast<int>(pem.size())));
    }
    if (!bio) {
        lastError = takeErrorText("key text too long");
        throw util::Error("Failed to create key PBIO " + lastError);
    }
    if (!isKnownFlag(flag)) {
        lastError = "unknown key type " + std::to_string(flag);
        throw util::Error("Failed to create PRSA " + lastError);
    }
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* der = nullptr;
    long length = 0;
    const bool read = PEM_read_bio(bio.get(), &name, &header, &der, &length) == 1;
    const OpenSslTextPtr ownedName(name);
    const OpenSslTextPtr ownedHeader(header);
    const OpenSslBytesPtr ownedDer(der);
    const CleanseOnExit cleanse{der, read ? static_cast<size_t>(length) : 0};
    if (!read) {
        lastError = takeErrorText("no PEM block in text");
        throw util::Error("Failed to create PRSA " + lastError);
    }
    // The label says what the block holds; the DER check below would catch a mislabelled one.
    if (std::strcmp(name, pemLabelFor(flag)) != 0) {
        lastError = std::string("PEM block is ") + name + ", not " + pemLabelFor(flag);
        throw util::Error("Failed to create PRSA " + lastError);
    }
    crypto::RsaKey key = decodeDer(der, static_cast<size_t>(length), flag, lastError);
    if (!key) throw util::Error("Failed to create PRSA " + lastError);
    return key;
}

void Rsa::loadPublicKeyPem(const std::vector<uint8_t>& pem, int type) {
    publicKey = pemToKey(pem, type);
    publicKeyPem = pem;
}

void Rsa::loadPrivateKeyPem(const std::vector<uint8_t>& pem) {
    privateKey = pemToKey(pem, crypto::kPkcs1PrivateKey);
    privateKeyPem = pem;
}

void Rsa::loadPublicKeyFile(const std::string& fileName, int type) {
    loadPublicKeyPem(readKeyFile(fileName), type);
}

void Rsa::loadPrivateKeyFile(const std::string& fileName) {
    loadPrivateKeyPem(readKeyFile(fileName));
}

void Rsa::saveKeyPair(const std::string& publicKeyPath, const std::string& privateKeyPath) {
    if (!publicKeyPath.empty()) writeKeyFile(publicKeyPath, publicKeyPem);
    if (!privateKeyPath.empty()) writeKeyFile(privateKeyPath, privateKeyPem);
}

std::vector<uint8_t> keyToDer(Rsa& rsa, bool isPublic) {
    ERR_clear_error();
    std::optional<std::vector<uint8_t>> der =
        isPublic ? encodeKey(rsa.publicKey.get(), crypto::kPkcs1PublicKey, "DER")
                 : encodeKey(rsa.privateKey.get(), crypto::kPkcs1PrivateKey, "DER");
    if (!der) {
        rsa.lastError = takeErrorText("key not loaded");
        throw util::Error("Failed to encode key " + rsa.lastError);
    }
    return std::move(*der);
}

std::string keyToHex(Rsa& rsa, const std::string& file, bool isPublic) {
    const std::vector<uint8_t> der = keyToDer(rsa, isPublic);
    if (!file.empty()) writeKeyFile(file, der);
    static const char kDigits[] = "0123456789ABCDEF";
    std::string hex;
    hex.reserve(der.size() * 3);
    for (const uint8_t byte : der) {
        hex += kDigits[byte >> 4];
        hex += kDigits[byte & 0x0F];
        hex += ' ';
    }
    return hex;
}

void loadPublicKeyDer(Rsa& rsa, const std::vector<uint8_t>& der) {
    ERR_clear_error();
    crypto::RsaKey key = decodeDer(der.data(), der.size(), crypto::kPkcs1PublicKey, rsa.lastError);
    if (!key) throw util::Error("Failed to create PRSA " + rsa.lastError);
    rsa.publicKey = std::move(key);
}

void loadPrivateKeyDer(Rsa& rsa, const std::vector<uint8_t>& der) {
    ERR_clear_error();
    crypto::RsaKey key = decodeDer(der.data(), der.size(), crypto::kPkcs1PrivateKey, rsa.lastError);
    if (!key) throw util::Error("Failed to create PRSA " + rsa.lastError);
    rsa.privateKey = std::move(key);
}

int signData(EVP_PKEY* key, const std::vector<uint8_t>& data, std::vector<uint8_t>& signature,
             std::string& errorText, const std::string& digestName) {
    signature.clear();
    ERR_clear_error();
    if (key == nullptr) {
        errorText = "no private key loaded";
        return 0;
    }
    MdCtxPtr ctx(EVP_MD_CTX_new());
    EVP_PKEY_CTX* keyCtx = nullptr;  // owned by ctx
    size_t length = 0;
    bool ok = ctx &&
              EVP_DigestSignInit_ex(ctx.get(), &keyCtx, digestFor(digestName).c_str(), nullptr,
                                    nullptr, key, nullptr) == 1 &&
              EVP_PKEY_CTX_set_rsa_padding(keyCtx, RSA_PKCS1_PADDING) > 0 &&
              EVP_DigestSign(ctx.get(), nullptr, &length, data.data(), data.size()) == 1;
    if (ok) {
        signature.resize(length);
        ok = EVP_DigestSign(ctx.get(), signature.data(), &length, data.data(), data.size()) == 1;
    }
    if (!ok) {
        signature.clear();
        errorText = takeErrorText("signing failed");
        return 0;
    }
    signature.resize(length);
    return 1;
}

int verifyData(EVP_PKEY* key, const std::vector<uint8_t>& data,
               const std::vector<uint8_t>& signature, std::string& errorText,
               const std::string& digestName) {
    ERR_clear_error();
    if (key == nullptr) {
        errorText = "no public key loaded";
        return 0;
    }
    MdCtxPtr ctx(EVP_MD_CTX_new());
    EVP_PKEY_CTX* keyCtx = nullptr;  // owned by ctx
    const bool ok = ctx &&
                    EVP_DigestVerifyInit_ex(ctx.get(), &keyCtx, digestFor(digestName).c_str(),
                                            nullptr, nullptr, key, nullptr) == 1 &&
                    EVP_PKEY_CTX_set_rsa_padding(keyCtx, RSA_PKCS1_PADDING) > 0 &&
                    EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), data.data(),
                                     data.size()) == 1;
    if (!ok) {
        errorText = takeErrorText("bad signature");
        return 0;
    }
    return 1;
}

int randomBytes(std::vector<uint8_t>& buffer, size_t count, std::string& errorText) {
    ERR_clear_error();
    buffer.resize(count);
    for (size_t done = 0; done < count;) {
        const int chunk = static_cast<int>(std::min<size_t>(count - done, INT_MAX));
        if (RAND_bytes(buffer.data() + done, chunk) != 1) {
            buffer.clear();
            errorText = takeErrorText("random generator failed");
            return 0;
        }
        done += static_cast<size_t>(chunk);
    }
    return 1;
}

}  // namespace crypto
