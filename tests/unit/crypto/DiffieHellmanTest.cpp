#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "core/crypto/DiffieHellman.h"
#include "support/TestSupport.h"

namespace {

using testing_support::thrownMessage;

TEST(DiffieHellmanTest, XpowYmodNKnownValues) {
    struct Case {
        int64_t x, y, n, expected;
    };
    const Case cases[] = {
        {4, 13, 497, 445},
        {2, 10, 1000, 24},
        {3, 0, 7, 1},
        {0, 5, 7, 0},
        {7, 1, 7, 0},
        {5, 3, 1, 0},
        // Fermat: a^(p-1) = 1 mod p for the prime 2^31 - 1, with operands at the top of the range.
        {2147483646, 2147483646, 2147483647, 1},
        {16807, 2147483646, 2147483647, 1},
        {2147483646, 3, 2147483647, 2147483646},  // (-1)^3
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.x) + "^" + std::to_string(c.y) + " mod " +
                     std::to_string(c.n));
        EXPECT_EQ(crypto::DiffieHellman::powMod(c.x, c.y, c.n), c.expected);
    }
}

TEST(DiffieHellmanTest, LongToBytesIsBigEndian) {
    const std::array<uint8_t, 8> expected{0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
    EXPECT_EQ(crypto::DiffieHellman::longToBytes(0x0123456789ABCDEF), expected);
    const std::array<uint8_t, 8> minusTwo{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE};
    EXPECT_EQ(crypto::DiffieHellman::longToBytes(-2), minusTwo);
}

TEST(DiffieHellmanTest, BothSidesAgreeOnTheKey) {
    crypto::DiffieHellman server;
    server.createKeys();
    ASSERT_LT(server.generator, server.modulus);
    ASSERT_LT(server.modulus, server.maxNum);
    crypto::DiffieHellman client(server.generator, server.modulus);
    const int64_t serverPub = server.createInterKey();
    const int64_t clientPub = client.createInterKey();
    EXPECT_EQ(client.createEncryptionKey(serverPub), server.createEncryptionKey(clientPub));
    EXPECT_EQ(clientPub,
              crypto::DiffieHellman::powMod(server.generator, client.privateKey, server.modulus));
}

TEST(DiffieHellmanTest, MillerRabinSeparatesPrimesFromComposites) {
    crypto::DiffieHellman dh;
    for (int64_t prime : std::initializer_list<int64_t>{2, 3, 5, 7, 101, 7919, 2147483647}) {
        EXPECT_TRUE(dh.millerRabin(prime)) << prime;
    }
    // 561 and 2465 are Carmichael numbers; the last is the product of two large primes.
    for (int64_t composite : std::initializer_list<int64_t>{1, 4, 9, 561, 2465, 65521 * 32749}) {
        EXPECT_FALSE(dh.millerRabin(composite)) << composite;
    }
}

TEST(DiffieHellmanTest, RejectsOutOfRangeValues) {
    struct Case {
        const char* name;
        std::function<void()> call;
        const char* message;
    };
    const Case cases[] = {
        {"generator", [] { crypto::DiffieHellman(2147483647, 23); },
         "Modulus or generator too large."},
        {"modulus", [] { crypto::DiffieHellman(5, 2147483648LL); },
         "Modulus or generator too large."},
        {"zero modulus", [] { crypto::DiffieHellman(5, 0); }, "Modulus or generator out of range."},
        {"negative generator", [] { crypto::DiffieHellman(-5, 23); },
         "Modulus or generator out of range."},
        {"interKey", [] { crypto::DiffieHellman(5, 23).createEncryptionKey(2147483647); },
         "interKey too large"},
        {"negative interKey", [] { crypto::DiffieHellman(5, 23).createEncryptionKey(-1); },
         "interKey out of range"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(thrownMessage(c.call), c.message);
    }
}

}  // namespace
