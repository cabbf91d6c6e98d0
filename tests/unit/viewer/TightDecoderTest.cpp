/*
 * Feeds hand-built Tight rectangles to viewer::TightDecoder and compares both the error text and
 * the resulting pixels with what is expected. Small helpers write the wire form: a control byte,
 * an optional filter with its palette, then pixel data that a Deflater compresses once it reaches
 * 12 bytes. A DecoderFixture owns the framebuffer, passes the bytes on in the way the Feed
 * parameter says and renders pixels as letters, with rows joined by "|". A decoder and its
 * Deflaters hold zlib state from one rectangle to the next, so table cases build new ones, while
 * the stream test keeps one decoder and depends on the order of its steps.
 */
#include <gtest/gtest.h>
#include <turbojpeg.h>
#include <zlib.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <tuple>

#include "core/viewer/TightDecoder.h"
#include "unit/viewer/DecoderFixture.h"

namespace {

using viewer_test::Bytes;
using viewer_test::cat;
using viewer_test::DecoderFixture;
using viewer_test::Deflater;
using viewer_test::Feed;
using viewer_test::rows;

// Compact length: 7 + 7 + 8 bits, low bits first.
Bytes compact(size_t n) {
    // The top bit of a byte says that another follows. For 300, the low seven bits 0x2C become
    // 0xAC and 300 >> 7 gives 0x02, so the result is AC 02.
    if (n < 0x80) return {uint8_t(n)};
    if (n < 0x4000) return {uint8_t(n | 0x80), uint8_t(n >> 7)};
    // The third byte has no continuation bit and carries eight bits, so the form ends at 22 bits;
    // a larger n would lose its high bits in the cast.
    return {uint8_t(n | 0x80), uint8_t((n >> 7) | 0x80), uint8_t(n >> 14)};
}

// Data of a basic-compression rectangle: raw below 12 bytes, else compact length and zlib.
Bytes data(Deflater& d, const Bytes& raw) {
    // The limit applies to the size before compression, and short data carries no length. The
    // decoder works out the same size from the rectangle, so both sides must agree on it.
    if (raw.size() < 12) return raw;
    // Each chunk continues the Deflater's zlib stream, so the chunks must reach the decoder in the
    // order they were made here.
    const Bytes z = d.chunk(raw);
    return cat({compact(z.size()), z});
}

// TPIXELs: one byte, or red, green, blue.
Bytes tpx(const DecoderFixture& f, const std::string& letters) {
    Bytes out;
    for (char l : letters) {
        const Bytes p = f.px(l);
        if (p.size() == 1) {
            out.push_back(p[0]);
        } else {
            // The fixture's wider pixels start with blue, green, red; the order is turned round
            // and the unused byte dropped, so red 00 00 FF 00 becomes FF 00 00.
            out.insert(out.end(), {p[2], p[1], p[0]});
        }
    }
    return out;
}

// A JPEG of the given size, its left half red and its right half blue.
Bytes redBlueJpeg(int w, int h) {
    Bytes rgb;
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            // With a width of 16 the colour edge falls at 8, on a border between 8 x 8 JPEG
            // blocks, so neither colour bleeds into the other.
            if (x < w / 2) {
                rgb.insert(rgb.end(), {255, 0, 0});
            } else {
                rgb.insert(rgb.end(), {0, 0, 255});
            }
        }
    }
    tjhandle tj = tjInitCompress();
    unsigned char* jpeg = nullptr;
    unsigned long size = 0;
    // Pitch 0 means rows without padding, and the null buffer makes TurboJPEG allocate one, which
    // tjFree must release. 4:4:4 sampling keeps colour at full resolution, so the edge stays
    // sharp. EXPECT is used because ASSERT cannot return from a function with a result.
    EXPECT_EQ(tjCompress2(tj, rgb.data(), w, 0, h, TJPF_RGB, &jpeg, &size, TJSAMP_444, 95, 0), 0);
    Bytes out(jpeg, jpeg + size);
    tjFree(jpeg);
    tjDestroy(tj);
    return out;
}

// What a 6 x 5 framebuffer renders as when nothing was drawn; the rejection tests compare with it.
const std::string kBlank6x5 = rows({"......", "......", "......", "......", "......"});

// Runs each test for the combinations of pixel model and feed listed at the instantiation below.
class TightDecoderTest : public viewer_test::ModelFeedTest {};

TEST_P(TightDecoderTest, FillCopyAndMonoPalette) {
    struct Case {
        const char* name;
        std::function<Bytes(const DecoderFixture&, Deflater&)> data;
        int32_t x, y, w, h;
        std::string expected;  // the 10 x 6 framebuffer
    };
    const std::string blank(10, '.');
    const Case cases[] = {
        {"fill",
         [](const DecoderFixture& f, Deflater&) {
             // A fill has neither a length nor zlib data: one pixel follows the control byte.
             return cat({{0x80}, tpx(f, "G")});
         },
         1, 1, 3, 2, rows({blank, ".GGG......", ".GGG......", blank, blank, blank})},
        {"copy, short data sent raw",
         [](const DecoderFixture& f, Deflater& d) {
             // Three pixels make 3 or 9 bytes depending on the model, below 12 in both cases, so
             // no length is sent.
             return cat({{0x00}, data(d, tpx(f, "RGB"))});
         },
         1, 1, 3, 1, rows({blank, ".RGB......", blank, blank, blank, blank})},
        {"copy, compressed",
         [](const DecoderFixture& f, Deflater& d) {
             // Twelve pixels are the fewest that reach 12 bytes even with one-byte pixels, so this
             // case is compressed in every model.
             return cat({{0x00}, data(d, tpx(f, "RGBWYRGBWYRG"))});
         },
         1, 1, 4, 3, rows({blank, ".RGBW.....", ".YRGB.....", ".WYRG.....", blank, blank})},
        {"explicit copy filter",
         [](const DecoderFixture& f, Deflater& d) {
             // Bit 0x40 announces a filter byte; filter 0 is the plain copy that is otherwise
             // implied.
             return cat({{0x40, 0}, data(d, tpx(f, "WYRGBWYRGBWY"))});
         },
         2, 2, 4, 3, rows({blank, blank, "..WYRG....", "..BWYR....", "..GBWY....", blank})},
        // 9 pixels: two bytes a row, the ninth pixel from bit 7 of the second; padding ignored.
        {"mono palette, raw",
         [](const DecoderFixture& f, Deflater& d) {
             // Filter 1 is the palette, and its size is sent less one, so 1 means two colours.
             // 0x55 is 01010101 and gives RGRGRGRG, a set bit choosing the second colour.
             return cat({{0x40, 1, 1}, tpx(f, "RG"), data(d, {0x55, 0xFF, 0xFF, 0x7F})});
         },
         0, 1, 9, 2, rows({blank, "RGRGRGRGG.", "GGGGGGGGR.", blank, blank, blank})},
        {"mono palette, compressed",
         [](const DecoderFixture& f, Deflater& d) {
             // Ten pixels need two bytes a row, so six rows make exactly 12 bytes, the smallest
             // size that is compressed. The final 0x40 sets bit 6 of a second byte, which is the
             // tenth pixel.
             return cat({{0x40, 1, 1},
                         tpx(f, "BW"),
                         data(d, {0x80, 0, 0x40, 0, 0x20, 0, 0x10, 0, 0x08, 0, 0, 0x40})});
         },
         0, 0, 10, 6,
         rows(
             {"WBBBBBBBBB", "BWBBBBBBBB", "BBWBBBBBBB", "BBBWBBBBBB", "BBBBWBBBBB", "BBBBBBBBBW"})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DecoderFixture f(model(), feed(), 10, 6);
        viewer::TightDecoder tight;
        Deflater d;
        ASSERT_EQ(f.decode(tight, {c.x, c.y, c.w, c.h, 7}, c.data(f, d)), "");
        // The whole framebuffer is compared, so a pixel written outside the rectangle fails the
        // case too.
        EXPECT_EQ(f.renderAll(), c.expected);
    }
}

// A fill repeated with nothing written in between changes no pixel and is not redone (nor
// marked for repainting); once anything else has written, the same fill paints again.
TEST_P(TightDecoderTest, RepeatedFillIsRedoneOnlyAfterOtherWrites) {
    DecoderFixture f(model(), feed(), 6, 5);
    viewer::TightDecoder tight;
    auto dirty = [&f] {
        // Taking the view also starts a new dirty area, so each call reports only what was drawn
        // since the one before.
        const viewer::PixelRect r = f.fb.view().dirty;
        return r.empty() ? std::string("nothing")
                         : std::to_string(r.x) + "," + std::to_string(r.y) + " " +
                               std::to_string(r.w) + "x" + std::to_string(r.h);
    };
    const std::string green = rows({"GGGGGG", "GGGGGG", "GGGGGG", "GGGGGG", "GGGGGG"});
    const Bytes fill = cat({{0x80}, tpx(f, "G")});
    f.fb.view();  // the new framebuffer's own area

    ASSERT_EQ(f.decode(tight, {0, 0, 6, 5, 7}, fill), "");
    EXPECT_EQ(dirty(), "0,0 6x5");
    ASSERT_EQ(f.decode(tight, {0, 0, 6, 5, 7}, fill), "");
    EXPECT_EQ(dirty(), "nothing");
    EXPECT_EQ(f.renderAll(), green);

    // Another colour or another rectangle is a new fill.
    ASSERT_EQ(f.decode(tight, {1, 1, 2, 2, 7}, cat({{0x80}, tpx(f, "R")})), "");
    EXPECT_EQ(dirty(), "1,1 2x2");
    // The last fill was the small red one, so this green one counts as new; skipping it would
    // leave the red square in place.
    ASSERT_EQ(f.decode(tight, {0, 0, 6, 5, 7}, fill), "");
    EXPECT_EQ(f.renderAll(), green);

    // A pixel written by other data in between: the fill paints it over again.
    ASSERT_EQ(f.decode(tight, {2, 3, 1, 1, 7}, cat({{0x00}, tpx(f, "B")})), "");
    ASSERT_EQ(f.render(0, 3, 6, 1), "GGBGGG");
    // Drops the blue pixel's own 1 x 1 area, so that the next one reported comes from the fill
    // alone.
    f.fb.view();
    ASSERT_EQ(f.decode(tight, {0, 0, 6, 5, 7}, fill), "");
    EXPECT_EQ(dirty(), "0,0 6x5");
    EXPECT_EQ(f.renderAll(), green);
}

// The low four bits of the control byte each reset one zlib stream, and bits 4 and 5 choose the
// stream that carries the data. One decoder lives through all the steps, so each step relies on
// the stream state left by those before it.
TEST_P(TightDecoderTest, StreamsContinueUntilTheirResetBit) {
    DecoderFixture f(model(), feed(), 4, 3);
    viewer::TightDecoder tight;
    // Each plays the server's side of one stream. s0 is used again further down and must not be
    // replaced in between, or its data would start with a new zlib header.
    Deflater s0, s1;
    const auto rect = [&](Bytes bytes, const std::string& expected) {
        // A failed ASSERT leaves only this lambda; the steps after it still run.
        ASSERT_EQ(f.decode(tight, {0, 0, 4, 3, 7}, bytes), "");
        EXPECT_EQ(f.renderAll(), expected);
    };
    rect(cat({{0x00}, data(s0, tpx(f, "RGBWYRGBWYRG"))}), "RGBW|YRGB|WYRG");
    rect(cat({{0x10}, data(s1, tpx(f, "GGGGBBBBRRRR"))}), "GGGG|BBBB|RRRR");
    {
        SCOPED_TRACE("stream 1 reset, then used with a new zlib stream");
        Deflater fresh;
        // 0x12 is 0x10, data on stream 1, plus 0x02, reset stream 1. The reset has to come before
        // the data is inflated, because the new Deflater starts with a header.
        rect(cat({{0x12}, data(fresh, tpx(f, "WWWWYYYYRRRR"))}), "WWWW|YYYY|RRRR");
    }
    {
        SCOPED_TRACE("stream 0 continues (no header) while stream 1 is reset");
        // Resetting the wrong stream would show here: s0 sends no second header, so stream 0 must
        // still hold its earlier state.
        rect(cat({{0x02}, data(s0, tpx(f, "BRBRBRBRBRBR"))}), "BRBR|BRBR|BRBR");
    }
    {
        SCOPED_TRACE("0x0F resets all four streams");
        Deflater fresh;
        rect(cat({{0x0F}, data(fresh, tpx(f, "YGYGYGYGYGYG"))}), "YGYG|YGYG|YGYG");
    }
    {
        SCOPED_TRACE("0x70: stream 3 with an explicit filter byte");
        Deflater s3;
        rect(cat({{0x70, 0}, data(s3, tpx(f, "RRRRGGGGBBBB"))}), "RRRR|GGGG|BBBB");
    }
    {
        SCOPED_TRACE("0x81: stream 0 reset, then a fill");
        rect(cat({{0x81}, tpx(f, "W")}), "WWWW|WWWW|WWWW");
        Deflater fresh;
        // Stream 0 was last used after the 0x0F step, so this new header is accepted only if the
        // fill carried out its reset bit.
        rect(cat({{0x00}, data(fresh, tpx(f, "GGGGGGGGGGGG"))}), "GGGG|GGGG|GGGG");
    }
}

TEST_P(TightDecoderTest, RejectsBadDataWithoutDrawing) {
    struct Case {
        const char* name;
        std::function<Bytes(const DecoderFixture&, Deflater&)> data;  // for 4 x 3 at (1, 1)
        std::string error;
    };
    const Case cases[] = {
        {"sub-encoding 10", [](const DecoderFixture&, Deflater&) { return Bytes{0xA0}; },
         "Incorrect tight subencoding: 10"},
        {"filter 3",
         [](const DecoderFixture&, Deflater&) {
             return Bytes{0x40, 3};
         },
         "Incorrect tight filter id: 3"},
        {"corrupt zlib data",
         [](const DecoderFixture&, Deflater&) {
             // The length 3 is followed by a valid zlib header, 78 9C, and then 0xFF, whose block
             // type bits are the reserved value 3, so inflating fails.
             return Bytes{0x00, 3, 0x78, 0x9C, 0xFF};
         },
         "Tight decoder: data error"},
        {"too few pixels",
         [](const DecoderFixture& f, Deflater& d) {
             // Eleven pixels for a rectangle of twelve. The length is written here rather than by
             // data(), which would send 11 one-byte pixels raw and without a length.
             const Bytes z = d.chunk(tpx(f, "RGBWYRGBWYR"));
             return cat({{0x00}, compact(z.size()), z});
         },
         "Tight decoder: wrong inflated data size"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DecoderFixture f(model(), feed(), 6, 5);
        viewer::TightDecoder tight;
        Deflater d;
        EXPECT_EQ(f.decode(tight, {1, 1, 4, 3, 7}, c.data(f, d)), c.error);
        // A refused rectangle must leave no partial drawing behind.
        EXPECT_EQ(f.renderAll(), kBlank6x5);
    }
}

INSTANTIATE_TEST_SUITE_P(Models, TightDecoderTest, viewer_test::allModelsAndFeeds(),
                         viewer_test::modelFeedName);

// Filters and JPEG that exist only with three-byte pixels.
class TightDecoderTrueColourTest : public testing::TestWithParam<Feed> {};

TEST_P(TightDecoderTrueColourTest, PaletteAndGradientFilters) {
    struct Case {
        const char* name;
        std::function<Bytes(const DecoderFixture&, Deflater&)> data;
        int32_t w, h;
        std::string expected;  // the rectangle at (1, 1)
    };
    const Case cases[] = {
        {"3 colours, 8 bytes raw",
         [](const DecoderFixture& f, Deflater& d) {
             // With more than two colours each pixel takes a whole index byte. The size byte 2
             // means three colours, and eight indices stay below 12 bytes, so they go raw.
             return cat({{0x40, 1, 2}, tpx(f, "RGB"), data(d, {0, 1, 2, 2, 1, 1, 0, 0})});
         },
         4, 2, "RGBB|GGRR"},
        {"3 colours, 12 bytes compressed",
         [](const DecoderFixture& f, Deflater& d) {
             // The same filter with twelve indices: the palette itself stays uncompressed, and
             // only the indices go through zlib.
             return cat(
                 {{0x40, 1, 2}, tpx(f, "WBY"), data(d, {0, 1, 2, 2, 1, 1, 0, 0, 2, 2, 2, 2})});
         },
         4, 3, "WBYY|BBWW|YYYY"},
        // Each pixel adds to the left neighbour's value: red, red, then red + (1, 255, 0).
        {"gradient, one row raw",
         [](const DecoderFixture&, Deflater& d) {
             // The sum wraps within a byte: the third pixel is (255 + 1, 0 + 255, 0), which
             // becomes (0, 255, 0), green.
             return cat({{0x40, 2}, data(d, {255, 0, 0, 0, 0, 0, 1, 255, 0})});
         },
         3, 1, "RRG"},
        // Second row: the estimate 255 + 255 - 0 is clamped to 255, not wrapped to 254.
        {"gradient, clamped estimate",
         [](const DecoderFixture&, Deflater& d) {
             // Four pixels of three bytes are 12 bytes, so this case also covers the gradient on
             // inflated data.
             return cat({{0x40, 2}, data(d, {0, 0, 0, 255, 255, 255, 255, 255, 255, 0, 0, 0})});
         },
         2, 2, ".W|WW"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DecoderFixture f(C24bit, GetParam(), 6, 5);
        viewer::TightDecoder tight;
        Deflater d;
        ASSERT_EQ(f.decode(tight, {1, 1, c.w, c.h, 7}, c.data(f, d)), "");
        EXPECT_EQ(f.render(1, 1, c.w, c.h), c.expected);
        // The row above the rectangle must stay untouched; the gradient takes its neighbours there
        // as zero and has no reason to write them.
        EXPECT_EQ(f.render(0, 0, 6, 1), "......");
    }
}

TEST_P(TightDecoderTrueColourTest, JpegIsDecodedIntoTheFramebuffer) {
    DecoderFixture f(C24bit, GetParam(), 20, 10);
    viewer::TightDecoder tight;
    const Bytes jpeg = redBlueJpeg(16, 8);
    // A JPEG rectangle always carries its length, with no exception for short data.
    ASSERT_EQ(f.decode(tight, {2, 1, 16, 8, 7}, cat({{0x90}, compact(jpeg.size()), jpeg})), "");
    // Colours within a small error of red and blue, opaque; everything around untouched.
    std::string text;
    const viewer::Framebuffer::View view = f.fb.view(false);
    const uint32_t* px = view.pixels;
    for (int y = 0; y < 10; ++y) {
        if (y != 0) text += '|';
        for (int x = 0; x < 20; ++x) {
            const uint32_t v = px[y * 20 + x];
            // JPEG is lossy, so each colour channel may be off by up to 12, while the top byte
            // must be exactly 0xFF.
            const auto near = [v](uint32_t c) {
                for (int shift = 0; shift < 24; shift += 8) {
                    if (std::abs(int((v >> shift) & 0xFF) - int((c >> shift) & 0xFF)) > 12) {
                        return false;
                    }
                }
                return (v >> 24) == 0xFF;
            };
            // Untouched pixels are exactly opaque black and are tested first. A '?' marks a colour
            // that is neither, so a failure shows where it lies.
            text += v == 0xFF000000 ? '.' : near(0xFFFF0000) ? 'R' : near(0xFF0000FF) ? 'B' : '?';
        }
    }
    const std::string blank(20, '.');
    const std::string image = ".." + std::string(8, 'R') + std::string(8, 'B') + "..";
    EXPECT_EQ(text, rows({blank, image, image, image, image, image, image, image, image, blank}));
}

TEST_P(TightDecoderTrueColourTest, RejectsBadDataWithoutDrawing) {
    struct Case {
        const char* name;
        std::function<Bytes(const DecoderFixture&, Deflater&)> data;  // for 4 x 2 at (1, 1)
        std::string error;
    };
    const Case cases[] = {
        {"palette index beyond the palette",
         [](const DecoderFixture& f, Deflater& d) {
             // Three colours allow the indices 0 to 2; the first index, 3, is one too many.
             return cat({{0x40, 1, 2}, tpx(f, "RGB"), data(d, {3, 0, 0, 0, 0, 0, 0, 0})});
         },
         "Tight decoder: palette index beyond the palette"},
        {"undecodable JPEG",
         [](const DecoderFixture&, Deflater&) { return Bytes{0x90, 4, 1, 2, 3, 4}; },
         "Tight decoder: invalid JPEG data (Not a JPEG file: starts with 0x01 0x02)"},
        {"JPEG larger than the framebuffer allows",
         [](const DecoderFixture&, Deflater&) {
             // The 4 x 2 rectangle fits, but the image is 16 x 8 and would reach column 17 of a
             // framebuffer 6 wide, so the size inside the JPEG has to be checked as well.
             const Bytes jpeg = redBlueJpeg(16, 8);
             return cat({{0x90}, compact(jpeg.size()), jpeg});
         },
         "Tight decoder: JPEG image 16x8 does not fit the framebuffer at (1,1)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DecoderFixture f(C24bit, GetParam(), 6, 5);
        viewer::TightDecoder tight;
        Deflater d;
        EXPECT_EQ(f.decode(tight, {1, 1, 4, 2, 7}, c.data(f, d)), c.error);
        EXPECT_EQ(f.renderAll(), kBlank6x5);
    }
}

// The pixel model is fixed to C24bit in these tests, so only the way the bytes arrive varies.
INSTANTIATE_TEST_SUITE_P(Feeds, TightDecoderTrueColourTest,
                         testing::Values(Feed::Whole, Feed::WholeCopied, Feed::ByteByByte,
                                         Feed::Pieces),
                         [](const testing::TestParamInfo<Feed>& row) {
                             return viewer_test::feedName(row.param);
                         });

// One-byte pixels allow only the two-colour palette and no gradient.
TEST(TightDecoderIndexedTest, RejectsFiltersOfTrueColour) {
    struct Case {
        const char* name;
        Bytes data;
        std::string error;
    };
    // The bytes stop at the offending one, so the refusal must come before a palette or pixel data
    // is read.
    const Case cases[] = {
        {"palette of 3", {0x40, 1, 2}, "Incorrect tight palette size: 3"},
        {"gradient", {0x40, 2}, "Tight decoder: gradient filter without true colour"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DecoderFixture f(C256, Feed::Whole, 6, 5);
        viewer::TightDecoder tight;
        EXPECT_EQ(f.decode(tight, {1, 1, 4, 2, 7}, c.data), c.error);
        EXPECT_EQ(f.renderAll(), kBlank6x5);
    }
}

}  // namespace
