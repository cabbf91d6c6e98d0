/*
 * Checks which sizes the framebuffer bitmap accepts, how dirty areas of several mappings add up
 * until takeDirty hands them over, and the rectangle kept around the pointer. Pixels are written
 * between map and unmap and read back under lockPixels.
 */
#include <gtest/gtest.h>

#include <functional>

#include "core/viewer/BitmapData.h"
#include "support/TestSupport.h"

namespace {

using testing_support::thrownMessage;

TEST(BitmapDataTest, RejectsSizesOutOfBounds) {
    struct Case {
        int32_t w, h;
        const char* message;
    };
    // The limit applies to each side alone: 16385 is refused even beside a side of 1, while 16384
    // still passes.
    const Case cases[] = {
        {0, 10, "Invalid framebuffer size 0x10"},
        {10, 0, "Invalid framebuffer size 10x0"},
        {-4, 10, "Invalid framebuffer size -4x10"},
        {16385, 1, "Invalid framebuffer size 16385x1"},
        {1, 16385, "Invalid framebuffer size 1x16385"},
        {16384, 1, "<no exception>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h);
        EXPECT_EQ(thrownMessage([&] { TFullBufferBitmapData(c.w, c.h); }), c.message);
    }
}

TEST(BitmapDataTest, StartsOpaqueBlackAndCollectsDirtyAreasUntilTaken) {
    TFullBufferBitmapData bmp(8, 4);
    {
        const auto lock = bmp.lockPixels();
        for (int i = 0; i < 32; ++i) ASSERT_EQ(bmp.pixels()[i], 0xFF000000u) << i;
    }
    EXPECT_TRUE(bmp.takeDirty().empty());

    viewer::MappedPixels px;
    bmp.map(px);
    ASSERT_NE(px.bits, nullptr);
    EXPECT_EQ(px.width, 8);
    EXPECT_EQ(px.height, 4);
    px.row(3)[7] = 0xFF123456u;
    px.dirty = {7, 3, 1, 1};
    bmp.unmap(px);
    EXPECT_EQ(px.bits, nullptr);
    bmp.map(px);
    EXPECT_TRUE(px.dirty.empty());  // each mapping starts with its own dirty area
    px.dirty = {1, 0, 2, 2};
    bmp.unmap(px);

    const viewer::PixelRect dirty = bmp.takeDirty();
    // The areas {7, 3, 1, 1} and {1, 0, 2, 2} merge into their bounding box: columns 1 to 7 and
    // rows 0 to 3, hence 7 x 4.
    EXPECT_EQ(dirty.x, 1);
    EXPECT_EQ(dirty.y, 0);
    EXPECT_EQ(dirty.w, 7);
    EXPECT_EQ(dirty.h, 4);
    EXPECT_TRUE(bmp.takeDirty().empty());
    const auto lock = bmp.lockPixels();
    EXPECT_EQ(bmp.pixels()[bmp.offset(7, 3)], 0xFF123456u);
}

TEST(BitmapDataTest, CursorRectReachesTwoPixelsAroundThePointer) {
    TFullBufferBitmapData bmp(8, 4);
    // The pointer lies outside the 8 x 4 bitmap, which shows that the rectangle is not clipped to
    // it.
    bmp.setCursorRect(10, 20);
    EXPECT_EQ(bmp.cursorRect.x, 8);
    EXPECT_EQ(bmp.cursorRect.y, 18);
    EXPECT_EQ(bmp.cursorRect.x + bmp.cursorRect.w, 12);
    EXPECT_EQ(bmp.cursorRect.y + bmp.cursorRect.h, 22);
}

}  // namespace
