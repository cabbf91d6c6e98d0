/*
 * Calls the rectangle handlers of TVncCanvas directly for raw, CopyRect, RRE, CoRRE and hextile
 * data and compares the framebuffer as rows of letters. CanvasFixture::feed() supplies the bytes
 * while the given function decodes them, and returns the error text, empty on success. The
 * handlers get position and size as arguments, so the streams hold only what follows a rectangle's
 * header. Pixel bytes come from the fixture, which lets one expected picture serve both colour
 * models.
 */
#include <gtest/gtest.h>

#include <string>
#include <tuple>

#include "core/rfb/ByteRingBuffer.h"
#include "unit/viewer/CanvasFixture.h"

namespace {

using viewer_test::be16;
using viewer_test::be32;
using viewer_test::Bytes;
using viewer_test::CanvasFixture;
using viewer_test::cat;
using viewer_test::Feed;
using viewer_test::rows;

std::string run(char c, size_t n) { return std::string(n, c); }

// Every case runs in the 24-bit and the 256-colour model, with the stream in one piece and
// one byte a write: the expected framebuffer is the same in all four.
class VncCanvasBasicTest : public testing::TestWithParam<std::tuple<TCOLORMODEL_enum, Feed>> {
protected:
    CanvasFixture make(int32_t w, int32_t h) {
        return CanvasFixture(std::get<0>(GetParam()), std::get<1>(GetParam()), w, h);
    }
};

TEST_P(VncCanvasBasicTest, RawDrawsRowByRowInChunksThatFitTheRing) {
    CanvasFixture f(std::get<0>(GetParam()), std::get<1>(GetParam()), 5, 6);
    // The string literals join into one run of pixels; the line break only shows where the second
    // row of three starts.
    ASSERT_EQ(f.feed(f.pxs("RGB"
                           "WY."),
                     [&] { f.canvas.handleRawRect(1, 1, 3, 2); }),
              "");
    EXPECT_EQ(f.renderAll(), rows({".....", ".RGB.", ".WY..", ".....", ".....", "....."}));

    // A ring of 10 bytes holds less than two rows at 4 bytes a pixel: six chunks of one row,
    // or (one-byte pixels, 5-byte rows) chunks of one row too.
    f.canvas.rfb->transport->inputRing->resize(10);
    // This rectangle covers the whole framebuffer and no two of its rows are alike, so a lost,
    // repeated or swapped row shows up.
    ASSERT_EQ(f.feed(f.pxs("RGBWY"
                           "GBWYR"
                           "BWYRG"
                           "WYRGB"
                           "YRGBW"
                           "RRRRR"),
                     [&] { f.canvas.handleRawRect(0, 0, 5, 6); }),
              "");
    EXPECT_EQ(f.renderAll(), rows({"RGBWY", "GBWYR", "BWYRG", "WYRGB", "YRGBW", "RRRRR"}));
}

TEST_P(VncCanvasBasicTest, CopyRectCopiesOverlappingAreasAsTheyWere) {
    struct Case {
        const char* name;
        // The source sx, sy travels in the stream; the destination and size are passed as
        // arguments.
        uint32_t sx, sy, x, y, w, h;
        std::string expected;
    };
    const std::string start = rows({"RGBW", "Y.GB", "WGYR", "BWRG"});
    // Each direction needs its own copying order. Moving RGBW right by one must give RRGB; going
    // from left to right in place would read pixels already overwritten and smear the R into RRRR.
    // Moving down has the same trap with whole rows.
    const Case cases[] = {
        {"right by one", 0, 0, 1, 0, 3, 4, rows({"RRGB", "YY.G", "WWGY", "BBWR"})},
        {"left by one", 1, 0, 0, 0, 3, 4, rows({"GBWW", ".GBB", "GYRR", "WRGG"})},
        {"down by one", 0, 0, 0, 1, 4, 3, rows({"RGBW", "RGBW", "Y.GB", "WGYR"})},
        {"up by one", 0, 1, 0, 0, 4, 3, rows({"Y.GB", "WGYR", "BWRG", "BWRG"})},
        {"down and right", 0, 0, 1, 1, 3, 3, rows({"RGBW", "YRGB", "WY.G", "BWGY"})},
        {"up and left", 1, 1, 0, 0, 3, 3, rows({".GBW", "GYRB", "WRGR", "BWRG"})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new canvas for each case, since every copy changes the starting picture.
        CanvasFixture f = make(4, 4);
        ASSERT_EQ(f.feed(f.pxs("RGBWY.GBWGYRBWRG"), [&] { f.canvas.handleRawRect(0, 0, 4, 4); }),
                  "");
        ASSERT_EQ(f.renderAll(), start);
        ASSERT_EQ(f.feed(cat({be16(c.sx), be16(c.sy)}),
                         [&] { f.canvas.handleCopyRect(c.x, c.y, c.w, c.h); }),
                  "");
        EXPECT_EQ(f.renderAll(), c.expected);
    }
}

TEST_P(VncCanvasBasicTest, RreAndCorreFillBackgroundThenSubrectangles) {
    // The stream holds the number of subrectangles, the background, then for each subrectangle its
    // colour and x, y, width and height in 16 bits. The handler's last argument chooses between
    // this layout and the one-byte coordinates of CoRRE.
    CanvasFixture f = make(6, 4);
    // RRE: background blue, red 2x2 at (1,0), green 1x1 at (3,2), offsets from (1,1).
    ASSERT_EQ(f.feed(cat({be32(2), f.px('B'), f.px('R'), be16(1), be16(0), be16(2), be16(2),
                          f.px('G'), be16(3), be16(2), be16(1), be16(1)}),
                     [&] { f.canvas.handleRRERect(1, 1, 5, 3, false); }),
              "");
    EXPECT_EQ(f.renderAll(), rows({"......", ".BRRBB", ".BRRBB", ".BBBGB"}));

    // CoRRE: one byte a coordinate; white 1x3 at (0,0) of a rectangle at (0,0).
    ASSERT_EQ(f.feed(cat({be32(1), f.px('Y'), f.px('W'), {0, 0, 1, 3}}),
                     [&] { f.canvas.handleRRERect(0, 0, 2, 4, true); }),
              "");
    // The yellow background replaces the blue in column 1, while columns 2 to 5 keep the first
    // rectangle.
    EXPECT_EQ(f.renderAll(), rows({"WY....", "WYRRBB", "WYRRBB", "YYBBGB"}));
}

TEST_P(VncCanvasBasicTest, RreWithoutSubrectanglesReadsOnlyTheBackground) {
    CanvasFixture f = make(3, 2);
    ASSERT_EQ(f.feed(cat({be32(0), f.px('G')}), [&] { f.canvas.handleRRERect(0, 0, 2, 2, false); }),
              "");
    EXPECT_EQ(f.renderAll(), rows({"GG.", "GG."}));
}

TEST_P(VncCanvasBasicTest, HextileVisitsTilesRowByRowLeftToRight) {
    CanvasFixture f = make(18, 18);
    // 17x17 at (1,1): tiles 16x16, 1x16, 16x1, 1x1, each a plain background.
    ASSERT_EQ(f.feed(cat({{2}, f.px('R'), {2}, f.px('G'), {2}, f.px('B'), {2}, f.px('W')}),
                     [&] { f.canvas.handleHextileRect(1, 1, 17, 17); }),
              "");
    std::string expected = run('.', 18);
    // Column 0 and row 0 stay blank because the rectangle starts at (1,1). Visiting tiles column
    // by column would swap the green edge and the blue bottom row.
    for (int i = 0; i < 16; ++i) expected += "|." + run('R', 16) + "G";
    expected += "|." + run('B', 16) + "W";
    EXPECT_EQ(f.renderAll(), expected);
}

TEST_P(VncCanvasBasicTest, HextileCarriesColoursAcrossTilesAndRawTiles) {
    CanvasFixture f = make(49, 2);
    // The bits of a tile's first byte: 1 raw, 2 background follows, 4 foreground follows, 8
    // subrectangles, 16 each with its own colour. A subrectangle is two bytes of half-byte pairs:
    // x and y, then width and height less one. So 0x00, 0x10 is 2 x 1 at (0,0), and 0x11, 0x00 is
    // 1 x 1 at (1,1).
    const Bytes stream = cat({
        // Tile 1: background white; one subrectangle 2x1 in the starting foreground (black).
        {2 | 8},
        f.px('W'),
        {1, 0x00, 0x10},
        // Tile 2: coloured subrectangles green (0,0) 1x1 and yellow (1,1) 1x1; background kept.
        {8 | 16, 2},
        f.px('G'),
        {0x00, 0x00},
        f.px('Y'),
        {0x11, 0x00},
        // Tile 3: raw (all other bits ignored, no colours read), 16x2 blue.
        {0x1F},
        f.pxs(run('B', 32)),
        // Tile 4 (1x2): a subrectangle in the foreground left by tile 2's last subrectangle.
        {8, 1, 0x00, 0x01},
    });
    ASSERT_EQ(f.feed(stream, [&] { f.canvas.handleHextileRect(0, 0, 49, 2); }), "");
    EXPECT_EQ(f.renderAll(), rows({".." + run('W', 14) + "G" + run('W', 15) + run('B', 16) + "Y",
                                   run('W', 16) + "WY" + run('W', 14) + run('B', 16) + "Y"}));
    // A new rectangle starts again from black on black: its subrectangle is not yellow.
    ASSERT_EQ(f.feed({8, 1, 0x00, 0x00}, [&] { f.canvas.handleHextileRect(2, 0, 1, 1); }), "");
    // Pixel 2 was white before and is now black; the white pixel 3 shows that only the 1 x 1
    // rectangle was drawn.
    EXPECT_EQ(f.render(0, 0, 4, 1), "...W");
}

TEST_P(VncCanvasBasicTest, StoppedConnectionConsumesTheDataButDrawsNothing) {
    CanvasFixture f = make(4, 2);
    f.canvas.maintainConnection = false;
    ASSERT_EQ(f.feed(cat({{2 | 4 | 8 | 16},
                          f.px('W'),
                          f.px('R'),
                          {1},
                          f.px('G'),
                          {0x00, 0x00},
                          f.pxs("RGBW")}),
                     [&] {
                         // Both handlers read from one stream, so the raw rectangle starts in the
                         // right place only if the hextile one took exactly its own bytes.
                         f.canvas.handleHextileRect(0, 0, 2, 2);
                         f.canvas.handleRawRect(0, 0, 4, 1);
                     }),
              "");
    EXPECT_EQ(f.renderAll(), rows({"....", "...."}));
    // Red is sent as the foreground first; the coloured subrectangle then replaces it with green.
    EXPECT_EQ(f.canvas.hextile_fg, 0xFF00FF00u);  // the colour state still follows the stream
}

TEST_P(VncCanvasBasicTest, RejectsDataReachingOutsideWithoutWritingThere) {
    struct Case {
        const char* name;
        std::function<Bytes(CanvasFixture&)> bytes;
        std::function<void(TVncCanvas&)> decode;
        const char* message;
        std::string expected;  // the whole 5x4 framebuffer afterwards
    };
    const std::string blank = rows({".....", ".....", ".....", "....."});
    // The first three cases have no data at all: the rectangle must be refused before anything is
    // read. Where a subrectangle is at fault, the background has already been filled and stays,
    // which is why those pictures are not blank.
    const Case cases[] = {
        {"raw past the right edge", [](CanvasFixture&) { return Bytes{}; },
         [](TVncCanvas& c) { c.handleRawRect(3, 0, 3, 1); }, "Rectangle outside the framebuffer",
         blank},
        {"hextile past the bottom", [](CanvasFixture&) { return Bytes{}; },
         [](TVncCanvas& c) { c.handleHextileRect(0, 2, 2, 3); },
         "Rectangle outside the framebuffer", blank},
        {"negative origin", [](CanvasFixture&) { return Bytes{}; },
         [](TVncCanvas& c) { c.handleRRERect(-1, 0, 2, 2, false); },
         "Rectangle outside the framebuffer", blank},
        {"RRE subrectangle beyond its rectangle",
         [](CanvasFixture& f) {
             // Offset 1 plus width 2 is 3, beyond the rectangle's width of 2, though still inside
             // the framebuffer: the limit is the rectangle.
             return cat({be32(1), f.px('B'), f.px('R'), be16(1), be16(1), be16(2), be16(1)});
         },
         [](TVncCanvas& c) { c.handleRRERect(0, 0, 2, 2, false); },
         "Subrectangle outside its rectangle", rows({"BB...", "BB...", ".....", "....."})},
        {"CoRRE subrectangle beyond its rectangle",
         [](CanvasFixture& f) {
             return cat({be32(1), f.px('B'), f.px('R'), {0, 2, 1, 1}});
         },
         [](TVncCanvas& c) { c.handleRRERect(1, 1, 2, 2, true); },
         "Subrectangle outside its rectangle", rows({".....", ".BB..", ".BB..", "....."})},
        {"hextile subrectangle beyond its tile",
         [](CanvasFixture& f) {
             // 0x20 places the subrectangle at x = 2, the first column past a tile 2 wide.
             return cat({{2 | 4 | 8}, f.px('B'), f.px('R'), {1, 0x20, 0x00}});
         },
         [](TVncCanvas& c) { c.handleHextileRect(0, 0, 2, 1); },
         "Subrectangle outside its rectangle", rows({"BB...", ".....", ".....", "....."})},
        {"copy source past the right edge",
         [](CanvasFixture&) {
             // The destination fits; the source does not, as 4 + 2 is 6 in a framebuffer 5 wide.
             return cat({be16(4), be16(0)});
         },
         [](TVncCanvas& c) { c.handleCopyRect(0, 0, 2, 1); },
         "CopyRect source outside the framebuffer", blank},
        {"copy source past the bottom",
         [](CanvasFixture&) {
             return cat({be16(0), be16(3)});
         },
         [](TVncCanvas& c) { c.handleCopyRect(0, 0, 1, 2); },
         "CopyRect source outside the framebuffer", blank},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CanvasFixture f = make(5, 4);
        EXPECT_EQ(f.feed(c.bytes(f), [&] { c.decode(f.canvas); }), c.message);
        EXPECT_EQ(f.renderAll(), c.expected);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Models, VncCanvasBasicTest,
    testing::Combine(testing::Values(C24bit, C256), testing::Values(Feed::Whole, Feed::ByteByByte)),
    [](const testing::TestParamInfo<VncCanvasBasicTest::ParamType>& info) {
        return std::string(std::get<0>(info.param) == C24bit ? "C24bit" : "C256") +
               (std::get<1>(info.param) == Feed::Whole ? "Whole" : "ByteByByte");
    });

}  // namespace
