/*
 * Checks the stream wrappers against zlib itself in both directions: data packed by zlib's deflate
 * goes through ZlibInStream and inflateChunk, and what ZlibOutStream and deflateChunk produce is
 * read back by zlib's inflate. The helpers at the top build repeatable input and hold the zlib
 * loops, which leaves the tests to state sizes, results and error texts. A stream or record object
 * keeps its zlib state between calls, so tests about carried state reuse one object while the
 * others start with a new one.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/rfb/ZlibInStream.h"
#include "core/rfb/ZlibOutStream.h"
#include "support/TestSupport.h"

namespace {

using Bytes = std::vector<uint8_t>;
using testing_support::thrownMessage;

// Passed as the output limit by tests that are not about the limit; no output can exceed it.
constexpr size_t kNoCap = SIZE_MAX;

Bytes bytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

// Compressible but not trivial text, well over the 32 KiB step so that input and output both
// cross step boundaries.
Bytes sample(size_t size = 100'000) {
    static const char* const kWords[] = {"tile ", "palette ", "run ", "raw ", "pixel\n", "zrle "};
    Bytes out;
    uint32_t state = 12345;
    while (out.size() < size) {
        // A fixed seed and unsigned arithmetic that wraps modulo 2^32 give the same bytes on each
        // run. A shorter sample is therefore a prefix of a longer one: sample(2000) equals the
        // first 2000 bytes of sample(3000).
        state = state * 1103515245 + 12345;
        const std::string word = kWords[(state >> 16) % 6];
        out.insert(out.end(), word.begin(), word.end());
        // The extra byte from the top bits breaks up the repeated words, which keeps the data from
        // compressing to almost nothing.
        out.push_back(static_cast<uint8_t>(state >> 24));
    }
    // The loop can end up to 8 bytes too long: at size - 1 it may still add an 8-letter word and
    // the extra byte.
    out.resize(size);
    return out;
}

// zlib's own deflate: each part ends with `flush` (Z_SYNC_FLUSH or Z_FINISH). windowBits 31
// writes a gzip header. A preset dictionary is set when one is given.
Bytes zlibDeflate(const std::vector<Bytes>& parts, int flush, int windowBits = 15,
                  const std::string& dictionary = "") {
    // Zeroed fields make zlib use its default allocator.
    z_stream zs{};
    EXPECT_EQ(deflateInit2(&zs, 6, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY), Z_OK);
    // For a zlib-format stream, zlib accepts a dictionary only between init and the first deflate
    // call.
    if (!dictionary.empty()) {
        deflateSetDictionary(&zs, reinterpret_cast<const Bytef*>(dictionary.data()),
                             static_cast<uInt>(dictionary.size()));
    }
    Bytes out;
    for (const Bytes& part : parts) {
        zs.next_in = const_cast<Bytef*>(part.data());
        zs.avail_in = static_cast<uInt>(part.size());
        int ret;
        // A full chunk may mean that more output is waiting, so deflate is called again with the
        // same flush until it leaves room. With Z_FINISH the loop also waits for Z_STREAM_END,
        // after which the stream takes no more input, so a finishing caller must pass a single
        // part.
        do {
            uint8_t chunk[4096];
            zs.next_out = chunk;
            zs.avail_out = sizeof chunk;
            ret = deflate(&zs, flush);
            out.insert(out.end(), chunk, chunk + sizeof chunk - zs.avail_out);
        } while (ret >= 0 && (zs.avail_out == 0 || (flush == Z_FINISH && ret != Z_STREAM_END)));
        EXPECT_GE(ret, 0);
    }
    deflateEnd(&zs);
    return out;
}

// A complete stream of data.
Bytes zlibCompress(const Bytes& data, int windowBits = 15) {
    return zlibDeflate(std::vector<Bytes>{data}, Z_FINISH, windowBits);
}

// zlib's own inflate of everything, with `flush`; returns the output and zlib's last result.
std::pair<Bytes, int> zlibInflate(const Bytes& data, int flush) {
    z_stream zs{};
    EXPECT_EQ(inflateInit(&zs), Z_OK);
    zs.next_in = const_cast<Bytef*>(data.data());
    zs.avail_in = static_cast<uInt>(data.size());
    Bytes out;
    int ret;
    // Stops at the stream end or on a real error, or when the input is used up and the last chunk
    // was not filled. A stream that is still open thus ends with Z_OK under Z_SYNC_FLUSH but with
    // Z_BUF_ERROR under Z_FINISH, a difference the tests rely on.
    do {
        uint8_t chunk[4096];
        zs.next_out = chunk;
        zs.avail_out = sizeof chunk;
        ret = inflate(&zs, flush);
        out.insert(out.end(), chunk, chunk + sizeof chunk - zs.avail_out);
        // With Z_FINISH, zlib answers Z_BUF_ERROR to every call that fills the output.
    } while ((ret == Z_OK || ret == Z_BUF_ERROR) && (zs.avail_in > 0 || zs.avail_out == 0));
    inflateEnd(&zs);
    return {out, ret};
}

// --- rfb::ZlibInStream -------------------------------------------------------------------------

struct Format {
    // Becomes part of the test name, so it must not hold blanks or dashes.
    const char* name;
    // 0 takes the window size from the zlib header. 47 is 32 + 15: zlib detects a zlib or gzip
    // header by itself and allows a window of up to 15 bits.
    int streamWindowBits;    // given to rfb::ZlibInStream
    int producerWindowBits;  // given to zlib's deflate: 15 zlib, 31 gzip
};

class ZlibInStreamFormatTest : public ::testing::TestWithParam<Format> {};

TEST_P(ZlibInStreamFormatTest, InflatesInOnePieceAndByteByByte) {
    const Bytes data = sample();
    const Bytes compressed = zlibCompress(data, GetParam().producerWindowBits);

    rfb::ZlibInStream whole(GetParam().streamWindowBits);
    Bytes out;
    // The cap equals the exact output size, so this also shows that the limit is inclusive.
    whole.decompressStream(compressed, out, true, data.size());
    EXPECT_EQ(out, data);

    // One byte per call on one stream: the state carries across calls, none of them ends it.
    rfb::ZlibInStream pieces(GetParam().streamWindowBits);
    Bytes joined;
    for (uint8_t byte : compressed) {
        // Output is appended, so joined grows to the whole text even though a single byte of input
        // may yield nothing.
        pieces.decompressStream(std::span<const uint8_t>(&byte, 1), joined, false, kNoCap);
    }
    EXPECT_EQ(joined, data);

    rfb::ZlibInStream direct(GetParam().streamWindowBits);
    Bytes buffer(data.size());
    // The buffer has no spare byte, and the return value is the number of bytes written to it.
    EXPECT_EQ(direct.decompressInto(compressed, buffer, true), data.size());
    EXPECT_EQ(buffer, data);
}

INSTANTIATE_TEST_SUITE_P(Formats, ZlibInStreamFormatTest,
                         ::testing::Values(Format{"zlib", 0, 15}, Format{"zlibAuto", 47, 15},
                                           Format{"gzipAuto", 47, 31}),
                         [](const auto& row) { return std::string(row.param.name); });

TEST(ZlibStreamTest, LongLivedStreamSpansMessages) {
    // Two rectangles' worth in one stream, each ending with a sync flush, as a server sends
    // them. The second refers back to the first through the shared window.
    const Bytes first = sample(40'000);
    const Bytes second = first;
    const Bytes compressed = zlibDeflate({first, second}, Z_SYNC_FLUSH);
    // deflate is deterministic, so packing the first message alone gives its length inside the
    // joint stream. The assertion below proves that split point before the test relies on it.
    const Bytes firstPart = zlibDeflate({first}, Z_SYNC_FLUSH);
    ASSERT_EQ(Bytes(compressed.begin(), compressed.begin() + firstPart.size()), firstPart);

    rfb::ZlibInStream stream(47);
    Bytes out;
    stream.decompressStream({}, out, false, kNoCap);  // nothing in: nothing out, no error
    EXPECT_TRUE(out.empty());
    // The sync flush makes the whole first message available before a byte of the second arrives.
    stream.decompressStream(std::span(compressed).first(firstPart.size()), out, false, kNoCap);
    EXPECT_EQ(out, first);
    out.clear();
    stream.decompressStream(std::span(compressed).subspan(firstPart.size()), out, false, kNoCap);
    EXPECT_EQ(out, second);
}

TEST(ZlibStreamTest, OutputCapCountsOnlyThisCall) {
    const Bytes data = sample();
    const Bytes compressed = zlibCompress(data);

    rfb::ZlibInStream exact(0);
    // The four bytes already in the output must not count: with a cap of 100,000 the vector ends
    // at 100,004 bytes and nothing is thrown.
    Bytes out = bytes("head");
    exact.decompressStream(compressed, out, true, data.size());
    EXPECT_EQ(Bytes(out.begin() + 4, out.end()), data);

    rfb::ZlibInStream over(0);
    Bytes tooSmall;
    EXPECT_EQ(thrownMessage([&] { over.decompressStream(compressed, tooSmall, true, 99'999); }),
              "Inflated data exceeds 99999 bytes");
    // Output may remain in the vector after the throw, but it must not go more than one byte past
    // the cap.
    EXPECT_LE(tooSmall.size(), 100'000u);

    rfb::ZlibInStream overBuffer(0);
    // decompressInto takes no cap: the buffer's size is the limit, here one byte short of the
    // data.
    Bytes buffer(data.size() - 1);
    EXPECT_EQ(thrownMessage([&] { overBuffer.decompressInto(compressed, buffer, false); }),
              "Inflated data exceeds 99999 bytes");
}

TEST(ZlibStreamTest, RejectsBadStreams) {
    const Bytes data = sample(5000);
    const Bytes good = zlibCompress(data);
    Bytes badChecksum = good;
    // The last four bytes are the Adler-32 of the data, so this flips a checksum bit and leaves
    // the packed data intact.
    badChecksum.back() ^= 0x01;
    Bytes trailing = good;
    trailing.push_back(0x00);
    // Cuts the four checksum bytes and the six bytes of packed data before them.
    const Bytes truncated(good.begin(), good.end() - 10);
    const Bytes withDictionary = zlibDeflate({data}, Z_FINISH, 15, "palette tile");

    struct Case {
        const char* name;
        int windowBits;
        Bytes input;
        bool checkFinish;
        const char* message;
    };
    const Case cases[] = {
        {"not a zlib header", 0, bytes("plain text, not zlib"), false, "data error"},
        {"Adler-32 mismatch", 0, badChecksum, false, "data error"},
        {"gzip data for a zlib stream", 0, zlibCompress(data, 31), false, "data error"},
        {"truncated, end required", 0, truncated, true, "Truncated zlib stream"},
        {"empty, end required", 0, {}, true, "Truncated zlib stream"},
        {"bytes after the end", 0, trailing, false, "Data after the end of the zlib stream"},
        {"preset dictionary", 0, withDictionary, false, "need dictionary"},
    };
    // A new stream for each case keeps an earlier failure from causing the message. The plain text
    // fails at its first two bytes: "pl" is 0x706C, which leaves 12 when divided by 31, and a zlib
    // header must leave 0.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        rfb::ZlibInStream stream(c.windowBits);
        Bytes out;
        EXPECT_EQ(
            thrownMessage([&] { stream.decompressStream(c.input, out, c.checkFinish, kNoCap); }),
            c.message);
    }
    // Here the constructor itself throws, because 3 is below zlib's smallest window of 8 bits.
    EXPECT_EQ(thrownMessage([] { rfb::ZlibInStream(3); }), "stream error");
}

// --- rfb::ZlibOutStream --------------------------------------------------------------------------

TEST(ZlibStreamTest, UnfinishedMessageEndsOnASyncFlushWithoutTrailer) {
    // One input is far below the 32 KiB step and one is well above it.
    for (const Bytes& data : {bytes("abc"), sample()}) {
        SCOPED_TRACE(data.size());
        rfb::ZlibOutStream stream(0);
        Bytes out;
        stream.compressStream(data, out, false);
        // Two header bytes and four marker bytes must exist before the lines below index them.
        ASSERT_GE(out.size(), 6u);
        EXPECT_EQ(out[0], 0x78);
        EXPECT_EQ(out[1], 0x9C);  // default level
        // A sync flush ends with an empty stored block: length 0x0000 and its complement 0xFFFF. A
        // finished stream would end with its Adler-32 instead.
        EXPECT_EQ(Bytes(out.end() - 4, out.end()), Bytes({0x00, 0x00, 0xFF, 0xFF}));

        // A peer gets everything at once, and its stream is still open (no final block).
        const auto [synced, syncResult] = zlibInflate(out, Z_SYNC_FLUSH);
        EXPECT_EQ(synced, data);
        EXPECT_EQ(syncResult, Z_OK);
        EXPECT_EQ(zlibInflate(out, Z_FINISH).second, Z_BUF_ERROR);

        rfb::ZlibInStream peer(0);
        Bytes back;
        peer.decompressStream(out, back, false, kNoCap);
        EXPECT_EQ(back, data);
    }
}

TEST(ZlibStreamTest, FinishedMessageIsACompleteStream) {
    struct Case {
        int windowBits;
        uint8_t levelByte;  // second header byte: default level, or level 1
        Bytes data;
    };
    // A constructor argument of 0 gives the default level and 15 gives level 1. Empty data must
    // still produce a complete stream that inflates to nothing.
    const Case cases[] = {{0, 0x9C, sample()}, {15, 0x01, sample()}, {0, 0x9C, {}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.windowBits << " bits, " << c.data.size());
        rfb::ZlibOutStream stream(c.windowBits);
        Bytes out;
        stream.compressStream(c.data, out, true);
        ASSERT_GE(out.size(), 2u);
        EXPECT_EQ(out[1], c.levelByte);
        const auto [back, result] = zlibInflate(out, Z_FINISH);
        EXPECT_EQ(result, Z_STREAM_END);
        EXPECT_EQ(back, c.data);
        // Finishing is final: a later call throws even when it brings no data, as in the third
        // case.
        EXPECT_EQ(thrownMessage([&] { stream.compressStream(c.data, out, true); }),
                  "zlib stream already finished");
    }
}

// --- inflateChunk / deflateChunk -----------------------------------------------------------

TEST(ZlibStreamTest, InflateChunkKeepsTheRecordOpenAcrossRectangles) {
    // The second text repeats the start of the first, so its packed form can point back into
    // earlier output. It also carries no header of its own, so a record that lost its state
    // between the calls could not read it.
    const Bytes first = sample(3000);
    const Bytes second = sample(2000);
    const Bytes firstPart = zlibDeflate({first}, Z_SYNC_FLUSH);
    const Bytes both = zlibDeflate({first, second}, Z_SYNC_FLUSH);
    const Bytes secondPart(both.begin() + firstPart.size(), both.end());

    rfb::InflateRecord record;
    for (const auto& [input, expected] : {std::pair{firstPart, first}, {secondPart, second}}) {
        Bytes output(expected.size());
        // Holds the room in the output before the call and the number of bytes written after it.
        uint32_t length = static_cast<uint32_t>(output.size());
        EXPECT_EQ(inflateChunk(record, input.data(), static_cast<uint32_t>(input.size()),
                               output.data(), length, Z_SYNC_FLUSH),
                  Z_OK);
        EXPECT_EQ(length, expected.size());
        EXPECT_EQ(output, expected);
    }
}

TEST(ZlibStreamTest, EndedInflateRecordFailsUntilReset) {
    const Bytes data = sample(3000);
    const Bytes good = zlibCompress(data);
    const Bytes garbage = bytes("not zlib at all");
    Bytes output(data.size());
    auto call = [&](rfb::InflateRecord& record, const Bytes& input, int flush) {
        uint32_t length = static_cast<uint32_t>(output.size());
        const int ret = inflateChunk(record, input.data(), static_cast<uint32_t>(input.size()),
                                     output.data(), length, flush);
        return std::pair{ret, length};
    };

    rfb::InflateRecord failed;
    EXPECT_EQ(call(failed, garbage, Z_SYNC_FLUSH).first, Z_DATA_ERROR);
    // After an error even good input is refused, and the length comes back as 0.
    EXPECT_EQ(call(failed, good, Z_SYNC_FLUSH), std::pair(Z_STREAM_ERROR, 0u));

    rfb::InflateRecord finished;
    EXPECT_EQ(call(finished, good, Z_FINISH), std::pair(Z_STREAM_END, 3000u));
    EXPECT_EQ(output, data);
    EXPECT_EQ(call(finished, good, Z_FINISH), std::pair(Z_STREAM_ERROR, 0u));

    for (rfb::InflateRecord* record : {&failed, &finished}) {
        record->reset();
        // Wipes the earlier result, so the comparison below cannot pass on leftover bytes.
        std::fill(output.begin(), output.end(), 0);
        EXPECT_EQ(call(*record, good, Z_FINISH), std::pair(Z_STREAM_END, 3000u));
        EXPECT_EQ(output, data);
    }
}

TEST(ZlibStreamTest, DeflateChunkWritesOneCompleteStreamPerClearedRecord) {
    // The file-transfer pattern: a record cleared before each chunk, finishing flush.
    const Bytes chunks[] = {sample(8192), bytes("last chunk")};
    rfb::DeflateRecord record;
    for (const Bytes& chunk : chunks) {
        SCOPED_TRACE(chunk.size());
        record.reset();
        // Leaves 1 KiB more than the largest chunk, because data that does not compress grows
        // slightly.
        Bytes output(9216);
        uint32_t length = static_cast<uint32_t>(output.size());
        EXPECT_EQ(deflateChunk(record, chunk.data(), static_cast<uint32_t>(chunk.size()),
                               output.data(), length, Z_FINISH, 0),
                  Z_STREAM_END);
        // Cuts the unused tail, so that the checks see the stream alone.
        output.resize(length);
        EXPECT_EQ(output[1], 0x9C);
        EXPECT_EQ(zlibInflate(output, Z_FINISH), std::pair(chunk, Z_STREAM_END));

        // Without a reset the finished record refuses another chunk and reports no output.
        length = 9216;
        output.resize(length);
        EXPECT_EQ(deflateChunk(record, chunk.data(), static_cast<uint32_t>(chunk.size()),
                               output.data(), length, Z_FINISH, 0),
                  Z_STREAM_ERROR);
        EXPECT_EQ(length, 0u);
    }

    rfb::DeflateRecord levelOne;
    Bytes output(64);
    uint32_t length = 64;
    // The 10 is the length of "last chunk". With 15 as the last argument the header shows level 1,
    // where 0 gave the default level above.
    EXPECT_EQ(deflateChunk(levelOne, chunks[1].data(), 10, output.data(), length, Z_FINISH, 15),
              Z_STREAM_END);
    EXPECT_EQ(output[1], 0x01);
}

}  // namespace
