/*
 * Feeds hand-built RRE and CoRRE rectangles to the decoder and compares the whole framebuffer, one
 * letter per pixel, with the expected picture. Each case builds a framebuffer for the current
 * pixel model and feed, decodes into it and checks the returned text, which is empty on success.
 * The data is a four-byte subrectangle count and a background pixel, then a pixel, position and
 * size per subrectangle.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "core/viewer/RreDecoder.h"
#include "unit/viewer/DecoderFixture.h"

namespace {

using viewer_test::be16;
using viewer_test::be32;
using viewer_test::Bytes;
using viewer_test::cat;
using viewer_test::DecoderFixture;
using viewer_test::ModelFeed;
using viewer_test::rows;

class RreDecoderTest : public testing::TestWithParam<ModelFeed> {
protected:
    DecoderFixture make(int32_t w, int32_t h) {
        return DecoderFixture(std::get<0>(GetParam()), std::get<1>(GetParam()), w, h);
    }
    // The flag selects the compact form: false reads two-byte coordinates, true one-byte ones.
    viewer::RreDecoder rre{false};
    viewer::RreDecoder corre{true};
};

TEST_P(RreDecoderTest, FillsBackgroundThenSubrectangles) {
    DecoderFixture f = make(6, 4);
    // RRE: background blue, red 2x2 at (1,0), green 1x1 at (3,2), offsets from (1,1).
    ASSERT_EQ(f.decode(rre, {1, 1, 5, 3, 2},
                       cat({be32(2), f.px('B'), f.px('R'), be16(1), be16(0), be16(2), be16(2),
                            f.px('G'), be16(3), be16(2), be16(1), be16(1)})),
              "");
    // Offsets add to the rectangle's origin (1,1): red at (1,0) lands on columns 2-3 of rows 1-2,
    // green at (3,2) on column 4 of row 3.
    EXPECT_EQ(f.renderAll(), rows({"......", ".BRRBB", ".BRRBB", ".BBBGB"}));

    // CoRRE: one byte a coordinate; white 1x3 at (0,0) of a rectangle at (0,0).
    ASSERT_EQ(f.decode(corre, {0, 0, 2, 4, 4}, cat({be32(1), f.px('Y'), f.px('W'), {0, 0, 1, 3}})),
              "");
    // Drawn over the first picture: columns 0-1 are replaced, the rest stays.
    EXPECT_EQ(f.renderAll(), rows({"WY....", "WYRRBB", "WYRRBB", "YYBBGB"}));
}

TEST_P(RreDecoderTest, WithoutSubrectanglesReadsOnlyTheBackground) {
    DecoderFixture f = make(3, 2);
    ASSERT_EQ(f.decode(rre, {0, 0, 2, 2, 2}, cat({be32(0), f.px('G')})), "");
    EXPECT_EQ(f.renderAll(), rows({"GG.", "GG."}));
}

TEST_P(RreDecoderTest, RejectsDataReachingOutsideWithoutWritingThere) {
    struct Case {
        const char* name;
        bool compact;
        viewer::RectHeader rect;
        // A function, because the pixel bytes depend on the fixture, which is built only inside
        // the loop.
        std::function<Bytes(DecoderFixture&)> bytes;
        const char* message;
        std::string expected;  // the whole 5x4 framebuffer afterwards
    };
    const std::string blank = rows({".....", ".....", ".....", "....."});
    // The first two cases supply no data, so the refusal has to come from the rectangle header
    // alone. The last two fail once the background is drawn, so it remains in the expected
    // picture.
    const Case cases[] = {
        {"negative origin",
         false,
         {-1, 0, 2, 2, 2},
         [](DecoderFixture&) { return Bytes{}; },
         "Rectangle outside the framebuffer",
         blank},
        {"CoRRE past the bottom",
         true,
         {0, 3, 1, 2, 4},
         [](DecoderFixture&) { return Bytes{}; },
         "Rectangle outside the framebuffer",
         blank},
        {"RRE subrectangle beyond its rectangle",
         false,
         {0, 0, 2, 2, 2},
         [](DecoderFixture& f) {
             // 1 + 2 exceeds the width 2, although column 2 exists in the framebuffer. Nothing is
             // clipped: the pixel at (1,1) stays blue.
             return cat({be32(1), f.px('B'), f.px('R'), be16(1), be16(1), be16(2), be16(1)});
         },
         "Subrectangle outside its rectangle",
         rows({"BB...", "BB...", ".....", "....."})},
        {"CoRRE subrectangle beyond its rectangle",
         true,
         {1, 1, 2, 2, 4},
         [](DecoderFixture& f) {
             // 2 + 1 exceeds the height 2.
             return cat({be32(1), f.px('B'), f.px('R'), {0, 2, 1, 1}});
         },
         "Subrectangle outside its rectangle",
         rows({".....", ".BB..", ".BB..", "....."})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new framebuffer per case keeps earlier drawing out, while the decoders are reused
        // after a failure.
        DecoderFixture f = make(5, 4);
        EXPECT_EQ(f.decode(c.compact ? corre : rre, c.rect, c.bytes(f)), c.message);
        EXPECT_EQ(f.renderAll(), c.expected);
    }
}

INSTANTIATE_TEST_SUITE_P(Models, RreDecoderTest, viewer_test::allModelsAndFeeds(),
                         viewer_test::modelFeedName);

}  // namespace
