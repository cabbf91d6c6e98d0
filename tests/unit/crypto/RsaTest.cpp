#include "core/crypto/Rsa.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "support/TestSupport.h"

namespace {

using testing_support::TempDir;
using testing_support::thrownMessage;

std::vector<uint8_t> bytesOf(const std::string& text) {
    return std::vector<uint8_t>(text.begin(), text.end());
}

std::string textOf(const std::vector<uint8_t>& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

// Inverse of crypto::keyToHex's form: "30 82 ..." back to bytes.
std::vector<uint8_t> hexToBytes(const std::string& hex) {
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 3) {
        bytes.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}

// crypto::keyToHex's form: two upper-case hexadecimal digits and a blank for each byte.
bool isHexWithBlanks(const std::string& text) {
    if (text.empty() || text.size() % 3 != 0) return false;
    for (size_t i = 0; i < text.size(); i += 3) {
        for (const char c : {text[i], text[i + 1]}) {
            if (!std::isdigit(static_cast<unsigned char>(c)) && (c < 'A' || c > 'F')) return false;
        }
        if (text[i + 2] != ' ') return false;
    }
    return true;
}

bool startsWith(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

unsigned fileMode(const std::filesystem::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// X.509 SubjectPublicKeyInfo PEM ("PUBLIC KEY") of the key, written by the library directly.
std::vector<uint8_t> spkiPem(EVP_PKEY* key) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
    EXPECT_EQ(PEM_write_bio_PUBKEY(bio.get(), key), 1);
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio.get(), &data);
    return std::vector<uint8_t>(data, data + length);
}

// Key generation is slow: one 1024-bit pair (the broker key size) and one 2048-bit pair (the
// client-authentication and encryption-layer size) serve the whole suite.
class RsaTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        s_key1024 = std::make_unique<crypto::Rsa>();
        s_key1024->keyBits = 1024;
        s_key1024->generateKeys();
        s_key2048 = std::make_unique<crypto::Rsa>();
        s_key2048->keyBits = 2048;
        s_key2048->generateKeys();
    }
    static void TearDownTestSuite() {
        s_key1024.reset();
        s_key2048.reset();
    }

    static inline std::unique_ptr<crypto::Rsa> s_key1024;
    static inline std::unique_ptr<crypto::Rsa> s_key2048;
};

TEST_F(RsaTest, GeneratedKeysArePkcs1PemText) {
    EXPECT_TRUE(startsWith(textOf(s_key2048->publicKeyPem), "-----BEGIN RSA PUBLIC KEY-----\n"));
    EXPECT_TRUE(startsWith(textOf(s_key2048->privateKeyPem), "-----BEGIN RSA PRIVATE KEY-----\n"));
    EXPECT_EQ(EVP_PKEY_get_bits(s_key2048->publicKey.get()), 2048);
    EXPECT_EQ(EVP_PKEY_get_bits(s_key1024->privateKey.get()), 1024);
}

TEST_F(RsaTest, SealedTextIsRandomisedAndOpensInAnObjectHoldingOnlyThePrivateKey) {
    const std::string sessionKey = "0123456789abcdefghijklmnopqrstuv";
    ASSERT_EQ(sessionKey.size(), 32u);

    // The broker key object holds only the public PEM text, loaded with flag 0.
    crypto::Rsa brokerKey;
    brokerKey.loadPublicKeyPem(s_key1024->publicKeyPem, crypto::kPkcs1PublicKey);
    const std::string first = brokerKey.encryptString(sessionKey);
    const std::string second = brokerKey.encryptString(sessionKey);
    EXPECT_EQ(first.size(), 172u);
    EXPECT_TRUE(std::all_of(first.begin(), first.end() - 1, [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/';
    })) << first;
    EXPECT_EQ(first.back(), '=');
    EXPECT_NE(first, second);

    crypto::Rsa broker;
    broker.loadPrivateKeyPem(s_key1024->privateKeyPem);
    EXPECT_EQ(broker.privateKeyPem, s_key1024->privateKeyPem);
    EXPECT_EQ(broker.decryptString(first), sessionKey);
    EXPECT_EQ(broker.decryptString(second), sessionKey);
}

// A peer opens the seal with plain OAEP as RFC 8017 §7.1 defines it with SHA-1, MGF1-SHA-1 and
// no label; any other parameter choice would make the seal unreadable to it.
TEST_F(RsaTest, SealedTextOpensWithStandardOaepSha1) {
    const std::string sealed = s_key1024->encryptString("session");
    // The library decodes whole quads: 43 of them give 129 bytes, the last one from padding.
    std::vector<uint8_t> block(129);
    ASSERT_EQ(EVP_DecodeBlock(block.data(), reinterpret_cast<const unsigned char*>(sealed.data()),
                              static_cast<int>(sealed.size())),
              129);
    block.resize(128);

    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
        EVP_PKEY_CTX_new_from_pkey(nullptr, s_key1024->privateKey.get(), nullptr),
        &EVP_PKEY_CTX_free);
    ASSERT_EQ(EVP_PKEY_decrypt_init(ctx.get()), 1);
    ASSERT_GT(EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING), 0);
    ASSERT_GT(EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), EVP_sha1()), 0);
    ASSERT_GT(EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), EVP_sha1()), 0);
    std::vector<uint8_t> plain(128);
    size_t length = plain.size();
    ASSERT_EQ(EVP_PKEY_decrypt(ctx.get(), plain.data(), &length, block.data(), block.size()), 1);
    plain.resize(length);
    EXPECT_EQ(textOf(plain), "session");
}

TEST_F(RsaTest, TextRoundTripsUpToTheOaepLimit) {
    // OAEP with SHA-1 carries at most 128 - 2 * 20 - 2 = 86 bytes under a 1024-bit key.
    const std::string texts[] = {"", "a", "\xC3\xA1rv\xC3\xADzt\xC5\xB1r\xC5\x91",
                                 std::string(86, 'x')};
    for (const std::string& text : texts) {
        SCOPED_TRACE(text.size());
        EXPECT_EQ(s_key1024->decryptString(s_key1024->encryptString(text)), text);
    }
    EXPECT_TRUE(startsWith(thrownMessage([] { s_key1024->encryptString(std::string(87, 'x')); }),
                           "RSA encrypt error: "));
}

TEST_F(RsaTest, TextOperationsFailWithTheirMessages) {
    const std::string sealedFor2048 = s_key2048->encryptString("secret");
    std::string valid = s_key1024->encryptString("secret");
    std::string tampered = valid;
    tampered[10] = tampered[10] == 'A' ? 'B' : 'A';
    struct Case {
        const char* name;
        std::function<void()> call;
        const char* prefix;
    };
    const Case cases[] = {
        {"no public key", [] { crypto::Rsa().encryptString("x"); }, "RSA encrypt error: "},
        {"no private key", [&] { crypto::Rsa().decryptString(valid); }, "RSA decrypt error: "},
        {"not base64", [] { s_key1024->decryptString("abc"); }, "RSA decrypt error: "},
        {"padding inside", [] { s_key1024->decryptString("Q=Q="); }, "RSA decrypt error: "},
        {"other key", [&] { s_key1024->decryptString(sealedFor2048); }, "RSA decrypt error: "},
        {"tampered", [&] { s_key1024->decryptString(tampered); }, "RSA decrypt error: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string message = thrownMessage(c.call);
        EXPECT_TRUE(startsWith(message, c.prefix)) << message;
        EXPECT_GT(message.size(), std::string(c.prefix).size()) << "error text missing";
    }
}

TEST_F(RsaTest, PemOfTheWrongTypeForTheFlagIsRefused) {
    const std::vector<uint8_t> pkcs1Public = s_key1024->publicKeyPem;
    const std::vector<uint8_t> pkcs1Private = s_key1024->privateKeyPem;
    const std::vector<uint8_t> x509Public = spkiPem(s_key1024->publicKey.get());
    ASSERT_TRUE(startsWith(textOf(x509Public), "-----BEGIN PUBLIC KEY-----\n"));

    crypto::Rsa rsa;
    // Each flag reads its own form.
    EXPECT_NE(rsa.pemToKey(pkcs1Public, crypto::kPkcs1PublicKey), nullptr);
    EXPECT_NE(rsa.pemToKey(pkcs1Private, crypto::kPkcs1PrivateKey), nullptr);
    EXPECT_NE(rsa.pemToKey(x509Public, crypto::kX509PublicKey), nullptr);

    struct Case {
        const char* name;
        std::vector<uint8_t> pem;
        int flag;
    };
    std::string truncated = textOf(pkcs1Public);
    truncated.erase(truncated.size() / 2, 40);
    const Case cases[] = {
        {"private as public", pkcs1Private, crypto::kPkcs1PublicKey},
        {"X.509 as PKCS#1 public", x509Public, crypto::kPkcs1PublicKey},
        {"public as private", pkcs1Public, crypto::kPkcs1PrivateKey},
        {"X.509 as private", x509Public, crypto::kPkcs1PrivateKey},
        {"PKCS#1 public as X.509", pkcs1Public, crypto::kX509PublicKey},
        {"private as X.509", pkcs1Private, crypto::kX509PublicKey},
        {"damaged", bytesOf(truncated), crypto::kPkcs1PublicKey},
        {"empty", {}, crypto::kPkcs1PublicKey},
        {"not PEM", bytesOf("hello"), crypto::kPkcs1PrivateKey},
        {"unknown flag", pkcs1Public, 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string message = thrownMessage([&] { rsa.pemToKey(c.pem, c.flag); });
        EXPECT_TRUE(startsWith(message, "Failed to create PRSA ")) << message;
        EXPECT_GT(message.size(), std::string("Failed to create PRSA ").size());
        EXPECT_EQ(message, "Failed to create PRSA " + rsa.lastError);
    }
}

TEST_F(RsaTest, FailedLoadKeepsThePreviousKey) {
    crypto::Rsa rsa;
    rsa.loadPublicKeyPem(s_key1024->publicKeyPem);
    rsa.loadPrivateKeyPem(s_key1024->privateKeyPem);
    EXPECT_TRUE(startsWith(thrownMessage([&] { rsa.loadPublicKeyPem(bytesOf("junk")); }),
                           "Failed to create PRSA "));
    EXPECT_TRUE(startsWith(thrownMessage([&] { rsa.loadPrivateKeyPem(s_key1024->publicKeyPem); }),
                           "Failed to create PRSA "));
    EXPECT_EQ(rsa.publicKeyPem, s_key1024->publicKeyPem);
    EXPECT_EQ(rsa.privateKeyPem, s_key1024->privateKeyPem);
    EXPECT_EQ(rsa.decryptString(rsa.encryptString("still here")), "still here");
}

TEST_F(RsaTest, PublicKeyHexIsPkcs1DerThatLoadsBack) {
    const std::string hex = crypto::keyToHex(*s_key2048, "", true);
    EXPECT_EQ(hex.size(), 810u);
    EXPECT_TRUE(isHexWithBlanks(hex));
    // RSAPublicKey ::= SEQUENCE { modulus INTEGER (257 bytes, leading zero), exponent 65537 }
    EXPECT_TRUE(startsWith(hex, "30 82 01 0A 02 82 01 01 00 ")) << hex.substr(0, 30);
    EXPECT_TRUE(hex.ends_with(" 02 03 01 00 01 ")) << hex.substr(hex.size() - 30);

    // The encryption layer receives this blob from the server and seals its session key.
    crypto::Rsa viewer;
    crypto::loadPublicKeyDer(viewer, hexToBytes(hex));
    const std::vector<uint8_t> sessionKey(32, 0x5A);
    std::vector<uint8_t> sealed;
    ASSERT_EQ(viewer.encrypt(sessionKey, sealed, RSA_PKCS1_PADDING), 256) << viewer.lastError;
    std::vector<uint8_t> opened;
    ASSERT_EQ(s_key2048->decrypt(sealed, opened, RSA_PKCS1_PADDING), 32) << s_key2048->lastError;
    EXPECT_EQ(opened, sessionKey);
}

TEST_F(RsaTest, PrivateKeyHexRoundTrips) {
    const std::string hex = crypto::keyToHex(*s_key2048, "", false);
    EXPECT_TRUE(isHexWithBlanks(hex));
    EXPECT_TRUE(startsWith(hex, "30 82 ")) << hex.substr(0, 30);

    crypto::Rsa partner;
    crypto::loadPrivateKeyDer(partner, hexToBytes(hex));
    EXPECT_EQ(crypto::keyToHex(partner, "", false), hex);

    std::vector<uint8_t> sealed;
    std::vector<uint8_t> opened;
    ASSERT_GT(s_key2048->encrypt(bytesOf("hello"), sealed, RSA_PKCS1_OAEP_PADDING), 0);
    ASSERT_EQ(partner.decrypt(sealed, opened, RSA_PKCS1_OAEP_PADDING), 5) << partner.lastError;
    EXPECT_EQ(textOf(opened), "hello");
}

TEST_F(RsaTest, DerOfTheWrongKindIsRefused) {
    const std::vector<uint8_t> publicDer = hexToBytes(crypto::keyToHex(*s_key1024, "", true));
    const std::vector<uint8_t> privateDer = hexToBytes(crypto::keyToHex(*s_key1024, "", false));
    std::vector<uint8_t> cut = publicDer;
    cut.resize(cut.size() - 1);
    std::vector<uint8_t> longer = publicDer;
    longer.push_back(0);
    std::vector<uint8_t> x509Der(1024);
    unsigned char* end = x509Der.data();
    x509Der.resize(static_cast<size_t>(i2d_PUBKEY(s_key1024->publicKey.get(), &end)));
    struct Case {
        const char* name;
        std::function<void(crypto::Rsa&)> load;
    };
    const Case cases[] = {
        {"private as public", [&](crypto::Rsa& r) { crypto::loadPublicKeyDer(r, privateDer); }},
        {"public as private", [&](crypto::Rsa& r) { crypto::loadPrivateKeyDer(r, publicDer); }},
        {"cut short", [&](crypto::Rsa& r) { crypto::loadPublicKeyDer(r, cut); }},
        {"empty", [](crypto::Rsa& r) { crypto::loadPrivateKeyDer(r, {}); }},
        {"PEM text", [](crypto::Rsa& r) { crypto::loadPublicKeyDer(r, s_key1024->publicKeyPem); }},
        {"X.509 as PKCS#1", [&](crypto::Rsa& r) { crypto::loadPublicKeyDer(r, x509Der); }},
        {"trailing byte", [&](crypto::Rsa& r) { crypto::loadPublicKeyDer(r, longer); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        crypto::Rsa rsa;
        const std::string message = thrownMessage([&] { c.load(rsa); });
        EXPECT_TRUE(startsWith(message, "Failed to create PRSA ")) << message;
        EXPECT_EQ(rsa.publicKey, nullptr);
        EXPECT_EQ(rsa.privateKey, nullptr);
    }
    EXPECT_TRUE(startsWith(thrownMessage([] {
                               crypto::Rsa empty;
                               crypto::keyToHex(empty, "", true);
                           }),
                           "Failed to encode key "));
}

TEST_F(RsaTest, KeyToHexReplacesTheFileWithOwnerOnlyDer) {
    TempDir dir;
    const std::filesystem::path file = dir.path() / "cauth.der";
    testing_support::writeFile(file, "old contents that are longer than nothing");
    std::filesystem::permissions(file, std::filesystem::perms(0644));

    const std::string hex = crypto::keyToHex(*s_key2048, file.string(), false);
    EXPECT_EQ(bytesOf(testing_support::readFile(file)), hexToBytes(hex));
    EXPECT_EQ(fileMode(file), 0600u);
}

TEST_F(RsaTest, SavedKeyPairIsOwnerOnlyAndLoadsBack) {
    TempDir dir;
    const std::filesystem::path pub = dir.path() / "pub.pem";
    const std::filesystem::path pri = dir.path() / "pri.pem";
    testing_support::writeFile(pri, "an older key");
    std::filesystem::permissions(pri, std::filesystem::perms(0644));

    s_key1024->saveKeyPair(pub.string(), pri.string());
    EXPECT_EQ(fileMode(pub), 0600u);
    EXPECT_EQ(fileMode(pri), 0600u);
    EXPECT_EQ(bytesOf(testing_support::readFile(pub)), s_key1024->publicKeyPem);
    EXPECT_EQ(bytesOf(testing_support::readFile(pri)), s_key1024->privateKeyPem);

    crypto::Rsa loaded;
    loaded.loadPublicKeyFile(pub.string());
    loaded.loadPrivateKeyFile(pri.string());
    EXPECT_EQ(loaded.publicKeyPem, s_key1024->publicKeyPem);
    EXPECT_EQ(s_key1024->decryptString(loaded.encryptString("a")), "a");
    EXPECT_EQ(loaded.decryptString(s_key1024->encryptString("b")), "b");

    // An empty path is skipped.
    const std::filesystem::path onlyPub = dir.path() / "only.pem";
    s_key1024->saveKeyPair(onlyPub.string(), "");
    EXPECT_TRUE(std::filesystem::exists(onlyPub));

    EXPECT_EQ(thrownMessage([&] { loaded.loadPublicKeyFile((dir.path() / "none").string()); }),
              "Cannot read key file: No such file or directory");
    EXPECT_EQ(thrownMessage([&] { s_key1024->saveKeyPair((dir.path() / "no/dir").string(), ""); }),
              "Cannot write key file: No such file or directory");
}

TEST_F(RsaTest, GenKeysReplacesBothKeys) {
    crypto::Rsa rsa;
    rsa.keyBits = 1024;
    rsa.generateKeys();
    const std::vector<uint8_t> oldPublic = rsa.publicKeyPem;
    const std::vector<uint8_t> oldPrivate = rsa.privateKeyPem;
    const std::string oldPublicHex = crypto::keyToHex(rsa, "", true);
    const std::string oldPrivateHex = crypto::keyToHex(rsa, "", false);
    const std::string sealedForOld = rsa.encryptString("old");

    rsa.generateKeys();
    EXPECT_NE(rsa.publicKeyPem, oldPublic);
    EXPECT_NE(rsa.privateKeyPem, oldPrivate);
    EXPECT_NE(crypto::keyToHex(rsa, "", true), oldPublicHex);
    EXPECT_NE(crypto::keyToHex(rsa, "", false), oldPrivateHex);
    EXPECT_EQ(rsa.decryptString(rsa.encryptString("new")), "new");
    EXPECT_TRUE(
        startsWith(thrownMessage([&] { rsa.decryptString(sealedForOld); }), "RSA decrypt error: "));
}

TEST_F(RsaTest, GenKeysWithAnUnusableSizeKeepsTheKeys) {
    for (const int size : {0, -1024, 100}) {
        SCOPED_TRACE(size);
        crypto::Rsa rsa;
        rsa.loadPublicKeyPem(s_key1024->publicKeyPem);
        rsa.keyBits = size;
        const std::string message = thrownMessage([&] { rsa.generateKeys(); });
        EXPECT_TRUE(startsWith(message, "Failed to create PRSA ")) << message;
        EXPECT_EQ(rsa.publicKeyPem, s_key1024->publicKeyPem);
        EXPECT_NE(rsa.publicKey, nullptr);
    }
}

TEST_F(RsaTest, RawRsaRoundTrips) {
    // Unpadded RSA takes exactly one modulus-sized block whose value is below the modulus.
    std::vector<uint8_t> block(256);
    std::string error;
    ASSERT_EQ(crypto::randomBytes(block, block.size(), error), 1) << error;
    block[0] = 0x00;
    std::vector<uint8_t> sealed;
    ASSERT_EQ(s_key2048->encrypt(block, sealed, RSA_NO_PADDING), 256) << s_key2048->lastError;
    EXPECT_NE(sealed, block);
    std::vector<uint8_t> opened;
    ASSERT_EQ(s_key2048->decrypt(sealed, opened, RSA_NO_PADDING), 256) << s_key2048->lastError;
    EXPECT_EQ(opened, block);
}

TEST_F(RsaTest, BufferOperationsReturnZeroWithErrorText) {
    crypto::Rsa noKeys;
    struct Case {
        const char* name;
        crypto::Rsa* rsa;
        bool encrypt;
        std::vector<uint8_t> input;
        int padding;
    };
    const Case cases[] = {
        {"raw block too short", s_key2048.get(), true, std::vector<uint8_t>(255, 1),
         RSA_NO_PADDING},
        {"raw block above modulus", s_key2048.get(), true, std::vector<uint8_t>(256, 0xFF),
         RSA_NO_PADDING},
        // PKCS#1 v1.5 carries at most 128 - 11 bytes under a 1024-bit key.
        {"PKCS#1 v1.5 text too long", s_key1024.get(), true, std::vector<uint8_t>(118, 1),
         RSA_PKCS1_PADDING},
        {"unknown padding", s_key1024.get(), true, bytesOf("x"), 99},
        {"decrypt garbage", s_key1024.get(), false, std::vector<uint8_t>(128, 7),
         RSA_PKCS1_OAEP_PADDING},
        {"no public key", &noKeys, true, bytesOf("x"), RSA_PKCS1_PADDING},
        {"no private key", &noKeys, false, std::vector<uint8_t>(128, 7), RSA_NO_PADDING},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.rsa->lastError.clear();
        std::vector<uint8_t> out(3, 9);
        const int result = c.encrypt ? c.rsa->encrypt(c.input, out, c.padding)
                                     : c.rsa->decrypt(c.input, out, c.padding);
        EXPECT_EQ(result, 0);
        EXPECT_TRUE(out.empty());
        EXPECT_FALSE(c.rsa->lastError.empty());
    }
}

TEST_F(RsaTest, Sha1SignatureUnderEveryDigestName) {
    // The encryption layer signs the 270-byte server key blob followed by the session key.
    std::vector<uint8_t> data(286);
    std::string error;
    ASSERT_EQ(crypto::randomBytes(data, data.size(), error), 1) << error;

    std::vector<uint8_t> reference;
    ASSERT_EQ(crypto::signData(s_key2048->privateKey.get(), data, reference, error, "SHA1"), 1)
        << error;
    EXPECT_EQ(reference.size(), 256u);
    // Checked by the library on its own with SHA-1, as the server does.
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    ASSERT_EQ(
        EVP_DigestVerifyInit(md.get(), nullptr, EVP_sha1(), nullptr, s_key2048->publicKey.get()),
        1);
    EXPECT_EQ(
        EVP_DigestVerify(md.get(), reference.data(), reference.size(), data.data(), data.size()),
        1);

    for (const char* name : {"SHA1", "SHA1withRSA", "SHA1withRSAEncryption"}) {
        SCOPED_TRACE(name);
        std::vector<uint8_t> signature;
        ASSERT_EQ(crypto::signData(s_key2048->privateKey.get(), data, signature, error, name), 1)
            << error;
        // PKCS#1 v1.5 signatures are deterministic: the same digest gives the same bytes.
        EXPECT_EQ(signature, reference);
        EXPECT_EQ(crypto::verifyData(s_key2048->publicKey.get(), data, signature, error, name), 1)
            << error;

        std::vector<uint8_t> altered = data;
        altered[285] ^= 0x01;
        error.clear();
        EXPECT_EQ(crypto::verifyData(s_key2048->publicKey.get(), altered, signature, error, name),
                  0);
        EXPECT_FALSE(error.empty());
        std::vector<uint8_t> badSignature = signature;
        badSignature[0] ^= 0x80;
        EXPECT_EQ(crypto::verifyData(s_key2048->publicKey.get(), data, badSignature, error, name),
                  0);
    }
}

TEST_F(RsaTest, SignatureFailuresReturnZero) {
    const std::vector<uint8_t> data = bytesOf("data");
    std::vector<uint8_t> signature;
    std::string signError;
    ASSERT_EQ(crypto::signData(s_key1024->privateKey.get(), data, signature, signError), 1)
        << signError;
    struct Case {
        const char* name;
        std::function<int(std::string&)> call;
    };
    const Case cases[] = {
        {"unknown digest",
         [&](std::string& e) {
             std::vector<uint8_t> s(5, 1);
             const int result =
                 crypto::signData(s_key1024->privateKey.get(), data, s, e, "NOSUCHDIGEST");
             EXPECT_TRUE(s.empty());
             return result;
         }},
        {"sign without key",
         [&](std::string& e) {
             std::vector<uint8_t> s;
             return crypto::signData(nullptr, data, s, e);
         }},
        {"sign with public key only",
         [&](std::string& e) {
             std::vector<uint8_t> s;
             return crypto::signData(s_key2048->publicKey.get(), data, s, e);
         }},
        {"verify with other key",
         [&](std::string& e) {
             return crypto::verifyData(s_key2048->publicKey.get(), data, signature, e);
         }},
        {"verify without key",
         [&](std::string& e) { return crypto::verifyData(nullptr, data, signature, e); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string error;
        EXPECT_EQ(c.call(error), 0);
        EXPECT_FALSE(error.empty());
    }
}

TEST_F(RsaTest, RandomBytesFillsTheRequestedCount) {
    std::string error;
    std::vector<uint8_t> first(3, 0);
    std::vector<uint8_t> second;
    ASSERT_EQ(crypto::randomBytes(first, 1024, error), 1) << error;
    ASSERT_EQ(crypto::randomBytes(second, 1024, error), 1) << error;
    EXPECT_EQ(first.size(), 1024u);
    EXPECT_NE(first, second);
    EXPECT_NE(first, std::vector<uint8_t>(1024, 0));
    EXPECT_EQ(crypto::randomBytes(first, 0, error), 1);
    EXPECT_TRUE(first.empty());
}

}  // namespace
