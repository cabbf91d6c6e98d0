/*
 * Checks the ZRLE decoder with plain tile bytes written by hand, compressed on a Deflater and
 * compared with the framebuffer as colour letters. Tile bytes start with a sub-encoding, go on
 * with colours made by cpx() and end with packed indices or run lengths where the sub-encoding has
 * them. The Deflater and the decoder each hold one half of a zlib stream, so both must live
 * through all rectangles of a stream and see them in the same order. A last test, outside the
 * model and feed grid, covers the largest length accepted.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <functional>
#include <string>
#include <tuple>

#include "core/viewer/ZrleDecoder.h"
#include "unit/viewer/DecoderFixture.h"

namespace {

using viewer_test::be32;
using viewer_test::Bytes;
using viewer_test::cat;
using viewer_test::DecoderFixture;
using viewer_test::Deflater;
using viewer_test::Feed;
using viewer_test::rows;

// A flat run of colour letters cut into rows of the given width.
std::string asRows(const std::string& flat, size_t width) {
    // asRows("RGBWY", 2) gives "RG|BW|Y"; the last row may be short, and width must be above zero
    // or the loop would not advance.
    std::string out;
    for (size_t i = 0; i < flat.size(); i += width) {
        out += (i == 0 ? "" : "|") + flat.substr(i, width);
    }
    return out;
}

// CPIXELs: one byte, or blue, green, red without the fourth byte of a 32-bit pixel.
Bytes cpx(const DecoderFixture& f, const std::string& letters) {
    Bytes out;
    for (char l : letters) {
        const Bytes p = f.px(l);
        // So "RG" takes 2 bytes in the 256-colour model and 6 in the 24-bit one.
        out.insert(out.end(), p.begin(), p.begin() + (p.size() == 1 ? 1 : 3));
    }
    return out;
}

// A ZRLE rectangle's data: length and the tiles compressed on the given stream.
Bytes zrle(Deflater& d, const Bytes& tiles) {
    // Compressing advances the stream in d, so rectangles must be decoded in the order in which
    // they were made.
    const Bytes z = d.chunk(tiles);
    return cat({be32(static_cast<uint32_t>(z.size())), z});
}

// Every case runs in the 24-bit and the 256-colour model and with every feed.
class ZrleDecoderTest : public viewer_test::ModelFeedTest {};

TEST_P(ZrleDecoderTest, ZrleDecodesEverySubencoding) {
    struct Case {
        const char* name;
        std::function<Bytes(const DecoderFixture&)> tile;  // one 5 x 2 tile
        std::string expected;
    };
    const Case cases[] = {
        {"raw",
         [](const DecoderFixture& f) {
             return cat({{0}, cpx(f, "RGBWYYWBGR")});
         },
         "RGBWY|YWBGR"},
        {"solid",
         [](const DecoderFixture& f) {
             return cat({{1}, cpx(f, "G")});
         },
         "GGGGG|GGGGG"},
        {"solid with the RLE bit",
         [](const DecoderFixture& f) {
             // 129 is the RLE bit 128 plus a palette of one: with a single colour no run lengths
             // follow, just as with 1.
             return cat({{129}, cpx(f, "B")});
         },
         "BBBBB|BBBBB"},
        {"packed, 1 bit",
         [](const DecoderFixture& f) {
             // Each row starts on a new byte, high bit first: 0x68 is 01101 and padding, which
             // reads R, G, G, R, G.
             return cat({{2}, cpx(f, "RG"), {0x68, 0x88}});
         },
         "RGGRG|GRRRG"},
        // 2 bits: two bytes a row, the second half used; its padding bits are ignored.
        {"packed, 2 bits",
         [](const DecoderFixture& f) {
             // 0x19 is 00 01 10 01, or RGBG, and the top bits 00 of 0x3F give the fifth pixel, R.
             return cat({{3}, cpx(f, "RGB"), {0x19, 0x3F, 0xA0, 0x7F}});
         },
         "RGBGR|BBRRG"},
        {"packed, 4 bits",
         [](const DecoderFixture& f) {
             // Five colours need 4-bit indices, so a row of five takes three bytes: 4, 3, 2, 1, 0
             // and a padding digit.
             return cat({{5}, cpx(f, "RGBWY"), {0x43, 0x21, 0x00, 0x00, 0x11, 0x40}});
         },
         "YWBGR|RRGGY"},
        {"packed, 8 bits",
         [](const DecoderFixture& f) {
             // With 17 colours index 16 no longer fits in 4 bits, so each pixel takes a byte; 16
             // is the last entry, W.
             return cat({{17},
                         cpx(f,
                             "RGBWY..........."
                             "W"),
                         {16, 0, 1, 2, 3, 4, 16, 16, 0, 0}});
         },
         "WRGBW|YWWRR"},
        {"plain RLE",
         [](const DecoderFixture& f) {
             // A run length byte holds the length less one: 2, 5 and 0 stand for 3, 6 and 1
             // pixels, ten in all, and the G run crosses the row end.
             return cat({{128}, cpx(f, "R"), {2}, cpx(f, "G"), {5}, cpx(f, "B"), {0}});
         },
         "RRRGG|GGGGB"},
        {"palette RLE",
         [](const DecoderFixture& f) {
             // The top bit of an index says that a run length follows: 0x80, 3 is four R, a bare 1
             // is one G, and 0x81, 2 is three G.
             return cat({{130}, cpx(f, "RG"), {0x80, 3, 1, 0x81, 2, 0, 1}});
         },
         "RRRRG|GGGRG"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DecoderFixture f(model(), feed(), 7, 4);
        viewer::ZrleDecoder decoder;
        Deflater d;
        ASSERT_EQ(f.decode(decoder, {1, 1, 5, 2, 16}, zrle(d, c.tile(f))), "");
        const std::string& e = c.expected;
        // The rectangle sits at (1, 1) inside a blank border, so drawing outside it shows;
        // substr(6, 5) steps over the bar between the rows.
        EXPECT_EQ(f.renderAll(), rows({".......", "." + e.substr(0, 5) + ".",
                                       "." + e.substr(6, 5) + ".", "......."}));
    }
}

TEST_P(ZrleDecoderTest, ZrleVisitsTilesOf64RowByRow) {
    DecoderFixture f(model(), feed(), 67, 67);
    viewer::ZrleDecoder decoder;
    Deflater d;
    // 65 x 65 at (1, 1): tiles 64 x 64, 1 x 64, 64 x 1, 1 x 1, in this order.
    const Bytes tiles =
        cat({{1}, cpx(f, "R"), {1}, cpx(f, "G"), {1}, cpx(f, "B"), {1}, cpx(f, "W")});
    // Four colours for four tiles: a wrong order or size would put a letter in the wrong place.
    ASSERT_EQ(f.decode(decoder, {1, 1, 65, 65, 16}, zrle(d, tiles)), "");

    std::string flat = std::string(67, '.');
    for (int i = 0; i < 64; ++i) flat += "." + std::string(64, 'R') + "G.";
    flat += "." + std::string(64, 'B') + "W.";
    flat += std::string(67, '.');
    EXPECT_EQ(f.renderAll(), asRows(flat, 67));
}

TEST_P(ZrleDecoderTest, ZrleRunLengthsContinueThrough255) {
    DecoderFixture f(model(), feed(), 64, 64);
    viewer::ZrleDecoder decoder;
    Deflater d;
    // Runs of 1 + 255 + 255 + 3 = 514, 1 + 255 + 0 = 256 and the 3326 pixels left.
    Bytes plain = cat({{128}, cpx(f, "R"), {255, 255, 3}, cpx(f, "G"), {255, 0}, cpx(f, "B")});
    // The last run is stored as 3326 - 1 = 3325 = 13 * 255 + 10; a byte of 255 means that another
    // follows, which is why 256 pixels need a closing 0.
    for (int i = 0; i < 13; ++i) plain.push_back(255);
    plain.push_back(10);
    ASSERT_EQ(f.decode(decoder, {0, 0, 64, 64, 16}, zrle(d, plain)), "");
    EXPECT_EQ(f.renderAll(),
              asRows(std::string(514, 'R') + std::string(256, 'G') + std::string(3326, 'B'), 64));

    // The same runs in palette RLE, on the same stream.
    Bytes palette = cat({{131}, cpx(f, "WYG"), {0x81, 255, 255, 3, 0x82, 255, 0, 0x80}});
    // 0x80 picks colour 0, W, for the same 3326 pixels.
    for (int i = 0; i < 13; ++i) palette.push_back(255);
    palette.push_back(10);
    ASSERT_EQ(f.decode(decoder, {0, 0, 64, 64, 16}, zrle(d, palette)), "");
    EXPECT_EQ(f.renderAll(),
              asRows(std::string(514, 'Y') + std::string(256, 'G') + std::string(3326, 'W'), 64));
}

TEST_P(ZrleDecoderTest, ZrleStreamContinuesAcrossRectangles) {
    DecoderFixture f(model(), feed(), 10, 2);
    viewer::ZrleDecoder decoder;
    Deflater d;
    const Bytes tile = cat({{0}, cpx(f, "RGBWYYWBGR")});
    const Bytes first = zrle(d, tile);
    const Bytes second = zrle(d, tile);
    ASSERT_LT(second.size(), first.size()) << "the second rectangle must refer to the first";
    ASSERT_EQ(f.feed(cat({first, second}),
                     [&](rfb::ByteSource& in) {
                         decoder.decode({0, 0, 5, 2, 16}, in, f.fb);
                         decoder.decode({5, 0, 5, 2, 16}, in, f.fb);
                     }),
              "");
    EXPECT_EQ(f.renderAll(), rows({"RGBWYRGBWY", "YWBGRYWBGR"}));
}

TEST_P(ZrleDecoderTest, ZrleRejectsBadDataWithoutDrawing) {
    struct Case {
        const char* name;
        std::function<Bytes(const DecoderFixture&, Deflater&)> data;  // for a 5 x 2 rectangle
        std::string error;
    };
    const Case cases[] = {
        {"length over the largest rectangle payload",
         [](const DecoderFixture&, Deflater&) {
             return be32(viewer::ZrleDecoder::kMaxCompressedSize + 1);
         },
         "ZRLE decoder: illegal compressed data size"},
        {"corrupt zlib data",
         [](const DecoderFixture&, Deflater&) {
             return cat({be32(3), {0x78, 0x9C, 0xFF}});
         },
         "ZRLE decoder: data error"},
        {"packed index beyond the palette",
         [](const DecoderFixture& f, Deflater& d) {
             // 0x1C is 00 01 11 00: the third index is 3, while three colours allow 0 to 2.
             return zrle(d, cat({{3}, cpx(f, "RGB"), {0x1C, 0x00, 0x00, 0x00}}));
         },
         "ZRLE decoder: palette index beyond the palette"},
        {"palette RLE index beyond the palette",
         [](const DecoderFixture& f, Deflater& d) {
             return zrle(d, cat({{130}, cpx(f, "RG"), {2}}));
         },
         "ZRLE decoder: palette index beyond the palette"},
        {"plain run past the tile",
         [](const DecoderFixture& f, Deflater& d) {
             // 10 means 11 pixels, one more than the 5 x 2 tile has.
             return zrle(d, cat({{128}, cpx(f, "R"), {10}}));
         },
         "ZRLE decoder: assertion failed (len <= end-ptr)"},
        {"palette run past the tile",
         [](const DecoderFixture& f, Deflater& d) {
             return zrle(d, cat({{130}, cpx(f, "RG"), {0x80, 10}}));
         },
         "ZRLE decoder: assertion failed (len <= end-ptr)"},
        {"endless run",
         [](const DecoderFixture& f, Deflater& d) {
             return zrle(d, cat({{128}, cpx(f, "R"), Bytes(100, 255)}));
         },
         "ZRLE decoder: assertion failed (len <= end-ptr)"},
        {"data ends inside the tile",
         [](const DecoderFixture& f, Deflater& d) {
             return zrle(d, cat({{0}, cpx(f, "RGB")}));
         },
         "ZRLE decoder: unexpected end of data"},
        // At most 1 + 127 * 3 bytes of sub-encoding and palette and 4 bytes a pixel.
        {"more inflated data than the rectangle can hold",
         [](const DecoderFixture&, Deflater& d) { return zrle(d, Bytes(1000, 0)); },
         "ZRLE decoder: Inflated data exceeds 422 bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DecoderFixture f(model(), feed(), 7, 4);
        viewer::ZrleDecoder decoder;
        Deflater d;
        EXPECT_EQ(f.decode(decoder, {1, 1, 5, 2, 16}, c.data(f, d)), c.error);
        EXPECT_EQ(f.renderAll(), rows({".......", ".......", ".......", "......."}));
    }
}

INSTANTIATE_TEST_SUITE_P(Models, ZrleDecoderTest, viewer_test::allModelsAndFeeds(),
                         viewer_test::modelFeedName);

// The largest accepted length is exactly 64 MiB: a solid tile padded with empty stored blocks
// (00 00 00 FF FF, what a sync flush without input produces) up to that size.
TEST(ZrleDecoderLimitTest, ZrleAcceptsExactly64MiB) {
    DecoderFixture f(C24bit, Feed::Whole, 2, 1);
    viewer::ZrleDecoder decoder;
    constexpr size_t kLimit = 0x4000000;
    Bytes z;
    // Trailing tile bytes are ignored; vary them until the padding fits exactly.
    for (size_t extra = 0; z.empty() || (kLimit - z.size()) % 5 != 0; ++extra) {
        // A new Deflater each time, so z is a whole stream with its header; the loop ends when the
        // rest up to the limit divides by 5, the size of one empty block.
        Deflater d;
        z = d.chunk(cat({{1}, cpx(f, "G"), Bytes(extra, 0)}));
    }
    z.reserve(kLimit);
    while (z.size() < kLimit) z.insert(z.end(), {0x00, 0x00, 0x00, 0xFF, 0xFF});
    const Bytes data = cat({be32(static_cast<uint32_t>(z.size())), z});
    // The padding inflates to nothing, so only the length limit is put to the test.
    ASSERT_EQ(f.decode(decoder, {1, 0, 1, 1, 16}, data), "");
    EXPECT_EQ(f.renderAll(), ".G");
}

}  // namespace
