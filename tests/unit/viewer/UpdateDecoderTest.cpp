#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>

#include "core/viewer/UpdateDecoder.h"
#include "unit/viewer/DecoderFixture.h"

namespace {

using viewer_test::be32;
using viewer_test::Bytes;
using viewer_test::cat;
using viewer_test::DecoderFixture;
using viewer_test::Deflater;
using viewer_test::Feed;

TEST(UpdateDecoderTest, FindsADecoderForEachRectangleEncodingOnly) {
    viewer::UpdateDecoder decoders;
    for (int32_t enc : {0, 1, 2, 4, 5, 6, 7, 16, -240, -239}) {
        EXPECT_NE(decoders.find(enc), nullptr) << enc;
    }
    for (int32_t enc : {3, 8, 15, 17, -224, -223, -232, -32767}) {
        EXPECT_EQ(decoders.find(enc), nullptr) << enc;
    }
    EXPECT_NE(decoders.find(2), decoders.find(4));  // RRE and CoRRE keep their own state
    EXPECT_EQ(decoders.find(-240), decoders.find(-239));
}

// A rectangle of each encoding with zlib streams that last the connection.
struct StreamCase {
    int32_t encoding;
    std::function<Bytes(const Bytes& compressed)> frame;  // the rectangle's data
    Bytes plain;                                          // a red 2 x 1 rectangle
};

std::vector<StreamCase> streamCases() {
    const Bytes red = {0, 0, 0xFF, 0};  // a 32-bit pixel: blue, green, red, unused
    const auto lengthFirst = [](const Bytes& z) { return cat({be32(uint32_t(z.size())), z}); };
    return {
        {6, lengthFirst, cat({red, red})},
        {16, lengthFirst, cat({{1}, {0, 0, 0xFF}})},
        {7, [](const Bytes& z) { return cat({{0x00}, {uint8_t(z.size())}, z}); },
         cat({{0xFF, 0, 0, 0xFF, 0, 0}, Bytes(6, 0)})},
    };
}

// Decoders given another's streams() carry on its zlib streams: the next rectangle on the same
// server stream (which refers back into the data before it) decodes there as in the decoders
// that saw the start, and not in new ones.
TEST(UpdateDecoderTest, ResumedStreamsCarryOnWhereTheOthersStood) {
    for (const StreamCase& c : streamCases()) {
        SCOPED_TRACE(c.encoding);
        const viewer::RectHeader rect{0, 0, c.encoding == 7 ? 4 : 2, 1, c.encoding};
        viewer::UpdateDecoder seen;
        EXPECT_EQ(seen.streams(), std::vector<rfb::ZlibHistory>(6));
        DecoderFixture f(C24bit, Feed::Whole, 4, 1);
        Deflater server;
        ASSERT_EQ(f.decode(*seen.find(c.encoding), rect, c.frame(server.chunk(c.plain))), "");
        const std::vector<rfb::ZlibHistory> streams = seen.streams();
        EXPECT_EQ(std::count_if(streams.begin(), streams.end(),
                                [](const rfb::ZlibHistory& h) { return h.has_value(); }),
                  1);
        const Bytes next = c.frame(server.chunk(c.plain));

        viewer::UpdateDecoder resumed;
        resumed.resumeStreams(streams);
        DecoderFixture g(C24bit, Feed::Pieces, 4, 1);
        EXPECT_EQ(g.decode(*resumed.find(c.encoding), rect, next), "");
        EXPECT_EQ(g.render(0, 0, 2, 1), "RR");
        viewer::UpdateDecoder fresh;
        EXPECT_NE(g.decode(*fresh.find(c.encoding), rect, next), "");
    }
    viewer::UpdateDecoder decoders;
    EXPECT_EQ(testing_support::thrownMessage(
                  [&] { decoders.resumeStreams(std::vector<rfb::ZlibHistory>(5)); }),
              "Damaged decoder state");
}

// A new connection starts new zlib streams: after reset, data compressed on a fresh stream
// decodes (its zlib header is expected again); without reset the same bytes are refused.
TEST(UpdateDecoderTest, ResetStartsEveryZlibStreamAnew) {
    for (const StreamCase& c : streamCases()) {
        SCOPED_TRACE(c.encoding);
        viewer::UpdateDecoder decoders;
        viewer::Decoder& decoder = *decoders.find(c.encoding);
        // Tight needs 12 bytes before it compresses: a 4 x 1 rectangle of three-byte pixels.
        const viewer::RectHeader rect{0, 0, c.encoding == 7 ? 4 : 2, 1, c.encoding};
        DecoderFixture f(C24bit, Feed::Whole, 4, 1);
        Deflater first;
        ASSERT_EQ(f.decode(decoder, rect, c.frame(first.chunk(c.plain))), "");
        Deflater second;
        const Bytes fresh = c.frame(second.chunk(c.plain));
        EXPECT_NE(f.decode(decoder, rect, fresh), "");
        decoders.reset();
        EXPECT_EQ(f.decode(decoder, rect, fresh), "");
        EXPECT_EQ(f.render(0, 0, 2, 1), "RR");
    }
}

}  // namespace
