/*
 * Checks how the canvas turns cursor shape and position messages into a soft cursor, by comparing
 * the result with text pictures. Tests build a fresh canvas with make(). Shape messages run
 * through feed(), whose answer is an error text that is empty on success, while position calls go
 * straight to the canvas. The suite runs in two colour models and with two ways of delivering the
 * bytes, so the expected pictures are written once, in colour letters.
 */
#include <gtest/gtest.h>

#include <string>

#include "unit/viewer/CanvasFixture.h"

namespace {

using viewer_test::Bytes;
using viewer_test::CanvasFixture;
using viewer_test::cat;
using viewer_test::Feed;

// RFB numbers both cursor encodings below zero, hence the signed type; the number decides whether
// the data holds two colours and a bitmap or full pixels.
constexpr int32_t kXCursor = -240;
constexpr int32_t kRichCursor = -239;

// The soft cursor's pixels and its bitmap must agree; answers the pixels as text.
std::string shape(CanvasFixture& f) {
    TVncCanvas& c = f.canvas;
    EXPECT_EQ(c.softCursorPixels.size(), static_cast<size_t>(c.cursorWidth) * c.cursorHeight);
    const std::string text = CanvasFixture::renderPixels(c.softCursorPixels.data(), c.cursorWidth,
                                                         0, 0, c.cursorWidth, c.cursorHeight);
    // Without a bitmap object only the pixel array can be checked; with one, the lock has to live
    // until its pixels have been read.
    if (c.softCursor) {
        const auto lock = c.softCursor->lockPixels();
        EXPECT_EQ(CanvasFixture::renderPixels(c.softCursor->pixels(), c.cursorWidth, 0, 0,
                                              c.cursorWidth, c.cursorHeight),
                  text);
    }
    return text;
}

class VncCanvasCursorTest : public testing::TestWithParam<std::tuple<TCOLORMODEL_enum, Feed>> {
protected:
    CanvasFixture make() {
        return CanvasFixture(std::get<0>(GetParam()), std::get<1>(GetParam()), 8, 6);
    }
};

TEST_P(VncCanvasCursorTest, XCursorMasksForegroundAndBackground) {
    CanvasFixture f = make();
    // 10 x 2: two bytes a row, the second using only its top two bits.
    const Bytes data = cat({{255, 0, 0, 0, 0, 255},                              // red on blue
                            {0b10101010, 0b11000000, 0b00001111, 0b01000000},    // bitmap
                            {0b11111111, 0b01111111, 0b11110000, 0b10111111}});  // mask
    // A mask bit of 0 hides the pixel; under a 1, bitmap 1 shows red and 0 shows blue. In row 0
    // the second bytes start with bitmap 11 and mask 01, so columns 8 and 9 become '-' and 'R';
    // the six padding bits, set in the mask, must not matter.
    ASSERT_EQ(f.feed(data, [&] { f.canvas.handleCursorShapeUpdate(kXCursor, 3, 1, 10, 2); }), "");
    EXPECT_TRUE(f.canvas.showSoftCursor);
    EXPECT_EQ(shape(f), "RBRBRBRB-R|BBBB----B-");
    EXPECT_EQ(f.canvas.hotX, 3);
    EXPECT_EQ(f.canvas.hotY, 1);
}

TEST_P(VncCanvasCursorTest, RichCursorTakesPixelsOfTheFormatInForce) {
    CanvasFixture f = make();
    const Bytes data = cat({f.pxs("RGB"
                                  "WY."
                                  "BBB"),
                            {0b10100000, 0b11100000, 0b00000000}});
    ASSERT_EQ(f.feed(data, [&] { f.canvas.handleCursorShapeUpdate(kRichCursor, 0, 0, 3, 3); }), "");
    EXPECT_TRUE(f.canvas.showSoftCursor);  // even when the mask hides everything in a row
    // '.' is a pixel that was sent and is shown, '-' one that the mask hides: mask 101 turns RGB
    // into R-B.
    EXPECT_EQ(shape(f), "R-B|WY.|---");
}

TEST_P(VncCanvasCursorTest, HotSpotIsKeptInsideTheShape) {
    struct Case {
        int32_t xhot, yhot, hotX, hotY;
    };
    // A 2 x 3 shape allows x from 0 to 1 and y from 0 to 2, so 9,9 ends at 1,2 and -5 at 0.
    const Case cases[] = {{9, 9, 1, 2}, {-5, 1, 0, 1}, {1, -1, 1, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.xhot << "," << c.yhot);
        CanvasFixture f = make();
        const Bytes data = cat({f.pxs("RRRRRR"), {0xC0, 0xC0, 0xC0}});
        ASSERT_EQ(
            f.feed(data,
                   [&] { f.canvas.handleCursorShapeUpdate(kRichCursor, c.xhot, c.yhot, 2, 3); }),
            "");
        EXPECT_EQ(f.canvas.hotX, c.hotX);
        EXPECT_EQ(f.canvas.hotY, c.hotY);
    }
}

TEST_P(VncCanvasCursorTest, EmptyShapeRemovesTheCursorAndOversizedOneIsRefused) {
    CanvasFixture f = make();
    ASSERT_EQ(f.feed(cat({f.px('W'), {0x80}}),
                     [&] { f.canvas.handleCursorShapeUpdate(kRichCursor, 0, 0, 1, 1); }),
              "");
    ASSERT_TRUE(f.canvas.showSoftCursor);
    // No bytes are supplied, so an empty shape has to be handled without reading colours or masks.
    ASSERT_EQ(f.feed({}, [&] { f.canvas.handleCursorShapeUpdate(kXCursor, 0, 0, 0, 0); }), "");
    EXPECT_FALSE(f.canvas.showSoftCursor);
    EXPECT_EQ(f.canvas.softCursor, nullptr);
    EXPECT_TRUE(f.canvas.softCursorPixels.empty());
    EXPECT_EQ(f.feed({}, [&] { f.canvas.handleCursorShapeUpdate(kXCursor, 0, 0, 1025, 1); }),
              "Cursor shape too large");
}

TEST_P(VncCanvasCursorTest, PositionUpdatesMoveTheCursorOnly) {
    CanvasFixture f = make();
    f.canvas.softCursorMove(100, -3);  // PointerPos: as sent
    EXPECT_EQ(f.canvas.cursorX, 100);
    EXPECT_EQ(f.canvas.cursorY, -3);
    f.canvas.handleCursorPosUpdate(100, 5);  // clamped into the 8 x 6 framebuffer
    EXPECT_EQ(f.canvas.cursorX, 7);
    EXPECT_EQ(f.canvas.cursorY, 5);
    EXPECT_EQ(f.renderAll(), "........|........|........|........|........|........");
}

INSTANTIATE_TEST_SUITE_P(
    Models, VncCanvasCursorTest,
    testing::Combine(testing::Values(C24bit, C256), testing::Values(Feed::Whole, Feed::ByteByByte)),
    [](const testing::TestParamInfo<VncCanvasCursorTest::ParamType>& info) {
        return std::string(std::get<0>(info.param) == C24bit ? "C24bit" : "C256") +
               (std::get<1>(info.param) == Feed::Whole ? "Whole" : "ByteByByte");
    });

}  // namespace
