/*
 * Exercises a fixed-capacity byte ring through its calls and by looking straight at its storage
 * and read index. The fixture gives each test a fresh 8-byte ring, and wrap() brings it to a state
 * where the unread bytes run past the end of the storage. From there the tests check partial
 * writes, ordered reads, resizing and the moment storage is allocated or released. One test
 * compares thousands of random steps with a std::deque that follows the same rules, and the last
 * checks which arguments are refused.
 */
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "core/rfb/ByteRingBuffer.h"
#include "support/TestSupport.h"

namespace {

using Bytes = std::vector<uint8_t>;
using testing_support::thrownMessage;

Bytes bytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }

// Reads up to n bytes and returns those delivered.
std::string take(rfb::ByteRingBuffer& ring, int32_t n) {
    // The vector's size is the read limit, and the count that read returns then cuts off the part
    // that was not filled. On an empty ring the result is an empty string.
    Bytes out(static_cast<size_t>(n));
    out.resize(static_cast<size_t>(ring.read(out)));
    return text(out);
}

class ByteRingBufferTest : public ::testing::Test {
protected:
    // Leaves the 8-byte ring holding the 6 unread bytes "fghijk" from index 5 on: "fgh" at the
    // end of the storage, "ijk" at its start.
    void wrap() {
        // Filling all 8 bytes and reading 5 leaves "fgh" at indexes 5 to 7, so the next 3 bytes
        // can only go to indexes 0 to 2. Used is then 3 + 3 = 6, with 3 and 4 as the free indexes.
        // The ASSERT macros return from this helper only; the calling test carries on.
        ASSERT_EQ(ring.write(bytes("abcdefgh")), 8);
        ASSERT_EQ(take(ring, 5), "abcde");
        ASSERT_EQ(ring.write(bytes("ijk")), 3);
        ASSERT_EQ(ring.readPos, 5);
        ASSERT_EQ(ring.used, 6);
    }
    rfb::ByteRingBuffer ring{8, "ibb"};
};

TEST_F(ByteRingBufferTest, WriteStoresOnlyFreeSpace) {
    wrap();
    // With 6 of 8 bytes used, "l" and "m" land at indexes 3 and 4 and "no" is refused. The return
    // value is the caller's only sign of a short write.
    EXPECT_EQ(ring.write(bytes("lmno")), 2);
    EXPECT_EQ(text(ring.buffer), "ijklmfgh");
    EXPECT_EQ(ring.getFree(), 0);
    // A write to a full ring stores nothing, returns 0 and must not overwrite unread bytes.
    EXPECT_EQ(ring.write(bytes("p")), 0);
    EXPECT_EQ(text(ring.buffer), "ijklmfgh");
}

TEST_F(ByteRingBufferTest, ReadReturnsUnreadBytesInOrderAcrossTheWrap) {
    wrap();
    ASSERT_EQ(ring.write(bytes("lmno")), 2);
    EXPECT_EQ(take(ring, 10), "fghijklm");
    EXPECT_EQ(ring.getUsed(), 0);
    EXPECT_EQ(take(ring, 4), "");
}

TEST_F(ByteRingBufferTest, ResizeKeepsTheNewestBytesInOrder) {
    wrap();
    // Six unread bytes do not fit in 4, so the oldest two, "fg", are dropped. The rest is laid out
    // afresh from index 0.
    ring.resize(4);
    EXPECT_EQ(ring.getSize(), 4);
    EXPECT_EQ(ring.readPos, 0);
    EXPECT_EQ(take(ring, 8), "hijk");
}

TEST_F(ByteRingBufferTest, GrowingKeepsEverythingAndMakesRoom) {
    wrap();
    ring.resize(16);
    EXPECT_EQ(ring.getFree(), 10);
    // 16 - 6 leaves room for 10 of these 12 bytes: "l" to "u" are stored and "vw" is refused.
    EXPECT_EQ(ring.write(bytes("lmnopqrstuvw")), 10);
    EXPECT_EQ(take(ring, 20), "fghijklmnopqrstu");
}

TEST_F(ByteRingBufferTest, EmptyRingStartsWritingAtIndexZero) {
    ASSERT_EQ(ring.write(bytes("abc")), 3);
    ASSERT_EQ(take(ring, 3), "abc");
    ASSERT_EQ(ring.readPos, 3);

    // All 8 bytes fit in one piece because the write starts over at index 0.
    EXPECT_EQ(ring.write(bytes("ABCDEFGH")), 8);
    // Reading had left readPos at 3; the write to the drained ring moved it back to 0. Without
    // that the 8 bytes would be split at the end of the storage.
    EXPECT_EQ(ring.readPos, 0);
    EXPECT_EQ(text(ring.buffer), "ABCDEFGH");
}

TEST_F(ByteRingBufferTest, WriteFillsTheTailThenTheSpaceBeforeTheUnreadBytes) {
    ASSERT_EQ(ring.write(bytes("abcdefg")), 7);
    ASSERT_EQ(take(ring, 5), "abcde");  // "fg" unread at 5 and 6, index 7 free

    // Six bytes are free, in two pieces: "h" goes to index 7, "ijklm" to indexes 0 to 4, and "n"
    // is refused.
    EXPECT_EQ(ring.write(bytes("hijklmn")), 6);
    EXPECT_EQ(text(ring.buffer), "ijklmfgh");
    EXPECT_EQ(take(ring, 8), "fghijklm");
}

TEST_F(ByteRingBufferTest, RandomTrafficMatchesAQueue) {
    // Any mix of reads, writes and resizes delivers the stream in order and loses only what
    // did not fit.
    std::mt19937 rng(7);
    // Holds the bytes the ring should still have unread, oldest at the front. It must change in
    // the same way as the ring after every step, or the later comparisons mean nothing.
    std::deque<uint8_t> model;
    int32_t capacity = ring.getSize();
    uint8_t next = 0;
    for (int step = 0; step < 5000; ++step) {
        // Out of ten values, five write, four read and one resizes.
        const int action = static_cast<int>(rng() % 10);
        if (action < 5) {
            // Lengths run from 0 to 19, so empty chunks and chunks larger than the whole ring both
            // occur.
            Bytes chunk(rng() % 20);
            for (uint8_t& b : chunk) b = next++;
            const int32_t stored = ring.write(chunk);
            const int32_t expected = std::min<int32_t>(
                static_cast<int32_t>(chunk.size()), capacity - static_cast<int32_t>(model.size()));
            ASSERT_EQ(stored, expected) << "step " << step;
            model.insert(model.end(), chunk.begin(), chunk.begin() + stored);
            // Takes back the numbers of the refused bytes, so the next chunk continues the stored
            // stream without a gap. If 12 bytes are offered and 9 stored, next goes back by 3; the
            // cast keeps the wrap at 256.
            next = static_cast<uint8_t>(next - (chunk.size() - stored));
        } else if (action < 9) {
            Bytes out(rng() % 20);
            const int32_t got = ring.read(out);
            ASSERT_EQ(got, std::min<int32_t>(static_cast<int32_t>(out.size()),
                                             static_cast<int32_t>(model.size())));
            for (int32_t i = 0; i < got; ++i) {
                ASSERT_EQ(out[static_cast<size_t>(i)], model.front()) << "step " << step;
                model.pop_front();
            }
        } else {
            // The range is 1 to 24, because resize throws for 0.
            capacity = 1 + static_cast<int32_t>(rng() % 24);
            // A shrinking ring forgets its oldest bytes, which the model copies by popping from
            // the front until it fits.
            ring.resize(capacity);
            while (static_cast<int32_t>(model.size()) > capacity) model.pop_front();
        }
        ASSERT_EQ(ring.getUsed(), static_cast<int32_t>(model.size()));
        ASSERT_EQ(ring.getFree(), capacity - ring.getUsed());
    }
}

TEST_F(ByteRingBufferTest, ReadAndWriteUseTheGivenPosition) {
    // Position 2 and length 3 select "abc" from the source array.
    EXPECT_EQ(ring.write(bytes("xxabcxx"), 2, 3), 3);
    Bytes out = bytes("......");
    // Up to 4 bytes are asked for, but 3 are stored, so out[1] to out[3] change and the dots
    // around them stay.
    EXPECT_EQ(ring.read(out, 1, 4), 3);
    EXPECT_EQ(text(out), ".abc..");
}

// A transport without the encryption layer never writes its ring, so the ring must not cost
// its size until something is stored; a resize of the drained ring gives the storage back.
TEST_F(ByteRingBufferTest, StorageIsTakenAtTheFirstWriteAndGivenBackWhenEmpty) {
    rfb::ByteRingBuffer big(1 << 20, "ibb");
    EXPECT_EQ(big.buffer.capacity(), 0u);
    EXPECT_EQ(big.getFree(), 1 << 20);
    EXPECT_EQ(take(big, 4), "") << "reading an untouched ring";
    big.resize(2 << 20);
    EXPECT_EQ(big.buffer.capacity(), 0u) << "resizing an empty ring takes nothing";

    ASSERT_EQ(big.write(bytes("abc")), 3);
    // The first write allocates the whole current capacity, 2 MiB here, even for 3 bytes.
    EXPECT_EQ(big.buffer.size(), size_t{2} << 20);
    big.resize(1 << 20);
    EXPECT_EQ(big.buffer.size(), size_t{1} << 20) << "unread bytes keep their storage";
    EXPECT_EQ(take(big, 8), "abc");

    // The size is unchanged, yet the call matters: the ring is now drained, so resize releases the
    // storage. The capacity stays 1 MiB and the next write allocates again.
    big.resize(1 << 20);
    EXPECT_EQ(big.buffer.capacity(), 0u);
    EXPECT_EQ(big.getSize(), 1 << 20);
    ASSERT_EQ(big.write(bytes("defg")), 4);
    EXPECT_EQ(take(big, 8), "defg");
}

TEST_F(ByteRingBufferTest, RejectsInvalidSizes) {
    struct Case {
        const char* name;
        std::function<void()> call;
        const char* message;
    };
    // The array bounds are checked against these 4 bytes, not against the ring's 8: position 2
    // plus length 3 gives 5, one too many.
    Bytes four(4);
    const Case cases[] = {
        {"create 0", [] { rfb::ByteRingBuffer(0, "ibb"); }, "size must be bigger than 0"},
        {"create -1", [] { rfb::ByteRingBuffer(-1, "ibb"); }, "size must be bigger than 0"},
        {"resize 0", [] { rfb::ByteRingBuffer(8, "ibb").resize(0); },
         "newSize must be bigger than 0"},
        {"resize -5", [] { rfb::ByteRingBuffer(8, "ibb").resize(-5); },
         "newSize must be bigger than 0"},
        {"write len -1", [&] { rfb::ByteRingBuffer(8, "ibb").write(four, 0, -1); },
         "len must be bigger than -1"},
        {"read len -1", [&] { rfb::ByteRingBuffer(8, "ibb").read(four, 0, -1); },
         "len must be bigger than -1"},
        {"write past the array", [&] { rfb::ByteRingBuffer(8, "ibb").write(four, 2, 3); },
         "pos and len exceed the buffer"},
        {"read past the array", [&] { rfb::ByteRingBuffer(8, "ibb").read(four, 0, 5); },
         "pos and len exceed the buffer"},
        {"negative pos", [&] { rfb::ByteRingBuffer(8, "ibb").read(four, -1, 1); },
         "pos and len exceed the buffer"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(thrownMessage(c.call), c.message);
    }
    // Position 4 is just past the end of the array, which is allowed when the length is 0.
    EXPECT_EQ(ring.write(four, 4, 0), 0);
    EXPECT_EQ(ring.getUsed(), 0);
}

}  // namespace
