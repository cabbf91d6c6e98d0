#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/crypto/Rc4.h"
#include "support/TestSupport.h"

namespace {

using Bytes = std::vector<uint8_t>;
using testing_support::fromHex;
using testing_support::thrownMessage;
using testing_support::toHex;

// RFC 6229 §2: key-stream bytes (the encryption of zeros) at the given offsets.
struct KeyStreamCase {
    const char* key;
    size_t offset;
    const char* stream;
};
const KeyStreamCase kRfc6229[] = {
    {"0102030405", 0, "b2396305f03dc027ccc3524a0a1118a8"},
    {"0102030405", 16, "6982944f18fc82d589c403a47a0d0919"},
    {"0102030405", 240, "28cb1132c96ce286421dcaadb8b69eae"},
    {"0102030405", 4096, "ff25b58995996707e51fbdf08b34d875"},
    {"0102030405060708090a0b0c0d0e0f10", 0, "9ac7cc9a609d1ef7b2932899cde41b97"},
    {"0102030405060708090a0b0c0d0e0f10", 16, "5248c4959014126a6e8a84f11d1a9e1c"},
    {"0102030405060708090a0b0c0d0e0f10", 4080, "ff38265c1642c1abe8d3c2fe5e572bf8"},
    {"0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20", 0,
     "eaa6bd25880bf93d3f5d1e4ca2611d91"},
    {"0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20", 4096,
     "f3e4c0a2e02d1d01f7f0a74618af2b48"},
    {"833222772a", 0, "80ad97bdc973df8a2e879e92a497efda"},
    {"833222772a", 256, "f0daf5bab3d596839857846f73fbfe5a"},
};

TEST(Rc4Test, KeyStreamMatchesRfc6229) {
    for (const KeyStreamCase& c : kRfc6229) {
        SCOPED_TRACE(std::string(c.key) + " @" + std::to_string(c.offset));
        crypto::Rc4 rc4(fromHex(c.key));
        const Bytes zeros(c.offset + 16, 0);
        const Bytes stream = rc4.encrypt(zeros);
        EXPECT_EQ(toHex(Bytes(stream.end() - 16, stream.end())), c.stream);
    }
}

TEST(Rc4Test, EncryptsTextAndDecryptsItBack) {
    const std::string plain = "Attack at dawn";
    const Bytes cipher =
        crypto::Rc4(Bytes{'S', 'e', 'c', 'r', 'e', 't'}).encrypt(Bytes(plain.begin(), plain.end()));
    EXPECT_EQ(toHex(cipher), "45a01f645fc35b383552544b9bf5");
    const Bytes back = crypto::Rc4(Bytes{'S', 'e', 'c', 'r', 'e', 't'}).decrypt(cipher);
    EXPECT_EQ(std::string(back.begin(), back.end()), plain);
}

TEST(Rc4Test, PiecesContinueTheKeyStream) {
    const Bytes key = fromHex("0102030405060708090a0b0c0d0e0f10");
    Bytes whole(300, 0x5a);
    Bytes pieces = whole;
    crypto::Rc4(key).xorInPlace(whole.data(), whole.size());
    crypto::Rc4 stream(key);
    size_t at = 0;
    for (size_t size : {1, 2, 13, 0, 100, 184}) {
        stream.xorInPlace(pieces.data() + at, size);
        at += size;
    }
    ASSERT_EQ(at, pieces.size());
    EXPECT_EQ(toHex(pieces), toHex(whole));
}

TEST(Rc4Test, RejectsEmptyAndOverlongKeys) {
    for (size_t size : {size_t{0}, size_t{257}}) {
        SCOPED_TRACE(size);
        EXPECT_EQ(thrownMessage([&] { crypto::Rc4(Bytes(size, 1)); }),
                  "invalid key size (must be length 1 to 256)");
    }
    EXPECT_EQ(thrownMessage([] { crypto::Rc4(Bytes(256, 1)); }), "<no exception>");
}

}  // namespace
