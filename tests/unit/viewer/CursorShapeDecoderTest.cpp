/*
 * Decodes cursor shapes in both encodings and reads the soft cursor back through the framebuffer's
 * view. In these rectangles x and y carry the hot spot, and w and h the size of the shape. The
 * data holds colours first and then a mask, whose rows are padded to whole bytes. shape turns the
 * result into letters, with '-' where the mask hides a pixel.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/viewer/CursorShapeDecoder.h"
#include "unit/viewer/DecoderFixture.h"

namespace {

using viewer_test::Bytes;
using viewer_test::cat;
using viewer_test::DecoderFixture;
using viewer_test::ModelFeed;

constexpr int32_t kXCursor = -240;
constexpr int32_t kRichCursor = -239;

// The soft cursor's shape as text ("" without one).
std::string shape(DecoderFixture& f) {
    const viewer::Framebuffer::View view = f.fb.view(false);
    if (view.cursor == nullptr) return "";
    return DecoderFixture::renderPixels(view.cursor, view.cursorWidth, 0, 0, view.cursorWidth,
                                        view.cursorHeight);
}

class CursorShapeDecoderTest : public testing::TestWithParam<ModelFeed> {
protected:
    DecoderFixture make() {
        return DecoderFixture(std::get<0>(GetParam()), std::get<1>(GetParam()), 8, 6);
    }
    viewer::CursorShapeDecoder cursor;
};

TEST_P(CursorShapeDecoderTest, XCursorMasksForegroundAndBackground) {
    DecoderFixture f = make();
    // 10 x 2: two bytes a row, the second using only its top two bits.
    const Bytes data = cat({{255, 0, 0, 0, 0, 255},                              // red on blue
                            {0b10101010, 0b11000000, 0b00001111, 0b01000000},    // bitmap
                            {0b11111111, 0b01111111, 0b11110000, 0b10111111}});  // mask
    ASSERT_EQ(f.decode(cursor, {3, 1, 10, 2, kXCursor}, data), "");
    EXPECT_TRUE(f.fb.cursorVisible());
    // A set bitmap bit picks red and a clear one blue, but only where the mask bit is set. In the
    // first row the ninth mask bit is 0, hence the '-'. The second row's four set bitmap bits fall
    // under a clear mask and stay hidden. The spare low six bits of the first mask row are set and
    // must have no effect.
    EXPECT_EQ(shape(f), "RBRBRBRB-R|BBBB----B-");
    const viewer::Framebuffer::View view = f.fb.view(false);
    EXPECT_EQ(view.hotX, 3);
    EXPECT_EQ(view.hotY, 1);
}

TEST_P(CursorShapeDecoderTest, RichCursorTakesPixelsOfTheFormatInForce) {
    DecoderFixture f = make();
    const Bytes data = cat({f.pxs("RGB"
                                  "WY."
                                  "BBB"),
                            {0b10100000, 0b11100000, 0b00000000}});
    ASSERT_EQ(f.decode(cursor, {0, 0, 3, 3, kRichCursor}, data), "");
    EXPECT_TRUE(f.fb.cursorVisible());  // even when the mask hides everything in a row
    // The mask 101 hides the green pixel of the first row. The '.' in the second row is opaque
    // black, which is distinct from a hidden pixel. The last row's pixels are sent although none
    // of them shows.
    EXPECT_EQ(shape(f), "R-B|WY.|---");
}

TEST_P(CursorShapeDecoderTest, HotSpotIsKeptInsideTheShape) {
    struct Case {
        int32_t xhot, yhot, hotX, hotY;
    };
    // The shape is 2 x 3, so the hot spot is limited to columns 0 to 1 and rows 0 to 2: 9,9
    // becomes 1,2, and negative values become 0.
    const Case cases[] = {{9, 9, 1, 2}, {-5, 1, 0, 1}, {1, -1, 1, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.xhot << "," << c.yhot);
        DecoderFixture f = make();
        const Bytes data = cat({f.pxs("RRRRRR"), {0xC0, 0xC0, 0xC0}});
        ASSERT_EQ(f.decode(cursor, {c.xhot, c.yhot, 2, 3, kRichCursor}, data), "");
        const viewer::Framebuffer::View view = f.fb.view(false);
        EXPECT_EQ(view.hotX, c.hotX);
        EXPECT_EQ(view.hotY, c.hotY);
    }
}

TEST_P(CursorShapeDecoderTest, EmptyShapeRemovesTheCursorAndOversizedOneIsRefused) {
    DecoderFixture f = make();
    // A visible cursor is set first, so that its removal can be seen. It is then removed through
    // the other encoding.
    ASSERT_EQ(f.decode(cursor, {0, 0, 1, 1, kRichCursor}, cat({f.px('W'), {0x80}})), "");
    ASSERT_TRUE(f.fb.cursorVisible());
    ASSERT_EQ(f.decode(cursor, {0, 0, 0, 0, kXCursor}, {}), "");
    EXPECT_FALSE(f.fb.cursorVisible());
    EXPECT_EQ(shape(f), "");
    // No data is supplied, so the size has to be refused before the decoder asks for a byte. Width
    // and height are each tested one above 1024.
    EXPECT_EQ(f.decode(cursor, {0, 0, 1025, 1, kXCursor}, {}), "Cursor shape too large");
    EXPECT_EQ(f.decode(cursor, {0, 0, 1, 1025, kRichCursor}, {}), "Cursor shape too large");
    EXPECT_EQ(f.renderAll(), "........|........|........|........|........|........");
}

INSTANTIATE_TEST_SUITE_P(Models, CursorShapeDecoderTest, viewer_test::allModelsAndFeeds(),
                         viewer_test::modelFeedName);

TEST(CursorShapeDecoderStandaloneTest, RichCursorNeedsAPixelFormat) {
    // This framebuffer gets a size but no pixel format, so the decoder cannot know how many bytes
    // a pixel takes.
    viewer::Framebuffer fb;
    fb.resize(4, 4);
    viewer::CursorShapeDecoder cursor;
    // Enough for a 4-byte pixel and its mask byte, so the error cannot come from data running out.
    const Bytes data = {0, 0, 0, 0, 0x80};
    viewer_test::PieceSource in(data, 1);
    try {
        cursor.decode({0, 0, 1, 1, kRichCursor}, in, fb);
        ADD_FAILURE() << "no exception";
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "No pixel format in force");
    }
    EXPECT_FALSE(fb.cursorVisible());
}

}  // namespace
