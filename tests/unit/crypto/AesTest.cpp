/*
 * Checks the AES block transform and the ECB, CBC, CFB, OFB and CTR modes, first against published
 * vectors and then against each other: pieces against one call, in-place against copying, hardware
 * against tables. The vector tests wrap cipher objects in plain byte functions, so that one loop
 * can drive several modes. CBC, CFB, OFB and CTR objects carry state from call to call, which is
 * why each direction and each way of splitting the data starts with a fresh object. The remaining
 * tests cover counter arithmetic, exact error messages and the state left behind by a rejected
 * call.
 */
#include "core/crypto/Aes.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/util/Errors.h"
#include "support/TestSupport.h"

namespace {

using Bytes = std::vector<uint8_t>;
using testing_support::fromHex;
using testing_support::thrownMessage;
using testing_support::toHex;

// Copies n bytes starting at pos. The caller must keep pos + n within the data, since nothing is
// checked here. The casts are there because iterator offsets are signed.
Bytes slice(const Bytes& bytes, size_t pos, size_t n) {
    return Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(pos),
                 bytes.begin() + static_cast<std::ptrdiff_t>(pos + n));
}

Bytes randomBytes(std::mt19937& rng, size_t n) {
    Bytes out(n);
    // Keeps the low 8 bits of one generator draw per byte, so the order of the calls on a shared
    // generator decides which bytes each caller gets.
    for (uint8_t& b : out) b = static_cast<uint8_t>(rng());
    return out;
}

// The block transforms this machine can run: always the tables, AES-NI when present.
std::vector<crypto::Aes::Engine> engines() {
    std::vector<crypto::Aes::Engine> out{crypto::Aes::Engine::Table};
    // Auto is added only when the hardware is there. Without it the list would hold a second entry
    // that engineName labels "AES-NI" although no such instructions could run.
    if (crypto::Aes::hardwareAvailable()) out.push_back(crypto::Aes::Engine::Auto);
    return out;
}

const char* engineName(crypto::Aes::Engine engine) {
    // Treats whatever is not Table as AES-NI, which holds for the values engines() returns.
    return engine == crypto::Aes::Engine::Table ? "table" : "AES-NI";
}

// Feeds data through fn in pieces of the given sizes (cycled) and joins the results.
Bytes inPieces(const std::function<Bytes(const Bytes&)>& fn, const Bytes& data,
               const std::vector<size_t>& sizes) {
    // The list of sizes must not be empty and needs at least one size above zero, or the loop
    // would never reach the end of the data. Empty data gives an empty result without calling fn.
    Bytes out;
    size_t pos = 0;
    for (size_t i = 0; pos < data.size(); ++i) {
        // The last piece is cut to what remains: 64 bytes with sizes 5, 27, 3 go in as 5, 27, 3,
        // 5, 24.
        const size_t n = std::min(sizes[i % sizes.size()], data.size() - pos);
        const Bytes piece = fn(slice(data, pos, n));
        out.insert(out.end(), piece.begin(), piece.end());
        pos += n;
    }
    return out;
}

// FIPS 197 Appendix C: one plaintext under three keys.
void expectAppendixC(crypto::Aes::Engine engine) {
    struct Case {
        const char* key;
        const char* ciphertext;
    };
    const Case cases[] = {
        {"000102030405060708090a0b0c0d0e0f", "69c4e0d86a7b0430d8cdb78070b4c55a"},
        {"000102030405060708090a0b0c0d0e0f1011121314151617", "dda97ca4864cdfe06eaf70a0ec0d7191"},
        {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
         "8ea2b7ca516745bfeafc49904b496089"},
    };
    const Bytes plaintext = fromHex("00112233445566778899aabbccddeeff");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        // One const object serves both directions: the bare block transform has no chaining state,
        // so the order of the two calls does not matter.
        const crypto::Aes aes(fromHex(c.key), engine);
        // Compared as hex text so that a mismatch prints readable bytes.
        EXPECT_EQ(toHex(aes.encrypt(plaintext)), c.ciphertext);
        EXPECT_EQ(toHex(aes.decrypt(fromHex(c.ciphertext))), toHex(plaintext));
    }
}

// NIST SP 800-38A Appendix F: the common plaintext and keys.
const Bytes kPlaintext = fromHex(
    "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
    "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
const char* const kKey128 = "2b7e151628aed2a6abf7158809cf4f3c";
const char* const kKey256 = "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4";
// Initial vector of the CBC, CFB and OFB vectors. The CTR vectors start from their own counter
// block, given where that cipher is built.
const char* const kIv = "000102030405060708090a0b0c0d0e0f";

}  // namespace

TEST(AesTest, TableTransformMatchesFips197AppendixC) {
    expectAppendixC(crypto::Aes::Engine::Table);
}

TEST(AesTest, HardwareTransformMatchesFips197AppendixC) {
    if (!crypto::Aes::hardwareAvailable()) GTEST_SKIP() << "processor has no AES-NI";
    // Makes sure that the default engine really picks the hardware and that Table really avoids
    // it. Otherwise the check below could pass by running the tables a second time.
    ASSERT_TRUE(crypto::Aes(fromHex(kKey128)).usesHardware());
    ASSERT_FALSE(crypto::Aes(fromHex(kKey128), crypto::Aes::Engine::Table).usesHardware());
    expectAppendixC(crypto::Aes::Engine::Auto);
}

// Block modes, one block per call: F.1 (ECB) and F.2 (CBC), both directions on fresh objects.
TEST(AesTest, BlockModesMatchSp800_38A) {
    struct Case {
        const char* name;
        const char* key;
        const char* ciphertext;
    };
    const Case cases[] = {
        {"F.1.1 ECB-AES128", kKey128,
         "3ad77bb40d7a3660a89ecaf32466ef97f5d3d58503b9699de785895a96fdbaaf"
         "43b1cd7f598ece23881b00e3ed0306887b0c785e27e8ad3f8223207104725dd4"},
        {"F.1.5 ECB-AES256", kKey256,
         "f3eed1bdb5d2a03c064b5a7e3db181f8591ccb10d410ed26dc5ba74a31362870"
         "b6ed21b99ca6f4f9f153e7b1beafed1d23304b7a39f9f3ff067d8d8f9e24ecc7"},
        {"F.2.1 CBC-AES128", kKey128,
         "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"
         "73bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7"},
        {"F.2.5 CBC-AES256", kKey256,
         "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d"
         "39f23369a9d9bacfa530e26304231461b2eb05e2c39be9fcda6c19078c6a9d1b"},
    };
    for (crypto::Aes::Engine engine : engines()) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + " " + engineName(engine));
            // The name is more than a label: a row runs as CBC only if its name contains "CBC",
            // and as ECB otherwise.
            const bool cbc = std::string(c.name).find("CBC") != std::string::npos;
            const Bytes key = fromHex(c.key);
            const Bytes ciphertext = fromHex(c.ciphertext);
            std::function<Bytes(const Bytes&)> encrypt, decrypt;
            if (cbc) {
                // Each direction gets its own object, so decryption starts from the initial vector
                // and not from where encryption stopped. The shared pointer keeps the object alive
                // inside the function and lets copies of the function share one chaining state.
                auto enc = std::make_shared<crypto::AesCbc>(key, fromHex(kIv), engine);
                auto dec = std::make_shared<crypto::AesCbc>(key, fromHex(kIv), engine);
                encrypt = [enc](const Bytes& b) { return enc->encrypt(b); };
                decrypt = [dec](const Bytes& b) { return dec->decrypt(b); };
            } else {
                // ECB treats each block on its own, so a single object can serve both directions.
                auto ecb = std::make_shared<crypto::AesEcb>(key, engine);
                encrypt = [ecb](const Bytes& b) { return ecb->encrypt(b); };
                decrypt = [ecb](const Bytes& b) { return ecb->decrypt(b); };
            }
            // The 64 bytes go in as four calls of one block. In CBC, blocks two to four come out
            // right only if the object kept the previous ciphertext block.
            EXPECT_EQ(toHex(inPieces(encrypt, kPlaintext, {16})), c.ciphertext);
            EXPECT_EQ(toHex(inPieces(decrypt, ciphertext, {16})), toHex(kPlaintext));
        }
    }
}

// F.3 (CFB), F.4 (OFB), F.5 (CTR), both directions on fresh objects. The data go in as one
// piece and in uneven pieces (CFB: whole segments only), so that state carried between calls
// is checked against the published results too.
TEST(AesTest, StreamModesMatchSp800_38A) {
    enum class Mode { Cfb, Ofb, Ctr };
    struct Case {
        const char* name;
        Mode mode;
        const char* key;
        int segmentSize;  // CFB only
        // Number of plaintext bytes used. The CFB8 vector covers only the first 18, the others all
        // 64.
        size_t length;
        const char* ciphertext;
    };
    // Shared by two rows, because a segment size of 0 has to behave exactly like 16.
    const char* const cfb128 =
        "3b3fd92eb72dad20333449f8e83cfb4ac8a64537a0b3a93fcde3cdad9f1ce58b"
        "26751f67a3cbb140b1808cf187a4f4dfc04b05357c5d1c0eeac4c66f9ff7f2e6";
    const Case cases[] = {
        {"F.3.7 CFB8-AES128", Mode::Cfb, kKey128, 1, 18, "3b79424c9c0dd436bace9e0ed4586a4f32b9"},
        {"F.3.13 CFB128-AES128", Mode::Cfb, kKey128, 16, 64, cfb128},
        {"CFB segment size 0 is 16", Mode::Cfb, kKey128, 0, 64, cfb128},
        {"F.3.17 CFB128-AES256", Mode::Cfb, kKey256, 16, 64,
         "dc7e84bfda79164b7ecd8486985d386039ffed143b28b1c832113c6331e5407b"
         "df10132415e54b92a13ed0a8267ae2f975a385741ab9cef82031623d55b1e471"},
        {"F.4.1 OFB-AES128", Mode::Ofb, kKey128, 0, 64,
         "3b3fd92eb72dad20333449f8e83cfb4a7789508d16918f03f53c52dac54ed825"
         "9740051e9c5fecf64344f7a82260edcc304c6528f659c77866a510d9c1d6ae5e"},
        {"F.4.5 OFB-AES256", Mode::Ofb, kKey256, 0, 64,
         "dc7e84bfda79164b7ecd8486985d38604febdc6740d20b3ac88f6ad82a4fb08d"
         "71ab47a086e86eedf39d1c5bba97c4080126141d67f37be8538f5a8be740e484"},
        {"F.5.1 CTR-AES128", Mode::Ctr, kKey128, 0, 64,
         "874d6191b620e3261bef6864990db6ce9806f66b7970fdff8617187bb9fffdff"
         "5ae4df3edbd5d35e5b4f09020db03eab1e031dda2fbe03d1792170a0f3009cee"},
        {"F.5.5 CTR-AES256", Mode::Ctr, kKey256, 0, 64,
         "601ec313775789a5b7a7f504bbf3d228f443e3ca4d62b59aca84e990cacaf5c5"
         "2b0930daa23de94ce87017ba2d84988ddfc9c58db67aada613c2dd08457941a6"},
    };
    // Longer than any vector here, so inPieces cuts it down to a single call with all the data.
    const size_t kWhole = 1000;
    // The sizes 5, 27, 3 stop in the middle of blocks, 17, 1, 16 step just past a block boundary,
    // and 32, 16 stay on whole blocks but mix two blocks with one.
    const std::vector<std::vector<size_t>> splits = {
        {kWhole}, {1}, {5, 27, 3}, {17, 1, 16}, {32, 16}};

    // A fresh object for one direction of one stream.
    using Cipher = std::function<Bytes(const Bytes&)>;
    // The return type is spelled out because the branches return different lambda types, which
    // have to convert to one function type. The case is used only during the call; the returned
    // function holds nothing but the cipher.
    auto make = [](const Case& c, crypto::Aes::Engine engine, bool encrypting) -> Cipher {
        const Bytes key = fromHex(c.key);
        switch (c.mode) {
            case Mode::Ofb: {
                auto ofb = std::make_shared<crypto::AesOfb>(key, fromHex(kIv), engine);
                if (encrypting) return [ofb](const Bytes& b) { return ofb->encrypt(b); };
                return [ofb](const Bytes& b) { return ofb->decrypt(b); };
            }
            case Mode::Ctr: {
                // The value 0 has no effect here, since the start bytes take precedence over it.
                auto ctr = std::make_shared<crypto::AesCtr>(
                    key, 0, fromHex("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff"), engine);
                if (encrypting) return [ctr](const Bytes& b) { return ctr->encrypt(b); };
                return [ctr](const Bytes& b) { return ctr->decrypt(b); };
            }
            // Leaves the switch for the code below it, which is reached for CFB alone.
            case Mode::Cfb:
                break;
        }
        auto cfb = std::make_shared<crypto::AesCfb>(key, fromHex(kIv), c.segmentSize, engine);
        if (encrypting) return [cfb](const Bytes& b) { return cfb->encrypt(b); };
        return [cfb](const Bytes& b) { return cfb->decrypt(b); };
    };

    for (crypto::Aes::Engine engine : engines()) {
        for (const Case& c : cases) {
            const Bytes plaintext = slice(kPlaintext, 0, c.length);
            const Bytes ciphertext = fromHex(c.ciphertext);
            for (const std::vector<size_t>& split : splits) {
                if (c.mode == Mode::Cfb) {
                    // Resolves 0 to 16 as the cipher does, which also keeps the remainder below
                    // from dividing by zero.
                    const size_t segment = c.segmentSize == 0 ? 16 : c.segmentSize;
                    // kWhole needs its own exception: 1000 % 16 is 8, yet the single piece it
                    // yields is the full 16 or 64 bytes' worth of segments. With segment 1 every
                    // split passes; with segment 16 only the whole piece and 32, 16 remain.
                    auto wholeSegments = [&](size_t n) { return n == kWhole || n % segment == 0; };
                    if (!std::all_of(split.begin(), split.end(), wholeSegments)) continue;
                }
                // The first size is enough to identify a split, as no two of them begin with the
                // same one.
                SCOPED_TRACE(std::string(c.name) + " " + engineName(engine) + " pieces of " +
                             std::to_string(split[0]));
                EXPECT_EQ(toHex(inPieces(make(c, engine, true), plaintext, split)), c.ciphertext);
                EXPECT_EQ(toHex(inPieces(make(c, engine, false), ciphertext, split)),
                          toHex(plaintext));
            }
        }
    }
}

// Random chunk sizes (including empty and 1-byte pieces) must join to the one-shot result, and
// in-place processing must equal the copying calls.
TEST(AesTest, OfbAndCtrPiecesJoinSeamlessly) {
    // The fixed seed gives the same key, initial vector and data on each run. They are drawn in
    // this order, so swapping the lines changes all that follows.
    std::mt19937 rng(1234);
    const Bytes key = randomBytes(rng, 32);
    const Bytes iv = randomBytes(rng, 16);
    const Bytes data = randomBytes(rng, 3000);
    // Both bounds are included: 0 gives calls without data, and 70 spans four whole blocks and 6
    // bytes.
    std::uniform_int_distribution<size_t> pieceSize(0, 70);

    for (crypto::Aes::Engine engine : engines()) {
        SCOPED_TRACE(engineName(engine));
        const Bytes ofbWhole = crypto::AesOfb(key, iv, engine).encrypt(data);
        // With no start bytes the counter begins at the value, here 7. The 3000 bytes are 187
        // blocks and 8 bytes, so the stream ends inside a block.
        const Bytes ctrWhole = crypto::AesCtr(key, 7, {}, engine).encrypt(data);
        // Rules out a cipher that returns its input, for which the comparisons below could succeed
        // without any encryption.
        ASSERT_NE(ofbWhole, data);

        for (int round = 0; round < 20; ++round) {
            SCOPED_TRACE(round);
            crypto::AesOfb ofb(key, iv, engine);
            crypto::AesCtr ctr(key, 7, {}, engine);
            // Starts as the plaintext and is encrypted where it lies, while the CTR result is
            // collected from returned pieces.
            Bytes ofbOut = data;
            Bytes ctrPieces;
            // There is no step in the loop header because the position moves by the piece drawn,
            // which may be 0; such a round only makes two empty calls.
            for (size_t pos = 0; pos < data.size();) {
                const size_t n = std::min(pieceSize(rng), data.size() - pos);
                ofb.xorInPlace(ofbOut.data() + pos, n);
                const Bytes piece = ctr.encrypt(slice(data, pos, n));
                ctrPieces.insert(ctrPieces.end(), piece.begin(), piece.end());
                pos += n;
            }
            EXPECT_EQ(ofbOut, ofbWhole);
            EXPECT_EQ(ctrPieces, ctrWhole);
        }
    }
}

// The CTR key stream is the encrypted counter, with the counter carried across all 128 bits;
// checked against single-block encryption over a wrap from all ones to zero.
TEST(AesTest, CtrKeyStreamIsEncryptedCounterAcrossWrap) {
    const Bytes key = fromHex(kKey128);
    // Two steps below all ones, so the third block uses the highest counter and the fourth must
    // use zero. A carry limited to the low bytes would go wrong there.
    const Bytes start = fromHex("fffffffffffffffffffffffffffffffd");
    const char* const counters[] = {
        "fffffffffffffffffffffffffffffffd", "fffffffffffffffffffffffffffffffe",
        "ffffffffffffffffffffffffffffffff", "00000000000000000000000000000000",
        "00000000000000000000000000000001", "00000000000000000000000000000002",
    };
    for (crypto::Aes::Engine engine : engines()) {
        SCOPED_TRACE(engineName(engine));
        const crypto::Aes aes(key, engine);
        Bytes expected;
        for (const char* counter : counters) {
            // Builds the expected stream from single-block calls, which involve none of the
            // counter code under test.
            const Bytes block = aes.encrypt(fromHex(counter));
            expected.insert(expected.end(), block.begin(), block.end());
        }
        // 6 blocks less 5 bytes: whole blocks in one batch, then a partial one.
        const Bytes zeros(16 * 6 - 5, 0);
        crypto::AesCtr ctr(key, 0, start, engine);
        // Encrypting zeros yields the key stream itself, since XOR with zero changes nothing. The
        // 91 bytes are five blocks and 11 bytes of the sixth.
        EXPECT_EQ(toHex(ctr.encrypt(zeros)), toHex(slice(expected, 0, zeros.size())));
        // These 5 bytes must come from the rest of the sixth block. An object that dropped unused
        // key stream would go on with the next counter and fail here.
        EXPECT_EQ(toHex(ctr.encrypt(Bytes(5, 0))), toHex(slice(expected, zeros.size(), 5)));
    }
}

TEST(AesTest, CounterStartsAndIncrementsAsBigEndian128BitNumber) {
    struct Case {
        const char* name;
        uint32_t value;
        const char* bytes;  // empty: from value
        const char* start;
        const char* incremented;
    };
    // Byte 0 is the most significant and byte 15 the least. For 255, byte 15 goes from ff to 00
    // and byte 14 becomes 01; for 0xffffffff, bytes 12 to 15 all turn to 00 and the carry lands in
    // byte 11.
    const Case cases[] = {
        {"255 carries into byte 14", 255, "", "000000000000000000000000000000ff",
         "00000000000000000000000000000100"},
        {"0 means 1", 0, "", "00000000000000000000000000000001",
         "00000000000000000000000000000002"},
        {"32-bit value carries into byte 11", 0xffffffff, "", "000000000000000000000000ffffffff",
         "00000000000000000000000100000000"},
        {"bytes win over value", 9, "0102030405060708090a0b0c0d0e0f10",
         "0102030405060708090a0b0c0d0e0f10", "0102030405060708090a0b0c0d0e0f11"},
        {"all ones wrap to zero", 1, "ffffffffffffffffffffffffffffffff",
         "ffffffffffffffffffffffffffffffff", "00000000000000000000000000000000"},
    };
    auto hexOf = [](const crypto::AesCtrCounter& counter) {
        return toHex(Bytes(counter.bytes().begin(), counter.bytes().end()));
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        crypto::AesCtrCounter counter(c.value, fromHex(c.bytes));
        EXPECT_EQ(hexOf(counter), c.start);
        counter.increment();
        EXPECT_EQ(hexOf(counter), c.incremented);

        // The setters replace the counter by the same rules.
        crypto::AesCtrCounter reset(12345);
        // The branch is needed because setBytes rejects an empty list, whereas the constructor
        // takes one to mean "use the value". The old value 12345 matches no expected start, so a
        // setter that did nothing would be noticed.
        if (std::string(c.bytes).empty()) {
            reset.setValue(c.value);
        } else {
            reset.setBytes(fromHex(c.bytes));
        }
        EXPECT_EQ(hexOf(reset), c.start);
    }
}

TEST(AesTest, RejectsInvalidArgumentsWithExactMessages) {
    const Bytes key = fromHex(kKey128);
    const Bytes b15(15), b16(16), b17(17);
    // The rows add the segment size and the closing bracket. Encryption and decryption share this
    // text, so it says "plaintext" for both.
    const std::string cfbMessage = "plaintext must be a block of size module segmentSize (";
    struct Case {
        const char* name;
        // Holds the call back until thrownMessage runs it, so the exception is raised there and
        // not while the table is being built.
        std::function<void()> call;
        std::string message;
    };
    // The "key 15" row needs a named object: crypto::Aes(b15); on its own would declare a new
    // variable b15 instead of passing the bytes. Rows that give {} as the initial vector get past
    // that check, so the error comes from the data: 10 bytes in segments of 3 leave 1 over.
    const Case cases[] = {
        {"key 0", [] { crypto::Aes(Bytes{}); }, "invalid key size (must be length 16, 24 or 32)"},
        {"key 15", [&] { crypto::Aes aes(b15); }, "invalid key size (must be length 16, 24 or 32)"},
        {"key 33", [] { crypto::Aes(Bytes(33)); },
         "invalid key size (must be length 16, 24 or 32)"},
        {"mode key 20", [] { crypto::AesOfb(Bytes(20), {}); },
         "invalid key size (must be length 16, 24 or 32)"},
        {"block encrypt 15", [&] { crypto::Aes(key).encrypt(b15); },
         "plaintext must be a block of size 16"},
        {"block decrypt 17", [&] { crypto::Aes(key).decrypt(b17); },
         "ciphertext must be a block of size 16"},
        {"ECB encrypt 17", [&] { crypto::AesEcb(key).encrypt(b17); },
         "plaintext must be a block of size 16"},
        {"ECB decrypt 15", [&] { crypto::AesEcb(key).decrypt(b15); },
         "ciphertext must be a block of size 16"},
        {"CBC encrypt 15", [&] { crypto::AesCbc(key, {}).encrypt(b15); },
         "plaintext must be a block of size 16"},
        {"CBC decrypt 17", [&] { crypto::AesCbc(key, {}).decrypt(b17); },
         "ciphertext must be a block of size 16"},
        {"CBC iv 15", [&] { crypto::AesCbc(key, b15); },
         "initialation vector iv must be of length 16"},
        {"CFB iv 17", [&] { crypto::AesCfb(key, b17, 1); },
         "initialation vector iv must be of length 16"},
        {"OFB iv 15", [&] { crypto::AesOfb(key, b15); },
         "initialation vector iv must be of length 16"},
        {"CFB encrypt 10 in 3s", [&] { crypto::AesCfb(key, {}, 3).encrypt(Bytes(10)); },
         cfbMessage + "3)"},
        {"CFB decrypt 17 in 16s", [&] { crypto::AesCfb(key, {}, 16).decrypt(b17); },
         cfbMessage + "16)"},
        {"CFB segment 0 is 16", [&] { crypto::AesCfb(key, {}, 0).encrypt(b15); },
         cfbMessage + "16)"},
        {"CFB segment 17", [&] { crypto::AesCfb(key, {}, 17); },
         "invalid segmentSize (must be 0 to 16)"},
        {"CFB segment -1", [&] { crypto::AesCfb(key, {}, -1); },
         "invalid segmentSize (must be 0 to 16)"},
        {"counter 15", [&] { crypto::AesCtrCounter(1, b15); },
         "invalid counter bytes size (must be 16)"},
        {"counter set 17", [&] { crypto::AesCtrCounter().setBytes(b17); },
         "invalid counter bytes size (must be 16)"},
        {"counter set empty", [&] { crypto::AesCtrCounter().setBytes({}); },
         "invalid counter bytes size (must be 16)"},
        {"CTR bytes 17", [&] { crypto::AesCtr(key, 1, b17); },
         "invalid counter bytes size (must be 16)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The whole text is compared, so any change of wording or spelling in the library has to
        // be repeated in the table.
        EXPECT_EQ(thrownMessage(c.call), c.message);
    }
}

// A rejected call must not advance the chaining state, or the stream would desynchronise.
TEST(AesTest, FailedCallLeavesStateUnchanged) {
    const Bytes key = fromHex(kKey128);
    const Bytes iv = fromHex(kIv);
    const Bytes block1 = slice(kPlaintext, 0, 16);

    crypto::AesCbc cbc(key, iv);
    EXPECT_THROW(cbc.encrypt(Bytes(17)), util::Error);
    EXPECT_THROW(cbc.decrypt(Bytes(15)), util::Error);
    // The first block depends on the initial vector, so it equals that of a fresh object only if
    // the rejected calls left the chaining block alone.
    EXPECT_EQ(cbc.encrypt(block1), crypto::AesCbc(key, iv).encrypt(block1));

    crypto::AesCfb cfb(key, iv, 4);
    // 6 bytes are one whole segment of 4 and 2 more. The length must be checked before the first
    // segment is processed, or the state would already have moved on.
    EXPECT_THROW(cfb.encrypt(Bytes(6)), util::Error);
    EXPECT_THROW(cfb.decrypt(Bytes(6)), util::Error);
    EXPECT_EQ(cfb.encrypt(block1), crypto::AesCfb(key, iv, 4).encrypt(block1));

    crypto::AesCtrCounter counter(255);
    // The size has to be checked before any byte is copied, or the counter would be left partly
    // overwritten.
    EXPECT_THROW(counter.setBytes(Bytes(15)), util::Error);
    EXPECT_EQ(counter.bytes(), crypto::AesCtrCounter(255).bytes());
}

// Both transforms on random keys of every size and random data, through the block calls and
// the multi-block paths of OFB and CTR.
TEST(AesTest, HardwareAndTableTransformsAgree) {
    // Without the hardware both sides would run the tables and the comparison would prove nothing.
    if (!crypto::Aes::hardwareAvailable()) GTEST_SKIP() << "processor has no AES-NI";
    std::mt19937 rng(99);
    for (size_t keySize : {16u, 24u, 32u}) {
        for (int round = 0; round < 20; ++round) {
            SCOPED_TRACE("key " + std::to_string(keySize) + " round " + std::to_string(round));
            const Bytes key = randomBytes(rng, keySize);
            const Bytes iv = randomBytes(rng, 16);
            const Bytes block = randomBytes(rng, 16);
            // Between 1 and 600 bytes, so never empty. The longest is 37 blocks and 8 bytes, which
            // exercises many blocks in one call as well as a partial last block.
            const Bytes data = randomBytes(rng, 1 + rng() % 600);
            const crypto::Aes hardware(key), table(key, crypto::Aes::Engine::Table);
            // Guards the premise of the test: the default engine must be the hardware one.
            ASSERT_TRUE(hardware.usesHardware());
            EXPECT_EQ(hardware.encrypt(block), table.encrypt(block));
            EXPECT_EQ(hardware.decrypt(block), table.decrypt(block));
            // Encrypting is enough for OFB and CTR, because both directions XOR the data with the
            // same key stream.
            EXPECT_EQ(crypto::AesOfb(key, iv).encrypt(data),
                      crypto::AesOfb(key, iv, crypto::Aes::Engine::Table).encrypt(data));
            // The 16 random bytes serve as the counter start here, so the value 0 is not used.
            EXPECT_EQ(crypto::AesCtr(key, 0, iv).encrypt(data),
                      crypto::AesCtr(key, 0, iv, crypto::Aes::Engine::Table).encrypt(data));
        }
    }
}
