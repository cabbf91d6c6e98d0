#include <gtest/gtest.h>

#include <string>

#include "core/viewer/RawDecoder.h"
#include "unit/viewer/DecoderFixture.h"

namespace {

using viewer_test::DecoderFixture;
using viewer_test::ModelFeed;
using viewer_test::rows;

// Every case runs in the 24-bit and the 256-colour model and with every feed: the expected
// framebuffer is the same in all of them.
class RawDecoderTest : public testing::TestWithParam<ModelFeed> {
protected:
    DecoderFixture make(int32_t w, int32_t h) {
        return DecoderFixture(std::get<0>(GetParam()), std::get<1>(GetParam()), w, h);
    }
    viewer::RawDecoder raw;
};

TEST_P(RawDecoderTest, DrawsRowByRow) {
    DecoderFixture f = make(5, 6);
    ASSERT_EQ(f.decode(raw, {1, 1, 3, 2, 0},
                       f.pxs("RGB"
                             "WY.")),
              "");
    EXPECT_EQ(f.renderAll(), rows({".....", ".RGB.", ".WY..", ".....", ".....", "....."}));
}

// Full-width rows of 64 KiB (32-bit pixels): read straight into the framebuffer when at hand,
// else in several buffered chunks; both give every row.
TEST_P(RawDecoderTest, WideRectangleComesOutWholeInEveryFeed) {
    constexpr int32_t kWidth = 16384, kHeight = 10;
    DecoderFixture f = make(kWidth, kHeight);
    const std::string letters = "RGBWY";
    std::string flat, expected;
    for (int32_t y = 0; y < kHeight; ++y) {
        if (y != 0) expected += '|';
        for (int32_t x = 0; x < kWidth; ++x) {
            flat += letters[(x + 3 * y) % 5];
            expected += letters[(x + 3 * y) % 5];
        }
    }
    ASSERT_EQ(f.decode(raw, {0, 0, kWidth, kHeight, 0}, f.pxs(flat)), "");
    EXPECT_EQ(f.renderAll(), expected);
}

TEST_P(RawDecoderTest, RejectsRectanglesOutsideTheFramebuffer) {
    const viewer::RectHeader cases[] = {{3, 0, 3, 1, 0}, {0, 3, 1, 2, 0}, {-1, 0, 1, 1, 0}};
    for (const viewer::RectHeader& r : cases) {
        SCOPED_TRACE(testing::Message() << r.x << "," << r.y << " " << r.w << "x" << r.h);
        DecoderFixture f = make(5, 4);
        EXPECT_EQ(f.decode(raw, r, f.pxs(std::string(size_t(r.w * r.h), 'R'))),
                  "Rectangle outside the framebuffer");
        EXPECT_EQ(f.renderAll(), rows({".....", ".....", ".....", "....."}));
    }
}

TEST_P(RawDecoderTest, StoppedDrawingConsumesTheDataButDrawsNothing) {
    DecoderFixture f = make(4, 2);
    f.fb.setDrawing(false);
    ASSERT_EQ(f.decode(raw, {0, 0, 4, 1, 0}, f.pxs("RGBW")), "");
    EXPECT_EQ(f.renderAll(), rows({"....", "...."}));
}

INSTANTIATE_TEST_SUITE_P(Models, RawDecoderTest, viewer_test::allModelsAndFeeds(),
                         viewer_test::modelFeedName);

}  // namespace
