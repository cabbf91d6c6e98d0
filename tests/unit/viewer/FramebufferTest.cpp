/*
 * Checks the framebuffer through its public calls: resizing, drawing, the dirty area, rectangle
 * checks and the cursor. A size must be set before an update can map pixels, and a pixel format
 * before checkRect accepts a rectangle. Drawing goes through an Update that maps the pixels and
 * gathers its own dirty area; a View taken later shows the pixels together with the joined areas
 * of the updates before it. Errors are compared by their message text.
 */
#include <gtest/gtest.h>

#include <functional>

#include "core/viewer/Framebuffer.h"
#include "support/TestSupport.h"

namespace {

using testing_support::thrownMessage;
using viewer::Framebuffer;

// A 2x3 framebuffer is set up before each attempt, so a refused size must leave both sides and the
// six pixels as they were. The pixel limit is inclusive: 8192 x 4096 is exactly 33554432 and
// passes, while one more row adds 8192 pixels and fails.
TEST(FramebufferTest, RejectsSizesOutOfBoundsAndKeepsThePixels) {
    struct Case {
        int32_t w, h;
        const char* message;
    };
    const Case cases[] = {
        {0, 10, "Invalid framebuffer size 0x10"},
        {10, 0, "Invalid framebuffer size 10x0"},
        {-4, 10, "Invalid framebuffer size -4x10"},
        {16385, 1, "Invalid framebuffer size 16385x1"},
        {1, 16385, "Invalid framebuffer size 1x16385"},
        {16384, 1, "<no exception>"},
        // Bounded by the pixels too: two sides within bounds may still be too many.
        {16384, 16384, "Framebuffer size 16384x16384 is too large (more than 33554432 pixels)"},
        {8192, 4097, "Framebuffer size 8192x4097 is too large (more than 33554432 pixels)"},
        {8192, 4096, "<no exception>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h);
        Framebuffer fb;
        fb.resize(2, 3);
        EXPECT_EQ(thrownMessage([&] { fb.resize(c.w, c.h); }), c.message);
        if (std::string(c.message) != "<no exception>") {
            EXPECT_EQ(fb.width(), 2);
            EXPECT_EQ(fb.height(), 3);
            EXPECT_EQ(fb.copyPixels().size(), 6u);
        }
    }
}

TEST(FramebufferTest, StartsOpaqueBlackAndCollectsDirtyAreasUntilTaken) {
    Framebuffer fb;
    fb.resize(8, 4);
    {
        const Framebuffer::View view = fb.view();
        ASSERT_NE(view.pixels, nullptr);
        for (int i = 0; i < 32; ++i) ASSERT_EQ(view.pixels[i], 0xFF000000u) << i;
        // A new framebuffer is dirty as a whole.
        EXPECT_EQ(view.dirty.w, 8);
        EXPECT_EQ(view.dirty.h, 4);
    }
    // The view above took the dirty area with it, so a second one finds nothing new.
    EXPECT_TRUE(fb.view().dirty.empty());

    {
        Framebuffer::Update update(fb);
        ASSERT_TRUE(update.mapped());
        EXPECT_EQ(update.pixels().width, 8);
        EXPECT_EQ(update.pixels().height, 4);
        Framebuffer::fillRect(update.pixels(), 7, 3, 5, 5, 0xFF123456u);  // clipped to 1 x 1
    }
    {
        Framebuffer::Update update(fb);
        EXPECT_TRUE(update.pixels().dirty.empty());  // each update starts with its own area
        const uint32_t src[4] = {1, 2, 3, 4};
        Framebuffer::drawPixels(update.pixels(), -1, 0, src, 2, 2);  // left column clipped
    }
    // The two updates touched only the 1x1 corner at (7,3) and column 0 of rows 0 and 1. The dirty
    // area is one rectangle around both, which is why it spans the full 8x4.
    const Framebuffer::View view = fb.view(false);
    EXPECT_EQ(view.dirty.x, 0);
    EXPECT_EQ(view.dirty.y, 0);
    EXPECT_EQ(view.dirty.w, 8);
    EXPECT_EQ(view.dirty.h, 4);
    EXPECT_EQ(view.pixels[7 + 3 * 8], 0xFF123456u);
    // The source rows are {1, 2} and {3, 4}. Drawn at x = -1 they lose 1 and 3, so 2 lands at
    // index 0 and 4 at index 8, the start of the second row.
    EXPECT_EQ(view.pixels[0], 2u);
    EXPECT_EQ(view.pixels[8], 4u);
    EXPECT_EQ(view.pixels[1], 0xFF000000u);
}

TEST(FramebufferTest, UpdateMapsNothingWhileDrawingIsOffOrBeforeTheFirstSize) {
    Framebuffer fb;
    // The temporary Update ends with its statement, so none is still open when the size or the
    // drawing switch changes.
    EXPECT_FALSE(Framebuffer::Update(fb).mapped());
    fb.resize(2, 2);
    fb.setDrawing(false);
    EXPECT_FALSE(Framebuffer::Update(fb).mapped());
    fb.setDrawing(true);
    EXPECT_TRUE(Framebuffer::Update(fb).mapped());
}

TEST(FramebufferTest, CheckRectWantsAPixelFormatAndTheWholeRectangleInside) {
    Framebuffer fb;
    fb.resize(4, 3);
    EXPECT_EQ(thrownMessage([&] { fb.checkRect(0, 0, 1, 1); }), "No pixel format in force");
    // One byte per pixel can index 256 colours; a palette of 255 entries therefore does not count
    // as a format in force.
    fb.setPixelFormat(1, std::vector<uint32_t>(255));
    EXPECT_EQ(thrownMessage([&] { fb.checkRect(0, 0, 1, 1); }), "No pixel format in force");
    fb.setPixelFormat(4, {});
    struct Case {
        int32_t x, y, w, h;
        const char* message;
    };
    // An empty rectangle may sit on the far corner, as 4 + 0 does not pass 4. With x = 0x7FFFFFFF,
    // x + w does not fit into int32_t, so the check must not depend on that sum.
    const Case cases[] = {
        {0, 0, 4, 3, "<no exception>"},
        {4, 3, 0, 0, "<no exception>"},
        {1, 0, 4, 1, "Rectangle outside the framebuffer"},
        {0, 1, 1, 3, "Rectangle outside the framebuffer"},
        {-1, 0, 1, 1, "Rectangle outside the framebuffer"},
        {0, 0, -1, 1, "Rectangle outside the framebuffer"},
        {0x7FFFFFFF, 0, 1, 1, "Rectangle outside the framebuffer"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.x << "," << c.y << " " << c.w << "x" << c.h);
        EXPECT_EQ(thrownMessage([&] { fb.checkRect(c.x, c.y, c.w, c.h); }), c.message);
    }
}

TEST(FramebufferTest, CursorMovesAsGivenAndItsShapeComesWithTheView) {
    Framebuffer fb;
    fb.resize(8, 6);
    fb.moveCursor(100, -3);  // PointerPos: as sent
    // The hotspot (5,-1) lies outside the 2x2 shape and is clamped to (1,0), whereas the cursor
    // position above stays as given even outside the framebuffer.
    fb.setCursorShape({0xFFFF0000u, 0, 0, 0xFF00FF00u}, 2, 2, 5, -1);
    const Framebuffer::View view = fb.view();
    EXPECT_EQ(view.cursorX, 100);
    EXPECT_EQ(view.cursorY, -3);
    ASSERT_NE(view.cursor, nullptr);
    EXPECT_EQ(view.cursor[3], 0xFF00FF00u);
    EXPECT_EQ(view.hotX, 1);
    EXPECT_EQ(view.hotY, 0);
}

}  // namespace
