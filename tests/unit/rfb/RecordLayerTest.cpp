#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/rfb/RecordLayer.h"
#include "core/util/Errors.h"
#include "support/TestSupport.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes pattern(size_t n, uint32_t seed) {
    Bytes out(n);
    for (uint8_t& b : out) {
        seed = seed * 1103515245u + 12345u;
        b = static_cast<uint8_t>(seed >> 16);
    }
    return out;
}

rfb::RecordKey testKey() {
    rfb::RecordKey key;
    key.key = pattern(32, 7);
    key.noncePrefix = {0xA1, 0xB2, 0xC3, 0xD4};
    return key;
}

// Reads everything the reader opens from wire, handed over in pieces of chunk bytes, into
// plain (which keeps what was opened when the reader throws).
void readInto(rfb::RecordReader& reader, const Bytes& wire, size_t chunk, Bytes& plain) {
    for (size_t at = 0; at < wire.size();) {
        const size_t n = std::min(chunk, wire.size() - at);
        at += reader.take(wire.data() + at, n);
        plain.insert(plain.end(), reader.plaintext(), reader.plaintext() + reader.readable());
        reader.consume(reader.readable());
    }
}

Bytes readAll(rfb::RecordReader& reader, const Bytes& wire, size_t chunk) {
    Bytes plain;
    readInto(reader, wire, chunk, plain);
    return plain;
}

// The records of a wire stream, each with its length bytes.
std::vector<Bytes> splitRecords(const Bytes& wire) {
    std::vector<Bytes> out;
    for (size_t at = 0; at < wire.size();) {
        const size_t length = size_t{wire[at]} << 24 | size_t{wire[at + 1]} << 16 |
                              size_t{wire[at + 2]} << 8 | wire[at + 3];
        out.emplace_back(wire.begin() + static_cast<long>(at),
                         wire.begin() + static_cast<long>(at + 4 + length));
        at += 4 + length;
    }
    return out;
}

Bytes join(const std::vector<Bytes>& records) {
    Bytes out;
    for (const Bytes& r : records) out.insert(out.end(), r.begin(), r.end());
    return out;
}

const std::vector<size_t> kWrites = {1, 5, 65536, rfb::kMaxRecordPlaintext + 3, 12};

Bytes sealWrites(rfb::RecordWriter& writer, Bytes& plain) {
    Bytes wire;
    uint32_t seed = 1;
    for (size_t n : kWrites) {
        const Bytes data = pattern(n, seed++);
        plain.insert(plain.end(), data.begin(), data.end());
        writer.seal(data.data(), data.size(), wire);
    }
    return wire;
}

// Writes of any size arrive whole and in order however the wire is cut; a write beyond the
// largest record becomes two.
TEST(RecordLayerTest, WritesArriveWholeWhateverTheArrival) {
    rfb::RecordWriter writer(testKey());
    Bytes plain;
    const Bytes wire = sealWrites(writer, plain);
    EXPECT_EQ(splitRecords(wire).size(), kWrites.size() + 1);
    EXPECT_EQ(wire.size(), plain.size() + (kWrites.size() + 1) * 20);
    for (size_t chunk : {wire.size(), size_t{1}, size_t{4093}}) {
        SCOPED_TRACE("pieces of " + std::to_string(chunk));
        rfb::RecordReader reader(testKey());
        EXPECT_TRUE(readAll(reader, wire, chunk) == plain);
        EXPECT_FALSE(reader.midRecord());
    }
}

// The record as a peer must build it, opened here with OpenSSL alone: length (data + tag) as
// associated data, ciphertext, tag, nonce = prefix and a counter from 0.
TEST(RecordLayerTest, RecordsAreLengthCiphertextAndTagUnderACountedNonce) {
    rfb::RecordWriter writer(testKey());
    const Bytes first = {'R', 'F', 'B'};
    const Bytes second = pattern(40, 3);
    Bytes wire;
    writer.seal(first.data(), first.size(), wire);
    writer.seal(second.data(), second.size(), wire);
    const std::vector<Bytes> records = splitRecords(wire);
    ASSERT_EQ(records.size(), 2u);
    const Bytes* plains[] = {&first, &second};
    for (uint8_t counter = 0; counter < 2; ++counter) {
        SCOPED_TRACE(static_cast<int>(counter));
        const Bytes& r = records[counter];
        const size_t size = r.size() - 4 - 16;
        EXPECT_EQ(Bytes(r.begin(), r.begin() + 4),
                  (Bytes{0, 0, 0, static_cast<uint8_t>(size + 16)}));
        const uint8_t nonce[12] = {0xA1, 0xB2, 0xC3, 0xD4, 0, 0, 0, 0, 0, 0, 0, counter};
        std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                            &EVP_CIPHER_CTX_free);
        Bytes out(size + 16);
        int len = 0;
        ASSERT_EQ(
            EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, testKey().key.data(), nonce),
            1);
        ASSERT_EQ(EVP_DecryptUpdate(ctx.get(), nullptr, &len, r.data(), 4), 1);
        ASSERT_EQ(
            EVP_DecryptUpdate(ctx.get(), out.data(), &len, r.data() + 4, static_cast<int>(size)),
            1);
        ASSERT_EQ(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, 16,
                                      const_cast<uint8_t*>(r.data() + 4 + size)),
                  1);
        EXPECT_EQ(EVP_DecryptFinal_ex(ctx.get(), out.data() + size, &len), 1);
        out.resize(size);
        EXPECT_EQ(out, *plains[counter]);
    }
}

// Whatever was done to the stream, the reader refuses it at the record concerned, hands out
// nothing of that record, and the error names what the user reads.
TEST(RecordLayerTest, RefusesAChangedStreamAtTheRecordConcerned) {
    rfb::RecordWriter writer(testKey());
    Bytes wire;
    const Bytes plains[] = {pattern(10, 1), pattern(300, 2), pattern(20, 3)};
    for (const Bytes& p : plains) writer.seal(p.data(), p.size(), wire);
    const std::vector<Bytes> good = splitRecords(wire);
    using Records = std::vector<Bytes>;
    struct Case {
        const char* name;
        std::function<void(Records&)> change;
        size_t refusedRecord;  // the records before it are read
    };
    const Case cases[] = {
        {"ciphertext byte flipped", [](Records& r) { r[1][100] ^= 0x01; }, 1},
        {"tag byte flipped", [](Records& r) { r[1].back() ^= 0x80; }, 1},
        {"length changed, record length kept", [](Records& r) { r[0][3] ^= 0x01; }, 0},
        {"record replayed", [](Records& r) { r.insert(r.begin() + 1, r[0]); }, 1},
        {"records swapped", [](Records& r) { std::swap(r[1], r[2]); }, 1},
        {"record dropped", [](Records& r) { r.erase(r.begin() + 1); }, 1},
        {"length beyond the bound",
         [](Records& r) {
             r[2] = {0x00, 0x10, 0x00, 0x11};
         },
         2},
        {"length below a tag",
         [](Records& r) {
             r[2] = {0, 0, 0, 15};
         },
         2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Records records = good;
        c.change(records);
        const Bytes changed = join(records);
        for (size_t chunk : {changed.size(), size_t{1}}) {
            SCOPED_TRACE("pieces of " + std::to_string(chunk));
            rfb::RecordReader reader(testKey());
            Bytes plain;
            try {
                readInto(reader, changed, chunk, plain);
                ADD_FAILURE() << "no error";
            } catch (const util::Error& e) {
                EXPECT_EQ(e.kind(), util::ErrorKind::ProtocolViolation);
                EXPECT_STREQ(e.what(), rfb::kRecordChangedMessage);
            }
            Bytes before;
            for (size_t i = 0; i < c.refusedRecord; ++i)
                before.insert(before.end(), plains[i].begin(), plains[i].end());
            // Only the records before the refused one were handed out.
            EXPECT_TRUE(plain == before);
            EXPECT_EQ(reader.readable(), 0u);
        }
    }
}

// A stream that ends inside a record says so; at a record's end it does not.
TEST(RecordLayerTest, KnowsWhenTheStreamStopsInsideARecord) {
    rfb::RecordWriter writer(testKey());
    Bytes wire;
    const Bytes data = pattern(50, 9);
    writer.seal(data.data(), data.size(), wire);
    for (size_t cut : {size_t{1}, size_t{4}, size_t{30}, wire.size() - 1}) {
        SCOPED_TRACE(cut);
        rfb::RecordReader reader(testKey());
        EXPECT_EQ(reader.take(wire.data(), cut), cut);
        EXPECT_TRUE(reader.midRecord());
        EXPECT_EQ(reader.readable(), 0u);
    }
    rfb::RecordReader reader(testKey());
    EXPECT_EQ(readAll(reader, wire, 7), data);
    EXPECT_FALSE(reader.midRecord());
}

// Each direction has a key and a nonce prefix of its own, and both belong to the server's key
// blob as well as to the session key.
TEST(RecordLayerTest, KeysDifferByDirectionSessionAndServerKey) {
    const Bytes session = pattern(32, 4), blob = pattern(270, 5);
    Bytes otherBlob = blob;
    otherBlob[269] ^= 1;
    Bytes otherSession = session;
    otherSession[0] ^= 1;
    const rfb::RecordKeys keys = rfb::deriveRecordKeys(session, blob);
    const rfb::RecordKeys again = rfb::deriveRecordKeys(session, blob);
    EXPECT_EQ(keys.viewerToServer.key, again.viewerToServer.key);
    EXPECT_EQ(keys.serverToViewer.noncePrefix, again.serverToViewer.noncePrefix);
    EXPECT_EQ(keys.viewerToServer.key.size(), 32u);
    EXPECT_NE(keys.viewerToServer.key, keys.serverToViewer.key);
    EXPECT_NE(keys.viewerToServer.noncePrefix, keys.serverToViewer.noncePrefix);
    for (const rfb::RecordKeys& other :
         {rfb::deriveRecordKeys(session, otherBlob), rfb::deriveRecordKeys(otherSession, blob),
          rfb::deriveRecordKeys(Bytes(16, 1), blob)}) {
        EXPECT_NE(other.viewerToServer.key, keys.viewerToServer.key);
        EXPECT_NE(other.serverToViewer.key, keys.serverToViewer.key);
    }
}

}  // namespace
