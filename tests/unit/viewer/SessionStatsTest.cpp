// SessionStats on a fake clock: what falls out of the one-second window, the wire rates from
// byte totals, the round trip from the oldest unanswered request, and the text the window, the
// overlay and lumora-cli show.
#include <gtest/gtest.h>

#include <string>

#include "core/viewer/SessionStats.h"
#include "core/viewer/UpdateDecoder.h"
#include "support/TestSupport.h"

namespace {

using viewer::EncodingBytes;
using viewer::SessionFigures;
using viewer::SessionStats;
namespace enc = viewer::encoding;

// "TIGHT 900, COPYRECT 100" for comparing whole lists at once.
std::string list(const std::vector<EncodingBytes>& encodings) {
    std::string text;
    for (const EncodingBytes& e : encodings) {
        text += (text.empty() ? "" : ", ") + viewer::encodingLabel(e.encoding) + " " +
                std::to_string(e.bytes);
    }
    return text;
}

class SessionStatsTest : public testing::Test {
protected:
    // One update of the given rectangles that takes decodeMs from first byte to last rectangle.
    void update(std::initializer_list<EncodingBytes> rects, int64_t decodeMs) {
        stats.updateBegun();
        for (const EncodingBytes& r : rects) stats.rectangleRead(r.encoding, r.bytes);
        clock.advance(decodeMs);
        stats.updateEnded();
    }

    testing_support::FakeClock clock;
    SessionStats stats{clock};
};

TEST_F(SessionStatsTest, CountsTheLastSecondAndKeepsTotals) {
    update({{enc::kTight, 900}, {enc::kCopyRect, 100}}, 4);
    stats.framePainted(2000);
    clock.advance(600);
    update({{enc::kZRLE, 300}, {enc::kTight, 0}}, 6);
    stats.framePainted(4000);

    SessionFigures f = stats.snapshot();
    EXPECT_EQ(f.updatesPerSecond, 2);
    EXPECT_EQ(f.framesPerSecond, 2);
    EXPECT_EQ(f.decodeMs, 5);
    EXPECT_EQ(f.paintMs, 3);
    EXPECT_EQ(list(f.encodings), "TIGHT 900, ZRLE 300, COPYRECT 100");

    // The first update ended 1000 ms ago: it no longer counts; the totals keep it.
    clock.advance(394);
    f = stats.snapshot();
    EXPECT_EQ(f.updatesPerSecond, 1);
    EXPECT_EQ(f.framesPerSecond, 1);
    EXPECT_EQ(f.decodeMs, 6);
    EXPECT_EQ(f.paintMs, 4);
    EXPECT_EQ(list(f.encodings), "ZRLE 300, TIGHT 0");
    EXPECT_EQ(f.updatesReceived, 2);
    EXPECT_EQ(f.framesPainted, 2);
    EXPECT_EQ(list(f.totalEncodings), "TIGHT 900, ZRLE 300, COPYRECT 100");

    // A quiet screen: no rates, but the last times measured stay on show.
    clock.advance(5000);
    f = stats.snapshot();
    EXPECT_EQ(f.updatesPerSecond, 0);
    EXPECT_EQ(f.framesPerSecond, 0);
    EXPECT_TRUE(f.encodings.empty());
    EXPECT_EQ(f.decodeMs, 6);
    EXPECT_EQ(f.paintMs, 4);
}

TEST_F(SessionStatsTest, WireRatesComeFromTheTotalsOfTheLastSecond) {
    stats.noteWireTotals(1000, 50);  // the socket had carried the handshake already
    clock.advance(500);
    stats.noteWireTotals(6000, 150);
    // A young session: what arrived so far is its last second, not scaled up.
    SessionFigures f = stats.snapshot();
    EXPECT_EQ(f.bytesInPerSecond, 5000);
    EXPECT_EQ(f.bytesOutPerSecond, 100);

    clock.advance(1000);
    stats.noteWireTotals(21000, 350);
    f = stats.snapshot();
    EXPECT_EQ(f.bytesInPerSecond, 15000);
    EXPECT_EQ(f.bytesOutPerSecond, 200);
    EXPECT_EQ(f.bytesIn, 20000u);
    EXPECT_EQ(f.bytesOut, 300u);

    // The newest total at hand before the window is 2 s old: the rate is spread over 2 s.
    clock.advance(2000);
    stats.noteWireTotals(30000, 350);
    f = stats.snapshot();
    EXPECT_EQ(f.bytesInPerSecond, 4500);
    EXPECT_EQ(f.bytesOutPerSecond, 0);
}

TEST_F(SessionStatsTest, RoundTripRunsFromTheOldestUnansweredRequest) {
    EXPECT_EQ(stats.snapshot().roundTripMs, -1);
    stats.requestSent();
    clock.advance(10);
    stats.requestSent();  // a second request while the first waits: the first still counts
    clock.advance(30);
    update({{enc::kRaw, 10}}, 0);
    EXPECT_EQ(stats.snapshot().roundTripMs, 40);
    // An update nobody asked for since is no answer.
    clock.advance(100);
    update({{enc::kRaw, 10}}, 0);
    EXPECT_EQ(stats.snapshot().roundTripMs, 40);
    stats.requestSent();
    clock.advance(20);
    update({{enc::kRaw, 10}}, 0);
    EXPECT_EQ(stats.snapshot().roundTripMs, 30);  // the average of 40 and 20
    clock.advance(1000);
    EXPECT_EQ(stats.snapshot().roundTripMs, 20) << "the last one measured";
}

TEST(SessionFiguresTextTest, ShowsEveryFigure) {
    SessionFigures f;
    f.framesPerSecond = 24;
    f.updatesPerSecond = 25;
    f.bytesInPerSecond = 1.5 * 1024 * 1024;
    f.bytesOutPerSecond = 420;
    f.encodings = {{enc::kTight, 900}, {enc::kCopyRect, 75}, {enc::kRichCursor, 25}};
    f.decodeMs = 3.25;
    f.paintMs = 1.5;
    f.roundTripMs = 18;
    f.framesPainted = 1200;
    f.updatesReceived = 1300;
    f.bytesIn = 35 * 1024 * 1024;
    f.bytesOut = 12 * 1024;
    f.totalEncodings = {{enc::kTight, 3}, {enc::kZRLE, 1}};
    EXPECT_EQ(viewer::figuresText(f),
              "Frames painted: 24.0/s (1200 in all)\n"
              "Updates received: 25.0/s (1300 in all)\n"
              "Bytes in: 1.5 MB/s (35.0 MB in all)\n"
              "Bytes out: 420 B/s (12.0 KB in all)\n"
              "Encodings, last second: TIGHT 90%, COPYRECT 8%, CURSOR 2%\n"
              "Encodings, in all: TIGHT 75%, ZRLE 25%\n"
              "Decode time: 3.25 ms per update\n"
              "Paint time: 1.50 ms per frame\n"
              "Round trip: 18 ms\n");
    EXPECT_EQ(viewer::overlayText(f), "24.0 fps  |  1.5 MB/s in  |  18 ms round trip");

    // Nothing measured yet.
    EXPECT_EQ(viewer::figuresText(SessionFigures{}),
              "Frames painted: 0.0/s (0 in all)\n"
              "Updates received: 0.0/s (0 in all)\n"
              "Bytes in: 0 B/s (0 B in all)\n"
              "Bytes out: 0 B/s (0 B in all)\n"
              "Encodings, last second: -\n"
              "Encodings, in all: -\n"
              "Decode time: - per update\n"
              "Paint time: - per frame\n"
              "Round trip: -\n");
}

}  // namespace
