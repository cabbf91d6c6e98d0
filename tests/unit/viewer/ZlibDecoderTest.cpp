/*
 * Checks that the Zlib decoder draws raw pixels out of compressed rectangles and reports broken
 * ones without touching the picture. A Deflater plays the server and keeps one compression stream,
 * the decoder keeps the matching inflate state between calls, and the fixture supplies pixels in
 * the model's format and renders the framebuffer as text.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <functional>
#include <string>

#include "core/viewer/ZlibDecoder.h"
#include "unit/viewer/DecoderFixture.h"

namespace {

using viewer_test::be32;
using viewer_test::Bytes;
using viewer_test::cat;
using viewer_test::DecoderFixture;
using viewer_test::Deflater;
using viewer_test::rows;

// Every case runs in the 24-bit and the 256-colour model and with every feed.
class ZlibDecoderTest : public viewer_test::ModelFeedTest {};

TEST_P(ZlibDecoderTest, ZlibDrawsRawPixelsFromOneStream) {
    DecoderFixture f(model(), feed(), 8, 3);
    viewer::ZlibDecoder zlib;
    Deflater d;
    const Bytes raw = f.pxs("RGBWYB");
    const Bytes first = d.chunk(raw);
    const Bytes second = d.chunk(raw);
    // A shorter second chunk shows that it points back into the first, so the test would fail with
    // an inflater restarted for each rectangle.
    ASSERT_LT(second.size(), first.size()) << "the second rectangle must refer to the first";
    ASSERT_EQ(f.feed(cat({be32(static_cast<uint32_t>(first.size())), first,
                          be32(static_cast<uint32_t>(second.size())), second}),
                     [&](rfb::ByteSource& in) {
                         // The rectangle is x, y, width, height and encoding number; both calls
                         // read on from the same source, each taking its length and its data.
                         zlib.decode({0, 0, 3, 2, 6}, in, f.fb);
                         zlib.decode({4, 1, 3, 2, 6}, in, f.fb);
                     }),
              "");
    EXPECT_EQ(f.renderAll(), rows({"RGB.....", "WYB.RGB.", "....WYB."}));
}

TEST_P(ZlibDecoderTest, ZlibRejectsBadData) {
    struct Case {
        const char* name;
        std::function<Bytes(const DecoderFixture&, Deflater&)> data;  // for a 3 x 2 rectangle
        std::string error;
    };
    const Case cases[] = {
        {"corrupt zlib data",
         [](const DecoderFixture&, Deflater&) {
             // The first two bytes are a valid zlib header; 0xFF then starts a block of the
             // reserved type 3, which inflate refuses.
             return cat({be32(3), {0x78, 0x9C, 0xFF}});
         },
         "Zlib decoder: data error"},
        {"too few pixels",
         [](const DecoderFixture& f, Deflater& d) {
             const Bytes z = d.chunk(f.pxs("RGBWY"));
             return cat({be32(static_cast<uint32_t>(z.size())), z});
         },
         "Zlib decoder: wrong inflated data size"},
        {"too many pixels",
         [](const DecoderFixture& f, Deflater& d) {
             const Bytes z = d.chunk(f.pxs("RGBWYBR"));
             return cat({be32(static_cast<uint32_t>(z.size())), z});
         },
         "Zlib decoder: wrong inflated data size"},
        {"length over the largest rectangle payload",
         [](const DecoderFixture&, Deflater&) {
             // Only the length is sent, so the refusal has to come before any payload is read.
             return be32(viewer::ZlibDecoder::kMaxCompressedSize + 1);
         },
         "Zlib decoder: illegal compressed data size"},
        // A finished stream is not an error, but there is nothing to draw from it.
        {"finished stream",
         [](const DecoderFixture& f, Deflater& d) {
             const Bytes z = d.chunk(f.pxs("RGBWYB"), Z_FINISH);
             return cat({be32(static_cast<uint32_t>(z.size())), z});
         },
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Fresh objects for each case: a broken stream would spoil the next one.
        DecoderFixture f(model(), feed(), 4, 3);
        viewer::ZlibDecoder zlib;
        Deflater d;
        EXPECT_EQ(f.decode(zlib, {1, 1, 3, 2, 6}, c.data(f, d)), c.error);
        EXPECT_EQ(f.renderAll(), rows({"....", "....", "...."}));
    }
}

INSTANTIATE_TEST_SUITE_P(Models, ZlibDecoderTest, viewer_test::allModelsAndFeeds(),
                         viewer_test::modelFeedName);

}  // namespace
