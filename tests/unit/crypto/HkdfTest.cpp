#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/crypto/Hkdf.h"
#include "support/TestSupport.h"

namespace {

using Bytes = std::vector<uint8_t>;
using testing_support::fromHex;
using testing_support::toHex;

// RFC 5869 appendix A, the SHA-256 cases: salt and info each in their place, and both empty.
TEST(HkdfTest, MatchesRfc5869) {
    struct Case {
        const char* name;
        Bytes key;
        const char* salt;
        const char* info;
        size_t length;
        const char* okm;
    };
    const Case cases[] = {
        {"A.1 basic", Bytes(22, 0x0b), "000102030405060708090a0b0c", "f0f1f2f3f4f5f6f7f8f9", 42,
         "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
        {"A.3 no salt, no info", Bytes(22, 0x0b), "", "", 42,
         "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(toHex(crypto::hkdfSha256(c.key, fromHex(c.salt), fromHex(c.info), c.length)),
                  c.okm);
    }
}

}  // namespace
