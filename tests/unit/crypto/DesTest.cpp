#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/crypto/Des.h"
#include "support/TestSupport.h"

namespace {

using Bytes = std::vector<uint8_t>;
using testing_support::fromHex;
using testing_support::thrownMessage;
using testing_support::toHex;

std::array<uint8_t, 8> keyFromHex(const std::string& hex) {
    const Bytes b = fromHex(hex);
    std::array<uint8_t, 8> key{};
    std::copy(b.begin(), b.end(), key.begin());
    return key;
}

// Known answers: FIPS 81 appendix B, the NBS variable-plaintext and variable-key tables, and a
// textbook key-schedule example. Cross-checked with OpenSSL's DES-ECB.
TEST(DesTest, EncryptsAndDecryptsKnownAnswers) {
    struct Case {
        const char* key;
        const char* plain;
        const char* cipher;
    };
    const Case cases[] = {
        {"0123456789abcdef", "4e6f772069732074", "3fa40e8a984d4815"},
        {"133457799bbcdff1", "0123456789abcdef", "85e813540f0ab405"},
        {"0101010101010101", "8000000000000000", "95f8a5e5dd31d900"},
        {"0101010101010101", "0000000000000001", "166b40b44aba4bd6"},
        {"8001010101010101", "0000000000000000", "95a8d72813daa94d"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        const crypto::Des des(keyFromHex(c.key));
        Bytes block = fromHex(c.plain);
        des.encryptBlock(block.data(), block.data());
        EXPECT_EQ(toHex(block), c.cipher);
        des.decryptBlock(block.data(), block.data());
        EXPECT_EQ(toHex(block), c.plain);
    }
}

TEST(DesTest, ParityBitsDoNotChangeTheKey) {
    Bytes a = fromHex("0123456789abcdef");
    Bytes b = a;
    crypto::Des(keyFromHex("0123456789abcdef")).encryptBlock(a.data(), a.data());
    crypto::Des(keyFromHex("0022446688aaccee")).encryptBlock(b.data(), b.data());
    EXPECT_EQ(a, b);
}

// Responses computed outside this code: the password bytes bit-mirrored by hand, then
// OpenSSL's DES-ECB over the challenge.
TEST(DesTest, AnswersVncChallenges) {
    const Bytes challenge = fromHex("00112233445566778899aabbccddeeff");
    struct Case {
        const char* password;
        const char* response;
    };
    const Case cases[] = {
        {"password", "b7b9c87777661a7a2299733209bfdfce"},
        {"passwordEXTRA", "b7b9c87777661a7a2299733209bfdfce"},  // only 8 bytes count
        {"secret", "f19b50471f60f42298e5c0147db50e1e"},         // zero-padded
        {"", "74f4ae777aa431e89ca4757b2414f4d7"},               // all-zero key
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.password);
        EXPECT_EQ(toHex(crypto::vncAuthResponse(challenge, c.password)), c.response);
    }
}

TEST(DesTest, MirrorsEveryKeyByte) {
    const std::array<uint8_t, 8> key = crypto::vncAuthKey(
        "\x01\x80\xF0\xAA"
        "AB");
    const std::array<uint8_t, 8> expected{0x80, 0x01, 0x0F, 0x55, 0x82, 0x42, 0, 0};
    EXPECT_EQ(key, expected);
}

TEST(DesTest, RejectsChallengeOfWrongLength) {
    EXPECT_EQ(thrownMessage([] { crypto::vncAuthResponse(Bytes(15), "pw"); }),
              "VNC challenge must be 16 bytes");
}

}  // namespace
