#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "core/viewer/HextileDecoder.h"
#include "unit/viewer/DecoderFixture.h"

namespace {

using viewer_test::Bytes;
using viewer_test::cat;
using viewer_test::DecoderFixture;
using viewer_test::ModelFeed;
using viewer_test::rows;

std::string run(char c, size_t n) { return std::string(n, c); }

class HextileDecoderTest : public testing::TestWithParam<ModelFeed> {
protected:
    DecoderFixture make(int32_t w, int32_t h) {
        return DecoderFixture(std::get<0>(GetParam()), std::get<1>(GetParam()), w, h);
    }
    viewer::HextileDecoder hextile;
};

TEST_P(HextileDecoderTest, VisitsTilesRowByRowLeftToRight) {
    DecoderFixture f = make(18, 18);
    // 17x17 at (1,1): tiles 16x16, 1x16, 16x1, 1x1, each a plain background.
    ASSERT_EQ(f.decode(hextile, {1, 1, 17, 17, 5},
                       cat({{2}, f.px('R'), {2}, f.px('G'), {2}, f.px('B'), {2}, f.px('W')})),
              "");
    std::string expected = run('.', 18);
    for (int i = 0; i < 16; ++i) expected += "|." + run('R', 16) + "G";
    expected += "|." + run('B', 16) + "W";
    EXPECT_EQ(f.renderAll(), expected);
}

TEST_P(HextileDecoderTest, CarriesColoursAcrossTilesAndRawTiles) {
    DecoderFixture f = make(49, 2);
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
    ASSERT_EQ(f.decode(hextile, {0, 0, 49, 2, 5}, stream), "");
    EXPECT_EQ(f.renderAll(), rows({".." + run('W', 14) + "G" + run('W', 15) + run('B', 16) + "Y",
                                   run('W', 16) + "WY" + run('W', 14) + run('B', 16) + "Y"}));
    // A new rectangle starts again from black on black: its subrectangle is not yellow.
    ASSERT_EQ(f.decode(hextile, {2, 0, 1, 1, 5}, {8, 1, 0x00, 0x00}), "");
    EXPECT_EQ(f.render(0, 0, 4, 1), "...W");
}

TEST_P(HextileDecoderTest, StoppedDrawingConsumesTheDataButDrawsNothing) {
    DecoderFixture f = make(4, 2);
    f.fb.setDrawing(false);
    ASSERT_EQ(f.decode(hextile, {0, 0, 2, 2, 5},
                       cat({{2 | 4 | 8 | 16}, f.px('W'), f.px('R'), {1}, f.px('G'), {0x00, 0x00}})),
              "");
    EXPECT_EQ(f.renderAll(), rows({"....", "...."}));
    EXPECT_EQ(hextile.foreground(), 0xFF00FF00u);  // the colour state still follows the stream
}

TEST_P(HextileDecoderTest, RejectsDataReachingOutsideWithoutWritingThere) {
    struct Case {
        const char* name;
        viewer::RectHeader rect;
        std::function<Bytes(DecoderFixture&)> bytes;
        const char* message;
        std::string expected;  // the whole 5x4 framebuffer afterwards
    };
    const Case cases[] = {
        {"past the bottom",
         {0, 2, 2, 3, 5},
         [](DecoderFixture&) { return Bytes{}; },
         "Rectangle outside the framebuffer",
         rows({".....", ".....", ".....", "....."})},
        {"subrectangle beyond its tile",
         {0, 0, 2, 1, 5},
         [](DecoderFixture& f) {
             return cat({{2 | 4 | 8}, f.px('B'), f.px('R'), {1, 0x20, 0x00}});
         },
         "Subrectangle outside its rectangle",
         rows({"BB...", ".....", ".....", "....."})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DecoderFixture f = make(5, 4);
        EXPECT_EQ(f.decode(hextile, c.rect, c.bytes(f)), c.message);
        EXPECT_EQ(f.renderAll(), c.expected);
    }
}

INSTANTIATE_TEST_SUITE_P(Models, HextileDecoderTest, viewer_test::allModelsAndFeeds(),
                         viewer_test::modelFeedName);

}  // namespace
