#include "core/crypto/ExtendedSSL.h"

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

// Inverse of KeyToHex's form: "30 82 ..." back to bytes.
std::vector<uint8_t> hexToBytes(const std::string& hex) {
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 3) {
        bytes.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}

// KeyToHex's form: two upper-case hexadecimal digits and a blank for each byte.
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
class ExtendedSSLTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        s_key1024 = std::make_unique<TCustomRSA>();
        s_key1024->KeySize = 1024;
        s_key1024->GenKeys();
        s_key2048 = std::make_unique<TCustomRSA>();
        s_key2048->KeySize = 2048;
        s_key2048->GenKeys();
    }
    static void TearDownTestSuite() {
        s_key1024.reset();
        s_key2048.reset();
    }

    static inline std::unique_ptr<TCustomRSA> s_key1024;
    static inline std::unique_ptr<TCustomRSA> s_key2048;
};

TEST_F(ExtendedSSLTest, GeneratedKeysArePkcs1PemText) {
    EXPECT_TRUE(startsWith(textOf(s_key2048->PublicKey), "-----BEGIN RSA PUBLIC KEY-----\n"));
    EXPECT_TRUE(startsWith(textOf(s_key2048->PrivateKey), "-----BEGIN RSA PRIVATE KEY-----\n"));
    EXPECT_EQ(EVP_PKEY_get_bits(s_key2048->PubKey.get()), 2048);
    EXPECT_EQ(EVP_PKEY_get_bits(s_key1024->PriKey.get()), 1024);
}

TEST_F(ExtendedSSLTest, SealedTextIsRandomisedAndOpensInAnObjectHoldingOnlyThePrivateKey) {
    const std::string sessionKey = "0123456789abcdefghijklmnopqrstuv";
    ASSERT_EQ(sessionKey.size(), 32u);

    // The broker key object holds only the public PEM text, loaded with flag 0.
    TCustomRSA brokerKey;
    brokerKey.LoadPubKeyFromMem(s_key1024->PublicKey, crypto::kPkcs1PublicKey);
    const std::string first = brokerKey.EncryptString(sessionKey);
    const std::string second = brokerKey.EncryptString(sessionKey);
    EXPECT_EQ(first.size(), 172u);
    EXPECT_TRUE(std::all_of(first.begin(), first.end() - 1, [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/';
    })) << first;
    EXPECT_EQ(first.back(), '=');
    EXPECT_NE(first, second);

    TCustomRSA broker;
    broker.LoadPriKeyFromMem(s_key1024->PrivateKey);
    EXPECT_EQ(broker.PrivateKey, s_key1024->PrivateKey);
    EXPECT_EQ(broker.DecryptString(first), sessionKey);
    EXPECT_EQ(broker.DecryptString(second), sessionKey);
}

// A peer opens the seal with plain OAEP as RFC 8017 §7.1 defines it with SHA-1, MGF1-SHA-1 and
// no label; any other parameter choice would make the seal unreadable to it.
TEST_F(ExtendedSSLTest, SealedTextOpensWithStandardOaepSha1) {
    const std::string sealed = s_key1024->EncryptString("session");
    // The library decodes whole quads: 43 of them give 129 bytes, the last one from padding.
    std::vector<uint8_t> block(129);
    ASSERT_EQ(EVP_DecodeBlock(block.data(), reinterpret_cast<const unsigned char*>(sealed.data()),
                              static_cast<int>(sealed.size())),
              129);
    block.resize(128);

    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
        EVP_PKEY_CTX_new_from_pkey(nullptr, s_key1024->PriKey.get(), nullptr), &EVP_PKEY_CTX_free);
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

TEST_F(ExtendedSSLTest, TextRoundTripsUpToTheOaepLimit) {
    // OAEP with SHA-1 carries at most 128 - 2 * 20 - 2 = 86 bytes under a 1024-bit key.
    const std::string texts[] = {"", "a", "\xC3\xA1rv\xC3\xADzt\xC5\xB1r\xC5\x91",
                                 std::string(86, 'x')};
    for (const std::string& text : texts) {
        SCOPED_TRACE(text.size());
        EXPECT_EQ(s_key1024->DecryptString(s_key1024->EncryptString(text)), text);
    }
    EXPECT_TRUE(startsWith(thrownMessage([] { s_key1024->EncryptString(std::string(87, 'x')); }),
                           "RSA encrypt error: "));
}

TEST_F(ExtendedSSLTest, TextOperationsFailWithTheirMessages) {
    const std::string sealedFor2048 = s_key2048->EncryptString("secret");
    std::string valid = s_key1024->EncryptString("secret");
    std::string tampered = valid;
    tampered[10] = tampered[10] == 'A' ? 'B' : 'A';
    struct Case {
        const char* name;
        std::function<void()> call;
        const char* prefix;
    };
    const Case cases[] = {
        {"no public key", [] { TCustomRSA().EncryptString("x"); }, "RSA encrypt error: "},
        {"no private key", [&] { TCustomRSA().DecryptString(valid); }, "RSA decrypt error: "},
        {"not base64", [] { s_key1024->DecryptString("abc"); }, "RSA decrypt error: "},
        {"padding inside", [] { s_key1024->DecryptString("Q=Q="); }, "RSA decrypt error: "},
        {"other key", [&] { s_key1024->DecryptString(sealedFor2048); }, "RSA decrypt error: "},
        {"tampered", [&] { s_key1024->DecryptString(tampered); }, "RSA decrypt error: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string message = thrownMessage(c.call);
        EXPECT_TRUE(startsWith(message, c.prefix)) << message;
        EXPECT_GT(message.size(), std::string(c.prefix).size()) << "error text missing";
    }
}

TEST_F(ExtendedSSLTest, PemOfTheWrongTypeForTheFlagIsRefused) {
    const std::vector<uint8_t> pkcs1Public = s_key1024->PublicKey;
    const std::vector<uint8_t> pkcs1Private = s_key1024->PrivateKey;
    const std::vector<uint8_t> x509Public = spkiPem(s_key1024->PubKey.get());
    ASSERT_TRUE(startsWith(textOf(x509Public), "-----BEGIN PUBLIC KEY-----\n"));

    TCustomRSA rsa;
    // Each flag reads its own form.
    EXPECT_NE(rsa.PemToRsa(pkcs1Public, crypto::kPkcs1PublicKey), nullptr);
    EXPECT_NE(rsa.PemToRsa(pkcs1Private, crypto::kPkcs1PrivateKey), nullptr);
    EXPECT_NE(rsa.PemToRsa(x509Public, crypto::kX509PublicKey), nullptr);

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
        const std::string message = thrownMessage([&] { rsa.PemToRsa(c.pem, c.flag); });
        EXPECT_TRUE(startsWith(message, "Failed to create PRSA ")) << message;
        EXPECT_GT(message.size(), std::string("Failed to create PRSA ").size());
        EXPECT_EQ(message, "Failed to create PRSA " + rsa.ErrMsg);
    }
}

TEST_F(ExtendedSSLTest, FailedLoadKeepsThePreviousKey) {
    TCustomRSA rsa;
    rsa.LoadPubKeyFromMem(s_key1024->PublicKey);
    rsa.LoadPriKeyFromMem(s_key1024->PrivateKey);
    EXPECT_TRUE(startsWith(thrownMessage([&] { rsa.LoadPubKeyFromMem(bytesOf("junk")); }),
                           "Failed to create PRSA "));
    EXPECT_TRUE(startsWith(thrownMessage([&] { rsa.LoadPriKeyFromMem(s_key1024->PublicKey); }),
                           "Failed to create PRSA "));
    EXPECT_EQ(rsa.PublicKey, s_key1024->PublicKey);
    EXPECT_EQ(rsa.PrivateKey, s_key1024->PrivateKey);
    EXPECT_EQ(rsa.DecryptString(rsa.EncryptString("still here")), "still here");
}

TEST_F(ExtendedSSLTest, PublicKeyHexIsPkcs1DerThatLoadsBack) {
    const std::string hex = KeyToHex(*s_key2048, "", true);
    EXPECT_EQ(hex.size(), 810u);
    EXPECT_TRUE(isHexWithBlanks(hex));
    // RSAPublicKey ::= SEQUENCE { modulus INTEGER (257 bytes, leading zero), exponent 65537 }
    EXPECT_TRUE(startsWith(hex, "30 82 01 0A 02 82 01 01 00 ")) << hex.substr(0, 30);
    EXPECT_TRUE(hex.ends_with(" 02 03 01 00 01 ")) << hex.substr(hex.size() - 30);

    // The encryption layer receives this blob from the server and seals its session key.
    TCustomRSA viewer;
    LoadPubKeyFromDer(viewer, hexToBytes(hex));
    const std::vector<uint8_t> sessionKey(32, 0x5A);
    std::vector<uint8_t> sealed;
    ASSERT_EQ(viewer.Encrypt(sessionKey, sealed, RSA_PKCS1_PADDING), 256) << viewer.ErrMsg;
    std::vector<uint8_t> opened;
    ASSERT_EQ(s_key2048->Decrypt(sealed, opened, RSA_PKCS1_PADDING), 32) << s_key2048->ErrMsg;
    EXPECT_EQ(opened, sessionKey);
}

TEST_F(ExtendedSSLTest, PrivateKeyHexRoundTrips) {
    const std::string hex = KeyToHex(*s_key2048, "", false);
    EXPECT_TRUE(isHexWithBlanks(hex));
    EXPECT_TRUE(startsWith(hex, "30 82 ")) << hex.substr(0, 30);

    TCustomRSA partner;
    LoadPriKeyFromDer(partner, hexToBytes(hex));
    EXPECT_EQ(KeyToHex(partner, "", false), hex);

    std::vector<uint8_t> sealed;
    std::vector<uint8_t> opened;
    ASSERT_GT(s_key2048->Encrypt(bytesOf("hello"), sealed, RSA_PKCS1_OAEP_PADDING), 0);
    ASSERT_EQ(partner.Decrypt(sealed, opened, RSA_PKCS1_OAEP_PADDING), 5) << partner.ErrMsg;
    EXPECT_EQ(textOf(opened), "hello");
}

TEST_F(ExtendedSSLTest, DerOfTheWrongKindIsRefused) {
    const std::vector<uint8_t> publicDer = hexToBytes(KeyToHex(*s_key1024, "", true));
    const std::vector<uint8_t> privateDer = hexToBytes(KeyToHex(*s_key1024, "", false));
    std::vector<uint8_t> cut = publicDer;
    cut.resize(cut.size() - 1);
    std::vector<uint8_t> longer = publicDer;
    longer.push_back(0);
    std::vector<uint8_t> x509Der(1024);
    unsigned char* end = x509Der.data();
    x509Der.resize(static_cast<size_t>(i2d_PUBKEY(s_key1024->PubKey.get(), &end)));
    struct Case {
        const char* name;
        std::function<void(TCustomRSA&)> load;
    };
    const Case cases[] = {
        {"private as public", [&](TCustomRSA& r) { LoadPubKeyFromDer(r, privateDer); }},
        {"public as private", [&](TCustomRSA& r) { LoadPriKeyFromDer(r, publicDer); }},
        {"cut short", [&](TCustomRSA& r) { LoadPubKeyFromDer(r, cut); }},
        {"empty", [](TCustomRSA& r) { LoadPriKeyFromDer(r, {}); }},
        {"PEM text", [](TCustomRSA& r) { LoadPubKeyFromDer(r, s_key1024->PublicKey); }},
        {"X.509 as PKCS#1", [&](TCustomRSA& r) { LoadPubKeyFromDer(r, x509Der); }},
        {"trailing byte", [&](TCustomRSA& r) { LoadPubKeyFromDer(r, longer); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TCustomRSA rsa;
        const std::string message = thrownMessage([&] { c.load(rsa); });
        EXPECT_TRUE(startsWith(message, "Failed to create PRSA ")) << message;
        EXPECT_EQ(rsa.PubKey, nullptr);
        EXPECT_EQ(rsa.PriKey, nullptr);
    }
    EXPECT_TRUE(startsWith(thrownMessage([] {
                               TCustomRSA empty;
                               KeyToHex(empty, "", true);
                           }),
                           "Failed to encode key "));
}

TEST_F(ExtendedSSLTest, KeyToHexReplacesTheFileWithOwnerOnlyDer) {
    TempDir dir;
    const std::filesystem::path file = dir.path() / "cauth.der";
    testing_support::writeFile(file, "old contents that are longer than nothing");
    std::filesystem::permissions(file, std::filesystem::perms(0644));

    const std::string hex = KeyToHex(*s_key2048, file.string(), false);
    EXPECT_EQ(bytesOf(testing_support::readFile(file)), hexToBytes(hex));
    EXPECT_EQ(fileMode(file), 0600u);
}

TEST_F(ExtendedSSLTest, SavedKeyPairIsOwnerOnlyAndLoadsBack) {
    TempDir dir;
    const std::filesystem::path pub = dir.path() / "pub.pem";
    const std::filesystem::path pri = dir.path() / "pri.pem";
    testing_support::writeFile(pri, "an older key");
    std::filesystem::permissions(pri, std::filesystem::perms(0644));

    s_key1024->SaveKeyPair(pub.string(), pri.string());
    EXPECT_EQ(fileMode(pub), 0600u);
    EXPECT_EQ(fileMode(pri), 0600u);
    EXPECT_EQ(bytesOf(testing_support::readFile(pub)), s_key1024->PublicKey);
    EXPECT_EQ(bytesOf(testing_support::readFile(pri)), s_key1024->PrivateKey);

    TCustomRSA loaded;
    loaded.LoadPubKeyFromFile(pub.string());
    loaded.LoadPriKeyFromFile(pri.string());
    EXPECT_EQ(loaded.PublicKey, s_key1024->PublicKey);
    EXPECT_EQ(s_key1024->DecryptString(loaded.EncryptString("a")), "a");
    EXPECT_EQ(loaded.DecryptString(s_key1024->EncryptString("b")), "b");

    // An empty path is skipped.
    const std::filesystem::path onlyPub = dir.path() / "only.pem";
    s_key1024->SaveKeyPair(onlyPub.string(), "");
    EXPECT_TRUE(std::filesystem::exists(onlyPub));

    EXPECT_EQ(thrownMessage([&] { loaded.LoadPubKeyFromFile((dir.path() / "none").string()); }),
              "Cannot read key file: No such file or directory");
    EXPECT_EQ(thrownMessage([&] { s_key1024->SaveKeyPair((dir.path() / "no/dir").string(), ""); }),
              "Cannot write key file: No such file or directory");
}

TEST_F(ExtendedSSLTest, GenKeysReplacesBothKeys) {
    TCustomRSA rsa;
    rsa.KeySize = 1024;
    rsa.GenKeys();
    const std::vector<uint8_t> oldPublic = rsa.PublicKey;
    const std::vector<uint8_t> oldPrivate = rsa.PrivateKey;
    const std::string oldPublicHex = KeyToHex(rsa, "", true);
    const std::string oldPrivateHex = KeyToHex(rsa, "", false);
    const std::string sealedForOld = rsa.EncryptString("old");

    rsa.GenKeys();
    EXPECT_NE(rsa.PublicKey, oldPublic);
    EXPECT_NE(rsa.PrivateKey, oldPrivate);
    EXPECT_NE(KeyToHex(rsa, "", true), oldPublicHex);
    EXPECT_NE(KeyToHex(rsa, "", false), oldPrivateHex);
    EXPECT_EQ(rsa.DecryptString(rsa.EncryptString("new")), "new");
    EXPECT_TRUE(
        startsWith(thrownMessage([&] { rsa.DecryptString(sealedForOld); }), "RSA decrypt error: "));
}

TEST_F(ExtendedSSLTest, GenKeysWithAnUnusableSizeKeepsTheKeys) {
    for (const int size : {0, -1024, 100}) {
        SCOPED_TRACE(size);
        TCustomRSA rsa;
        rsa.LoadPubKeyFromMem(s_key1024->PublicKey);
        rsa.KeySize = size;
        const std::string message = thrownMessage([&] { rsa.GenKeys(); });
        EXPECT_TRUE(startsWith(message, "Failed to create PRSA ")) << message;
        EXPECT_EQ(rsa.PublicKey, s_key1024->PublicKey);
        EXPECT_NE(rsa.PubKey, nullptr);
    }
}

TEST_F(ExtendedSSLTest, RawRsaRoundTrips) {
    // Unpadded RSA takes exactly one modulus-sized block whose value is below the modulus.
    std::vector<uint8_t> block(256);
    std::string error;
    ASSERT_EQ(RandomBytes(block, block.size(), error), 1) << error;
    block[0] = 0x00;
    std::vector<uint8_t> sealed;
    ASSERT_EQ(s_key2048->Encrypt(block, sealed, RSA_NO_PADDING), 256) << s_key2048->ErrMsg;
    EXPECT_NE(sealed, block);
    std::vector<uint8_t> opened;
    ASSERT_EQ(s_key2048->Decrypt(sealed, opened, RSA_NO_PADDING), 256) << s_key2048->ErrMsg;
    EXPECT_EQ(opened, block);
}

TEST_F(ExtendedSSLTest, BufferOperationsReturnZeroWithErrorText) {
    TCustomRSA noKeys;
    struct Case {
        const char* name;
        TCustomRSA* rsa;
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
        c.rsa->ErrMsg.clear();
        std::vector<uint8_t> out(3, 9);
        const int result = c.encrypt ? c.rsa->Encrypt(c.input, out, c.padding)
                                     : c.rsa->Decrypt(c.input, out, c.padding);
        EXPECT_EQ(result, 0);
        EXPECT_TRUE(out.empty());
        EXPECT_FALSE(c.rsa->ErrMsg.empty());
    }
}

TEST_F(ExtendedSSLTest, Sha1SignatureUnderEveryDigestName) {
    // The encryption layer signs the 270-byte server key blob followed by the session key.
    std::vector<uint8_t> data(286);
    std::string error;
    ASSERT_EQ(RandomBytes(data, data.size(), error), 1) << error;

    std::vector<uint8_t> reference;
    ASSERT_EQ(SignData(s_key2048->PriKey.get(), data, reference, error, "SHA1"), 1) << error;
    EXPECT_EQ(reference.size(), 256u);
    // Checked by the library on its own with SHA-1, as the server does.
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    ASSERT_EQ(EVP_DigestVerifyInit(md.get(), nullptr, EVP_sha1(), nullptr, s_key2048->PubKey.get()),
              1);
    EXPECT_EQ(
        EVP_DigestVerify(md.get(), reference.data(), reference.size(), data.data(), data.size()),
        1);

    for (const char* name : {"SHA1", "SHA1withRSA", "SHA1withRSAEncryption"}) {
        SCOPED_TRACE(name);
        std::vector<uint8_t> signature;
        ASSERT_EQ(SignData(s_key2048->PriKey.get(), data, signature, error, name), 1) << error;
        // PKCS#1 v1.5 signatures are deterministic: the same digest gives the same bytes.
        EXPECT_EQ(signature, reference);
        EXPECT_EQ(VerifyData(s_key2048->PubKey.get(), data, signature, error, name), 1) << error;

        std::vector<uint8_t> altered = data;
        altered[285] ^= 0x01;
        error.clear();
        EXPECT_EQ(VerifyData(s_key2048->PubKey.get(), altered, signature, error, name), 0);
        EXPECT_FALSE(error.empty());
        std::vector<uint8_t> badSignature = signature;
        badSignature[0] ^= 0x80;
        EXPECT_EQ(VerifyData(s_key2048->PubKey.get(), data, badSignature, error, name), 0);
    }
}

TEST_F(ExtendedSSLTest, SignatureFailuresReturnZero) {
    const std::vector<uint8_t> data = bytesOf("data");
    std::vector<uint8_t> signature;
    std::string signError;
    ASSERT_EQ(SignData(s_key1024->PriKey.get(), data, signature, signError), 1) << signError;
    struct Case {
        const char* name;
        std::function<int(std::string&)> call;
    };
    const Case cases[] = {
        {"unknown digest",
         [&](std::string& e) {
             std::vector<uint8_t> s(5, 1);
             const int result = SignData(s_key1024->PriKey.get(), data, s, e, "NOSUCHDIGEST");
             EXPECT_TRUE(s.empty());
             return result;
         }},
        {"sign without key",
         [&](std::string& e) {
             std::vector<uint8_t> s;
             return SignData(nullptr, data, s, e);
         }},
        {"sign with public key only",
         [&](std::string& e) {
             std::vector<uint8_t> s;
             return SignData(s_key2048->PubKey.get(), data, s, e);
         }},
        {"verify with other key",
         [&](std::string& e) { return VerifyData(s_key2048->PubKey.get(), data, signature, e); }},
        {"verify without key",
         [&](std::string& e) { return VerifyData(nullptr, data, signature, e); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string error;
        EXPECT_EQ(c.call(error), 0);
        EXPECT_FALSE(error.empty());
    }
}

TEST_F(ExtendedSSLTest, RandomBytesFillsTheRequestedCount) {
    std::string error;
    std::vector<uint8_t> first(3, 0);
    std::vector<uint8_t> second;
    ASSERT_EQ(RandomBytes(first, 1024, error), 1) << error;
    ASSERT_EQ(RandomBytes(second, 1024, error), 1) << error;
    EXPECT_EQ(first.size(), 1024u);
    EXPECT_NE(first, second);
    EXPECT_NE(first, std::vector<uint8_t>(1024, 0));
    EXPECT_EQ(RandomBytes(first, 0, error), 1);
    EXPECT_TRUE(first.empty());
}

}  // namespace
