/*
 * Checks the first size chosen for the viewer window's client area, from desktop size, display
 * scale, work area, key panel margin and frame, against a table of worked cases; results are whole
 * units, rounded to the nearest.
 */
#include <gtest/gtest.h>

#include "core/viewer/WindowSizing.h"

namespace {

TEST(WindowSizingTest, SizesTheClientAreaForTheDesktop) {
    struct Case {
        const char* name;
        // For 1920 x 1200 the frame leaves 1040 - 30 = 1010 in height, and 1010 * 1920 / 1200
        // gives a width of 1616. With a margin of 60 the picture gets 950, so the width is 1520,
        // and the client height returns to 950 + 60 = 1010.
        viewer::SizingInput in;
        int32_t width;
        int32_t height;
    };
    // Work area 1920 × 1040 units with a 2 × 30 unit frame unless a row says otherwise.
    const Case cases[] = {
        {"fits at one pixel per pixel", {1280, 720, 1.0, 1920, 1040, 0, 2, 30, false}, 1280, 720},
        {"device pixels at scale 2", {1280, 720, 2.0, 1920, 1040, 0, 2, 30, false}, 640, 360},
        {"too tall: height of the work area, aspect kept",
         {1920, 1200, 1.0, 1920, 1040, 0, 2, 30, false},
         1616,
         1010},
        {"fit mode always takes the work area's height",
         {800, 600, 1.0, 1920, 1040, 0, 2, 30, true},
         800,
         600},
        {"fit mode on a large desktop", {3840, 2160, 1.0, 1920, 1040, 0, 2, 30, true}, 1796, 1010},
        {"too wide: width of the work area less 10, aspect kept",
         {3840, 1000, 1.0, 1920, 1040, 0, 2, 30, false},
         1910,
         497},
        {"key panel margin comes off the picture and back on the client",
         {1920, 1200, 1.0, 1920, 1040, 60, 2, 30, false},
         1520,
         1010},
        {"4K at scale 2 is still too tall",
         {3840, 2160, 2.0, 1920, 1040, 0, 2, 30, false},
         1796,
         1010},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const viewer::ClientSize size = viewer::initialClientSize(c.in);
        EXPECT_EQ(size.width, c.width);
        EXPECT_EQ(size.height, c.height);
    }
}

}  // namespace
