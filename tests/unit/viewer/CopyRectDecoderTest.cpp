#include <gtest/gtest.h>

#include <string>

#include "core/viewer/CopyRectDecoder.h"
#include "core/viewer/RawDecoder.h"
#include "unit/viewer/DecoderFixture.h"

namespace {

using viewer_test::be16;
using viewer_test::cat;
using viewer_test::DecoderFixture;
using viewer_test::ModelFeed;
using viewer_test::rows;

class CopyRectDecoderTest : public testing::TestWithParam<ModelFeed> {
protected:
    DecoderFixture make() {
        return DecoderFixture(std::get<0>(GetParam()), std::get<1>(GetParam()), 4, 4);
    }
    // Paints the 4 x 4 framebuffer with a known picture.
    void paint(DecoderFixture& f) {
        viewer::RawDecoder raw;
        ASSERT_EQ(f.decode(raw, {0, 0, 4, 4, 0}, f.pxs("RGBWY.GBWGYRBWRG")), "");
        ASSERT_EQ(f.renderAll(), kStart);
        f.fb.view();  // takes the painted area
    }
    // The area written since the last call (paint's own area is taken by paint).
    static std::string dirtyArea(DecoderFixture& f) {
        const viewer::PixelRect r = f.fb.view().dirty;
        if (r.empty()) return "nothing";
        return std::to_string(r.x) + "," + std::to_string(r.y) + " " + std::to_string(r.w) + "x" +
               std::to_string(r.h);
    }
    const std::string kStart = rows({"RGBW", "Y.GB", "WGYR", "BWRG"});
    viewer::CopyRectDecoder copy;
};

TEST_P(CopyRectDecoderTest, CopiesOverlappingAreasAsTheyWere) {
    struct Case {
        const char* name;
        uint32_t sx, sy;
        int32_t x, y, w, h;
        std::string expected;
        const char* dirty;
    };
    const Case cases[] = {
        {"right by one", 0, 0, 1, 0, 3, 4, rows({"RRGB", "YY.G", "WWGY", "BBWR"}), "1,0 3x4"},
        {"left by one", 1, 0, 0, 0, 3, 4, rows({"GBWW", ".GBB", "GYRR", "WRGG"}), "0,0 3x4"},
        {"down by one", 0, 0, 0, 1, 4, 3, rows({"RGBW", "RGBW", "Y.GB", "WGYR"}), "0,1 4x3"},
        {"up by one", 0, 1, 0, 0, 4, 3, rows({"Y.GB", "WGYR", "BWRG", "BWRG"}), "0,0 4x3"},
        {"down and right", 0, 0, 1, 1, 3, 3, rows({"RGBW", "YRGB", "WY.G", "BWGY"}), "1,1 3x3"},
        {"up and left", 1, 1, 0, 0, 3, 3, rows({".GBW", "GYRB", "WRGR", "BWRG"}), "0,0 3x3"},
        {"down, left", 1, 0, 0, 2, 3, 2, rows({"RGBW", "Y.GB", "GBWR", ".GBG"}), "0,2 3x2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DecoderFixture f = make();
        paint(f);
        ASSERT_EQ(f.decode(copy, {c.x, c.y, c.w, c.h, 1}, cat({be16(c.sx), be16(c.sy)})), "");
        EXPECT_EQ(f.renderAll(), c.expected);
        EXPECT_EQ(dirtyArea(f), c.dirty);
    }
}

// A copy onto itself (sixteen bytes that may name the whole screen) leaves the picture as it
// is and marks nothing for repainting.
TEST_P(CopyRectDecoderTest, CopyOntoItselfTouchesNothing) {
    for (const viewer::PixelRect r :
         {viewer::PixelRect{0, 0, 4, 4}, viewer::PixelRect{1, 2, 3, 2}}) {
        SCOPED_TRACE(testing::Message() << r.x << "," << r.y << " " << r.w << "x" << r.h);
        DecoderFixture f = make();
        paint(f);
        ASSERT_EQ(
            f.decode(copy, {r.x, r.y, r.w, r.h, 1},
                     cat({be16(static_cast<uint32_t>(r.x)), be16(static_cast<uint32_t>(r.y))})),
            "");
        EXPECT_EQ(f.renderAll(), kStart);
        EXPECT_EQ(dirtyArea(f), "nothing");
    }
}

TEST_P(CopyRectDecoderTest, RejectsSourcesAndTargetsOutsideTheFramebuffer) {
    struct Case {
        const char* name;
        uint32_t sx, sy;
        int32_t x, y, w, h;
        const char* message;
    };
    // A source at column 3 with width 2 would end at 5, past the width of 4. 65535 is the largest
    // 16-bit position: it would turn into -1 if read as signed, and adding the width in 16 bits
    // would wrap to 0. The last case has a valid source, so only the target can be refused.
    const Case cases[] = {
        {"source past the right edge", 3, 0, 0, 0, 2, 1, "CopyRect source outside the framebuffer"},
        {"source past the bottom", 0, 3, 0, 0, 1, 2, "CopyRect source outside the framebuffer"},
        {"source at 65535", 65535, 0, 0, 0, 1, 1, "CopyRect source outside the framebuffer"},
        {"target past the right edge", 0, 0, 3, 0, 2, 1, "Rectangle outside the framebuffer"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DecoderFixture f = make();
        paint(f);
        const viewer_test::Bytes data = cat({be16(c.sx), be16(c.sy)});
        EXPECT_EQ(f.feed(data,
                         [&](rfb::ByteSource& in) {
                             copy.decode({c.x, c.y, c.w, c.h, 1}, in, f.fb);
                         }),
                  c.message);
        // A refused rectangle must leave every pixel as it was, with no part copied.
        EXPECT_EQ(f.renderAll(), kStart);
    }
}

INSTANTIATE_TEST_SUITE_P(Models, CopyRectDecoderTest, viewer_test::allModelsAndFeeds(),
                         viewer_test::modelFeedName);

}  // namespace
