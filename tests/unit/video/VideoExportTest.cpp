// The video exporter: decoded back, a video has the recording's duration, a frame for each
// interval showing the framebuffer at the interval's end (also for odd sizes, padded), and the
// partner's ID and time in its metadata, in WebM/VP9 and MP4/H.264. Bad recordings, bad
// options and a cancel fail cleanly: no file appears and an existing one stays as it was.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "core/util/Errors.h"
#include "core/video/VideoExport.h"
#include "support/TestSupport.h"
#include "unit/video/VideoTestSupport.h"

namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;
using testing_support::thrownMessage;
using video_test::Paint;

std::set<std::string> filesIn(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename());
    return names;
}

// Mean over the picture of the largest channel difference of each pixel.
double meanDifference(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b, int32_t width,
                      int32_t height) {
    double sum = 0;
    for (int32_t y = 0; y < height; ++y) {
        for (int32_t x = 0; x < width; ++x) {
            sum += video_test::maxChannelDifference(a, b, width, x, y, x + 1, y + 1);
        }
    }
    return sum / (double(width) * height);
}

// The picture's first width x height pixels out of a videoWidth-wide one.
std::vector<uint32_t> crop(const std::vector<uint32_t>& frame, int32_t videoWidth, int32_t width,
                           int32_t height) {
    std::vector<uint32_t> out;
    for (int32_t y = 0; y < height; ++y) {
        out.insert(out.end(), frame.begin() + y * videoWidth,
                   frame.begin() + y * videoWidth + width);
    }
    return out;
}

struct Case {
    const char* ending;
    int32_t width;
    int32_t height;
    int32_t fps;
    const char* codec;
};

class VideoExportTest : public testing::TestWithParam<Case> {};

// Four distinct states: red at once (inside frame 0 at either rate), a green left half at 1 s, a
// blue bottom-right quarter at 1.45 s and a yellow square at 2.33 s, the end.
std::vector<Paint> paintsFor(int32_t w, int32_t h) {
    return {{30, 0, 0, w, h, 0xC03020},
            {1000, 0, 0, w / 2, h, 0x20B040},
            {1450, w / 2, h / 2, w - w / 2, h - h / 2, 0x3050D0},
            {2330, w / 4, h / 4, w / 2, h / 2, 0xE0E020}};
}

TEST_P(VideoExportTest, FramesDurationAndMetadataFollowTheRecording) {
    const Case c = GetParam();
    TempDir dir;
    const std::string rec = (dir.path() / "s.rec").string();
    const std::string out = (dir.path() / (std::string("s") + c.ending)).string();
    const std::vector<Paint> paints = paintsFor(c.width, c.height);
    video_test::writeRecording(rec, c.width, c.height, paints);

    std::vector<double> progress;
    video::ExportOptions options;
    options.fps = c.fps;
    const video::ExportResult result = video::exportRecording(rec, out, options, [&](double done) {
        progress.push_back(done);
        return true;
    });
    EXPECT_FALSE(result.cancelled);
    EXPECT_EQ(filesIn(dir.path()), (std::set<std::string>{"s.rec", fs::path(out).filename()}));
    ASSERT_FALSE(progress.empty());
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
    EXPECT_EQ(progress.back(), 1.0);

    const video_test::DecodedVideo video = video_test::decodeVideo(out);
    ASSERT_EQ(video.error, "");
    EXPECT_EQ(video.codec, c.codec);
    const int32_t videoWidth = (c.width + 1) / 2 * 2, videoHeight = (c.height + 1) / 2 * 2;
    EXPECT_EQ(video.width, videoWidth);
    EXPECT_EQ(video.height, videoHeight);
    EXPECT_DOUBLE_EQ(video.fps, c.fps);
    const double frameSeconds = 1.0 / c.fps;
    EXPECT_NEAR(video.durationSeconds, 2.330, frameSeconds);
    ASSERT_EQ(int64_t(video.frames.size()), result.frames);
    EXPECT_NEAR(result.frames * frameSeconds, 2.330, frameSeconds);

    // Frame k covers [k, k+1) / fps and shows what was painted before its end.
    for (size_t k = 0; k < video.frames.size(); ++k) {
        SCOPED_TRACE(testing::Message() << "frame " << k);
        const std::vector<uint32_t> expected =
            video_test::expectedPixels(c.width, c.height, paints, (double(k) + 1) * 1000 / c.fps);
        const std::vector<uint32_t> shown = crop(video.frames[k], videoWidth, c.width, c.height);
        ASSERT_LT(meanDifference(shown, expected, c.width, c.height), 12);
    }
    // The first and the last frame closely inside each painted area (the edges blur).
    const std::vector<uint32_t> first = crop(video.frames.front(), videoWidth, c.width, c.height);
    const std::vector<uint32_t> last = crop(video.frames.back(), videoWidth, c.width, c.height);
    const std::vector<uint32_t> atStart =
        video_test::expectedPixels(c.width, c.height, paints, 1000.0 / c.fps);
    const std::vector<uint32_t> atEnd = video_test::expectedPixels(c.width, c.height, paints, 2331);
    EXPECT_LE(video_test::maxChannelDifference(first, atStart, c.width, 0, 0, c.width, c.height),
              24);
    const int32_t w = c.width, h = c.height;
    for (const auto& [x0, y0, x1, y1] : std::vector<std::array<int32_t, 4>>{
             {2, 2, w / 4 - 2, h - 2},                                 // green
             {w * 3 / 4 + 2, h / 2 + 2, w, h},                         // blue
             {w / 2 + 2, 2, w - 2, h / 4 - 2},                         // still red
             {w / 4 + 2, h / 4 + 2, w * 3 / 4 - 2, h * 3 / 4 - 2}}) {  // yellow
        SCOPED_TRACE(testing::Message() << "area " << x0 << "," << y0);
        EXPECT_LE(video_test::maxChannelDifference(last, atEnd, c.width, x0, y0, x1, y1), 24);
    }
    // An odd side is padded with a copy of the last column or row.
    if (videoWidth != w) {
        for (int32_t y = 2; y < h - 2; ++y) {
            const uint32_t edge = video.frames.back()[y * videoWidth + w - 1];
            const uint32_t pad = video.frames.back()[y * videoWidth + w];
            EXPECT_LE(video_test::maxChannelDifference({edge}, {pad}, 1, 0, 0, 1, 1), 24) << y;
        }
    }

    EXPECT_NE(video.metadata.at("title").find("123456789"), std::string::npos);
    EXPECT_NE(video.metadata.at("comment").find("123456789"), std::string::npos);
    EXPECT_NE(video.metadata.at("comment").find("anna@ws:0"), std::string::npos);
    EXPECT_EQ(video.metadata.at("creation_time").substr(0, 19), "2025-12-14T08:13:20");
}

INSTANTIATE_TEST_SUITE_P(Formats, VideoExportTest,
                         testing::Values(Case{".webm", 64, 48, 10, "vp9"},
                                         Case{".mp4", 64, 48, 10, "h264"},
                                         Case{".webm", 33, 25, 25, "vp9"},
                                         Case{".MP4", 33, 25, 25, "h264"}),
                         [](const testing::TestParamInfo<Case>& p) {
                             return std::string(p.param.codec) + "_" +
                                    std::to_string(p.param.width) + "x" +
                                    std::to_string(p.param.height);
                         });

// A first-version recording has one block at time 0: one frame of the final picture.
TEST(VideoExportFileTest, FirstVersionRecordingBecomesOneFrame) {
    TempDir dir;
    const Paint paint{0, 0, 0, 16, 16, 0x2080E0};
    std::string file = "LUMREC01";
    file += std::string("\x00\x10\x00\x10\x01\x00", 6) + std::string(16, '\0');
    file += std::string("\x00\x00\x00\x01x", 5);
    const std::string stream = video_test::rawUpdate(paint);
    for (int shift = 56; shift >= 0; shift -= 8) file += char(uint64_t(stream.size()) >> shift);
    file += stream;
    testing_support::writeFile(dir.path() / "old.rec", file);
    const std::string out = (dir.path() / "old.webm").string();
    const video::ExportResult result =
        video::exportRecording((dir.path() / "old.rec").string(), out, {}, nullptr);
    EXPECT_EQ(result.frames, 1);
    const video_test::DecodedVideo video = video_test::decodeVideo(out);
    ASSERT_EQ(video.frames.size(), 1u);
    EXPECT_LE(
        video_test::maxChannelDifference(
            video.frames[0], video_test::expectedPixels(16, 16, {paint}, 1), 16, 0, 0, 16, 16),
        24);
    EXPECT_EQ(video.metadata.count("creation_time"), 0u);  // not known in the old format
}

std::string updateHeader(int32_t x, int32_t y, int32_t w, int32_t h) {
    std::string raw = video_test::rawUpdate({0, x, y, w, h, 0});
    return raw.substr(0, 16);
}

// Damaged and hostile recordings end the export with a message naming the file and the fault;
// an existing video of the same name stays as it was and no other file appears.
TEST(VideoExportFileTest, BadRecordingsFailClearlyAndTouchNoFile) {
    struct Bad {
        const char* what;
        std::function<void(const std::string& path)> write;
        const char* message;
    };
    const std::string valid = [] {
        TempDir d;
        video_test::writeRecording((d.path() / "v.rec").string(), 16, 16,
                                   {{10, 0, 0, 16, 16, 0xFFFFFF}});
        return testing_support::readFile(d.path() / "v.rec");
    }();
    const std::vector<Bad> cases = {
        {"not a recording", [](const std::string& p) { testing_support::writeFile(p, "hello"); },
         "is not a recording"},
        {"header cut short",
         [&](const std::string& p) { testing_support::writeFile(p, valid.substr(0, 30)); },
         "recording is truncated"},
        {"no blocks",
         [](const std::string& p) { video_test::writeMessages(p, 16, 16, {}, "1", 1); },
         "holds no screen update"},
        {"zero width",
         [](const std::string& p) {
             video_test::writeMessages(p, 0, 16, {{5, std::string(1, '\x02')}}, "1", 1);
         },
         "is damaged: Invalid framebuffer size 0x16"},
        {"rectangle outside",
         [](const std::string& p) {
             video_test::writeRecording(p, 16, 16, {{10, 8, 0, 9, 1, 0xFF}});
         },
         "is damaged: Framebuffer update rectangle too large"},
        {"unknown message",
         [](const std::string& p) {
             video_test::writeMessages(p, 16, 16, {{5, std::string(1, '\x99')}}, "1", 1);
         },
         "is damaged: Unknown RFB message type 153"},
        {"a day and more",
         [](const std::string& p) {
             video_test::writeRecording(
                 p, 16, 16, {{10, 0, 0, 1, 1, 0}, {24 * 3600 * 1000 + 1, 0, 0, 1, 1, 0}});
         },
         "is damaged: it claims to last more than 24 hours"},
        {"message cut inside its block",
         [](const std::string& p) {
             video_test::writeMessages(p, 16, 16, {{5, updateHeader(0, 0, 16, 16) + "abc"}}, "1",
                                       1);
         },
         "is damaged: End of recording"},
    };
    for (const Bad& bad : cases) {
        SCOPED_TRACE(bad.what);
        TempDir dir;
        const std::string rec = (dir.path() / "bad.rec").string();
        const std::string out = (dir.path() / "bad.mp4").string();
        bad.write(rec);
        testing_support::writeFile(out, "the previous video");
        const std::string message =
            thrownMessage([&] { video::exportRecording(rec, out, {}, nullptr); });
        EXPECT_NE(message.find(bad.message), std::string::npos) << message;
        EXPECT_NE(message.find("bad.rec"), std::string::npos) << message;
        EXPECT_EQ(testing_support::readFile(out), "the previous video");
        EXPECT_EQ(filesIn(dir.path()), (std::set<std::string>{"bad.rec", "bad.mp4"}));
    }
}

// Unusable names and frame rates are refused before any work; a cancel leaves nothing.
TEST(VideoExportFileTest, OptionsAndCancelLeaveNoFile) {
    TempDir dir;
    const std::string rec = (dir.path() / "s.rec").string();
    video_test::writeRecording(rec, 32, 32, paintsFor(32, 32));
    const std::string webm = (dir.path() / "s.webm").string();

    EXPECT_EQ(video::videoFormatFor("a/b.WebM").encoder, "libvpx-vp9");
    EXPECT_EQ(video::videoFormatFor("b.mp4").muxer, "mp4");
    const std::string avi = thrownMessage(
        [&] { video::exportRecording(rec, (dir.path() / "s.avi").string(), {}, nullptr); });
    EXPECT_NE(avi.find("must end in .webm (VP9) or .mp4 (H.264)"), std::string::npos) << avi;
    for (int32_t fps : {0, 61}) {
        video::ExportOptions options;
        options.fps = fps;
        EXPECT_NE(thrownMessage([&] {
                      video::exportRecording(rec, webm, options, nullptr);
                  }).find("use 1 to 60"),
                  std::string::npos);
    }
    const std::string noFolder = thrownMessage([&] {
        video::exportRecording(rec, (dir.path() / "missing" / "s.webm").string(), {}, nullptr);
    });
    EXPECT_NE(noFolder.find("Cannot write"), std::string::npos) << noFolder;

    // Cancelled at once and half-way: no file either time.
    for (int allowed : {0, 10}) {
        int calls = 0;
        const video::ExportResult result =
            video::exportRecording(rec, webm, {}, [&](double) { return calls++ < allowed; });
        EXPECT_TRUE(result.cancelled);
        EXPECT_EQ(calls, allowed + 1);
        EXPECT_EQ(filesIn(dir.path()), std::set<std::string>{"s.rec"});
    }
}

}  // namespace
