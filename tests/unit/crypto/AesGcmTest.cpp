#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/crypto/AesGcm.h"
#include "support/TestSupport.h"

namespace {

using Bytes = std::vector<uint8_t>;
using testing_support::fromHex;
using testing_support::thrownMessage;
using testing_support::toHex;

struct Vector {
    const char* name;
    const char* key;
    const char* nonce;
    const char* aad;
    const char* plain;
    const char* cipher;
    const char* tag;
};

// The AES-256 cases 13, 14 and 16 of McGrew and Viega's GCM test vectors.
const Vector kVectors[] = {
    {"case 13: nothing to encrypt",
     "0000000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000",
     "", "", "", "530f8afbc74536b9a963b4f1c4cb738b"},
    {"case 14: one zero block", "0000000000000000000000000000000000000000000000000000000000000000",
     "000000000000000000000000", "", "00000000000000000000000000000000",
     "cea7403d4d606b6e074ec5d3baf39d18", "d0d1c8a799996bf0265b98b5d48ab919"},
    {"case 16: associated data, partial block",
     "feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888",
     "feedfacedeadbeeffeedfacedeadbeefabaddad2",
     "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e24"
     "49a6b525b16aedf5aa0de657ba637b39",
     "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b10"
     "56828838c5f61e6393ba7a0abcc9f662",
     "76fc6ece0f4e1768cddf8853bb2d551b"},
};

TEST(AesGcmTest, MatchesPublishedVectorsBothWays) {
    for (const Vector& v : kVectors) {
        SCOPED_TRACE(v.name);
        crypto::AesGcm gcm(fromHex(v.key));
        const Bytes nonce = fromHex(v.nonce), aad = fromHex(v.aad), plain = fromHex(v.plain);
        Bytes out(plain.size()), tag(16);
        gcm.seal(nonce.data(), aad.data(), aad.size(), plain.data(), plain.size(), out.data(),
                 tag.data());
        EXPECT_EQ(toHex(out), v.cipher);
        EXPECT_EQ(toHex(tag), v.tag);

        // The same object opens after sealing, in place.
        EXPECT_TRUE(gcm.open(nonce.data(), aad.data(), aad.size(), out.data(), out.size(),
                             out.data(), tag.data()));
        EXPECT_EQ(out, plain);
    }
}

TEST(AesGcmTest, RefusesEveryChangedInput) {
    const Vector& v = kVectors[2];
    crypto::AesGcm gcm(fromHex(v.key));
    const Bytes nonce = fromHex(v.nonce), aad = fromHex(v.aad), cipher = fromHex(v.cipher),
                tag = fromHex(v.tag);
    struct Case {
        const char* name;
        std::function<void(Bytes& n, Bytes& a, Bytes& c, Bytes& t)> change;
    };
    const Case cases[] = {
        {"nonce", [](Bytes& n, Bytes&, Bytes&, Bytes&) { n[11] ^= 1; }},
        {"associated data", [](Bytes&, Bytes& a, Bytes&, Bytes&) { a[0] ^= 0x80; }},
        {"ciphertext", [](Bytes&, Bytes&, Bytes& c, Bytes&) { c[30] ^= 4; }},
        {"last ciphertext byte", [](Bytes&, Bytes&, Bytes& c, Bytes&) { c.back() ^= 1; }},
        {"tag", [](Bytes&, Bytes&, Bytes&, Bytes& t) { t[15] ^= 1; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes n = nonce, a = aad, ct = cipher, t = tag, out(cipher.size());
        c.change(n, a, ct, t);
        EXPECT_FALSE(
            gcm.open(n.data(), a.data(), a.size(), ct.data(), ct.size(), out.data(), t.data()));
    }
    // Unchanged, the object still opens: a refusal leaves no state behind.
    Bytes out(cipher.size());
    EXPECT_TRUE(gcm.open(nonce.data(), aad.data(), aad.size(), cipher.data(), cipher.size(),
                         out.data(), tag.data()));
    EXPECT_EQ(toHex(out), v.plain);
}

TEST(AesGcmTest, TakesOnlyA256BitKey) {
    for (size_t size : {0, 16, 24, 31, 33}) {
        SCOPED_TRACE(size);
        EXPECT_EQ(thrownMessage([&] { crypto::AesGcm gcm(Bytes(size, 1)); }),
                  "invalid key size (must be length 32)");
    }
}

}  // namespace
