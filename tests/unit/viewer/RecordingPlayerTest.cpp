// Playback of recordings: the picture after any sequence of seeks and plays equals the picture
// the recorded updates draw up to that time (kept keyframes carry the zlib streams on), the
// clock and the speed pace playing, keyframes stay within their memory budget, and a damaged
// recording stops with a message and the last good picture.
#include "core/viewer/RecordingPlayer.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <memory>
#include <string>
#include <vector>

#include "core/viewer/Framebuffer.h"
#include "support/TestSupport.h"

namespace {

using testing_support::be16;
using testing_support::be32;
using testing_support::cat;
using testing_support::FakeClock;
using testing_support::TempDir;
using Bytes = std::vector<uint8_t>;

constexpr uint32_t kStepMs = 500;

// The pictures the test's updates draw, kept alongside the recording as the oracle.
struct Picture {
    int32_t width = 0, height = 0;
    std::vector<uint32_t> pixels;
    void resize(int32_t w, int32_t h) {
        width = w;
        height = h;
        pixels.assign(static_cast<size_t>(w) * h, 0xFF000000u);
    }
    void fill(int32_t x, int32_t y, int32_t w, int32_t h, uint32_t color) {
        for (int32_t r = y; r < y + h; ++r) {
            for (int32_t c = x; c < x + w; ++c) pixels[static_cast<size_t>(r) * width + c] = color;
        }
    }
};

// Writes a recording of Zlib rectangles on one deflate stream (sync-flushed per rectangle, as
// servers do), so decoding from anywhere but the start needs the stream's history.
class RecordingBuilder {
public:
    explicit RecordingBuilder(const std::string& path, int32_t width = 32, int32_t height = 24)
        : m_path(path) {
        deflateInit(&m_z, 6);
        viewer::RecordingHeader h;
        h.width = width;
        h.height = height;
        h.partnerId = "123456789";
        m_writer = std::make_unique<viewer::RecordingWriter>(path, h, &m_clock);
        m_picture.resize(width, height);
    }
    ~RecordingBuilder() { deflateEnd(&m_z); }

    // One FramebufferUpdate filling a rectangle through a Zlib rectangle.
    Bytes fillMessage(int32_t x, int32_t y, int32_t w, int32_t h, uint32_t color) {
        Bytes raw;
        for (int32_t i = 0; i < w * h; ++i) {
            raw.insert(raw.end(), {static_cast<uint8_t>(color), static_cast<uint8_t>(color >> 8),
                                   static_cast<uint8_t>(color >> 16), 0});
        }
        Bytes out(raw.size() + 64);
        m_z.next_in = raw.data();
        m_z.avail_in = static_cast<uInt>(raw.size());
        m_z.next_out = out.data();
        m_z.avail_out = static_cast<uInt>(out.size());
        deflate(&m_z, Z_SYNC_FLUSH);
        out.resize(out.size() - m_z.avail_out);
        m_pending.push_back([=](Picture& p) { p.fill(x, y, w, h, 0xFF000000u | color); });
        return cat({{0, 0}, be16(1), be16(x), be16(y), be16(w), be16(h), be32(6),
                    be32(static_cast<uint32_t>(out.size())), out});
    }
    Bytes resizeMessage(int32_t w, int32_t h) {
        m_pending.push_back([=](Picture& p) { p.resize(w, h); });
        return cat({{0, 0}, be16(1), be16(0), be16(0), be16(w), be16(h), be32(0xFFFFFF21u)});
    }
    // The messages become one block at time ms; the oracle's picture at ms follows them.
    void block(uint32_t ms, const std::vector<Bytes>& messages) {
        m_clock.advance(ms - m_lastMs);
        m_lastMs = ms;
        for (const Bytes& m : messages) m_writer->received(m.data(), m.size());
        m_writer->messageComplete();
        for (auto& draw : m_pending) draw(m_picture);
        m_pending.clear();
        m_pictures.push_back({ms, m_picture});
    }
    // A block holding message, cut in the middle: the file ends inside it.
    void cutBlock(const Bytes& message) { m_tail = message; }
    void finish() {
        m_writer->finish();
        if (!m_tail.empty()) {
            // A block header and bytes as the writer would write them.
            std::string file = testing_support::readFile(m_path);
            const Bytes head =
                cat({be32(m_lastMs + kStepMs), be32(static_cast<uint32_t>(m_tail.size()))});
            file.append(head.begin(), head.end());
            file.append(m_tail.begin(), m_tail.begin() + m_tail.size() / 2);
            testing_support::writeFile(m_path, file);
        }
    }
    // The picture the blocks up to ms draw.
    const Picture& at(uint32_t ms) const {
        const Picture* result = &m_pictures.front().second;
        for (const auto& [time, picture] : m_pictures) {
            if (time <= ms) result = &picture;
        }
        return *result;
    }

private:
    std::string m_path;
    z_stream m_z{};
    FakeClock m_clock;
    std::unique_ptr<viewer::RecordingWriter> m_writer;
    uint32_t m_lastMs = 0;
    Picture m_picture;
    std::vector<std::function<void(Picture&)>> m_pending;
    std::vector<std::pair<uint32_t, Picture>> m_pictures;
    Bytes m_tail;
};

uint32_t colorOf(int i) { return 0x102030u * static_cast<uint32_t>(i + 1) & 0xFFFFFFu; }

// 40 blocks, 500 ms apart: a full fill, then bands; every fifth block holds two updates; the
// framebuffer grows at block 20 (the picture turns black there).
void writeStandard(RecordingBuilder& b) {
    b.block(0, {b.fillMessage(0, 0, 32, 24, colorOf(0))});
    for (int i = 1; i < 40; ++i) {
        const int32_t width = i < 20 ? 32 : 40;
        const int32_t height = i < 20 ? 24 : 30;
        std::vector<Bytes> messages;
        if (i == 20) messages.push_back(b.resizeMessage(40, 30));
        messages.push_back(b.fillMessage(0, i % height, width, 1, colorOf(i)));
        if (i % 5 == 0) messages.push_back(b.fillMessage(i % width, 0, 1, height, colorOf(i + 7)));
        b.block(static_cast<uint32_t>(i) * kStepMs, messages);
    }
}

std::string describe(viewer::Framebuffer& fb, const Picture& expected) {
    const viewer::Framebuffer::View view = fb.view(false);
    if (view.width != expected.width || view.height != expected.height) {
        return "size " + std::to_string(view.width) + "x" + std::to_string(view.height) +
               ", expected " + std::to_string(expected.width) + "x" +
               std::to_string(expected.height);
    }
    size_t wrong = 0;
    for (size_t i = 0; i < expected.pixels.size(); ++i) wrong += view.pixels[i] != expected.pixels[i];
    return wrong == 0 ? "same" : std::to_string(wrong) + " pixels differ";
}

class RecordingPlayerTest : public ::testing::Test {
protected:
    std::unique_ptr<viewer::RecordingPlayer> open(viewer::RecordingPlayer::Limits limits = {}) {
        return std::make_unique<viewer::RecordingPlayer>(
            std::make_unique<viewer::RecordingReader>(path), clock, limits);
    }
    TempDir dir;
    std::string path = (dir.path() / "s.rec").string();
    FakeClock clock;
};

TEST_F(RecordingPlayerTest, SeeksShowThePictureOfThatTime) {
    RecordingBuilder b(path);
    writeStandard(b);
    b.finish();
    // Keyframes every 2 s: seeks back restore them, seeks forward may jump to one.
    auto player = open({2000, size_t{64} << 20, 2000});
    player->waitForIndex();
    EXPECT_EQ(player->durationMs(), 39 * kStepMs);
    EXPECT_EQ(describe(player->framebuffer(), b.at(0)), "same");
    const uint32_t seeks[] = {7250, 2000, 19500, 19499, 9999, 0, 10000, 30000, 19400, 5000, 25000,
                              4000, 900000};
    for (const uint32_t ms : seeks) {
        SCOPED_TRACE(ms);
        player->seek(ms);
        EXPECT_EQ(player->positionMs(), std::min(ms, 39 * kStepMs));
        EXPECT_EQ(describe(player->framebuffer(), b.at(ms)), "same");
        EXPECT_EQ(player->failure(), "");
    }
    // A seek back near the end starts from a keyframe, not from the recording's start.
    player->seek(39 * kStepMs);
    const int64_t before = player->messagesDecoded();
    player->seek(36 * kStepMs);
    EXPECT_LE(player->messagesDecoded() - before, 6);
    EXPECT_EQ(describe(player->framebuffer(), b.at(36 * kStepMs)), "same");
}

TEST_F(RecordingPlayerTest, KeyframesStayWithinTheirBudget) {
    RecordingBuilder b(path);
    writeStandard(b);
    b.finish();
    // A keyframe every half second: one per block after the first.
    auto unbounded = open({500, size_t{64} << 20, 2000});
    unbounded->waitForIndex();
    EXPECT_EQ(unbounded->keyframeCount(), 39u);
    // A quarter of that memory: thinned evenly, the seeks still right.
    const size_t budget = unbounded->keyframeBytes() / 4;
    auto player = open({500, budget, 2000});
    player->waitForIndex();
    EXPECT_LE(player->keyframeBytes(), budget);
    EXPECT_GE(player->keyframeCount(), 4u);
    EXPECT_LE(player->keyframeCount(), 10u);
    for (const uint32_t ms : {19500u, 17000u, 3000u, 12000u, 19000u}) {
        SCOPED_TRACE(ms);
        player->seek(ms);
        EXPECT_EQ(describe(player->framebuffer(), b.at(ms)), "same");
    }
}

TEST_F(RecordingPlayerTest, PlayingFollowsTheClockAtTheChosenSpeed) {
    RecordingBuilder b(path);
    writeStandard(b);
    b.finish();
    auto player = open();
    EXPECT_FALSE(player->tick());  // paused
    player->play();
    clock.advance(1200);
    EXPECT_TRUE(player->tick());
    EXPECT_EQ(player->positionMs(), 1200u);
    EXPECT_EQ(describe(player->framebuffer(), b.at(1200)), "same");
    player->setSpeed(2);
    clock.advance(1000);
    player->tick();
    EXPECT_EQ(player->positionMs(), 3200u);
    EXPECT_EQ(describe(player->framebuffer(), b.at(3200)), "same");
    player->pause();
    clock.advance(5000);
    EXPECT_FALSE(player->tick());
    EXPECT_EQ(player->positionMs(), 3200u);
    player->setSpeed(0.5);
    player->play();
    clock.advance(1000);
    player->tick();
    EXPECT_EQ(player->positionMs(), 3700u);
    EXPECT_EQ(describe(player->framebuffer(), b.at(3700)), "same");
    // As fast as possible: a bounded stretch per tick, whatever the clock says, to the end.
    player->setSpeed(viewer::RecordingPlayer::kFastest);
    player->tick();
    EXPECT_EQ(player->positionMs(), 5500u);
    int ticks = 0;
    while (player->playing() && ticks < 100) {
        player->tick();
        ++ticks;
    }
    EXPECT_GT(ticks, 1);
    EXPECT_TRUE(player->atEnd());
    EXPECT_EQ(describe(player->framebuffer(), b.at(39 * kStepMs)), "same");
    // Play at the end starts again from the beginning.
    player->setSpeed(1);
    player->play();
    EXPECT_EQ(player->positionMs(), 0u);
    EXPECT_EQ(describe(player->framebuffer(), b.at(0)), "same");
}

TEST_F(RecordingPlayerTest, DamagedRecordingsStopWithAMessageAndTheLastGoodPicture) {
    struct Case {
        const char* name;
        std::function<std::vector<Bytes>(RecordingBuilder&)> bad;  // the last block's messages
        const char* reason;
    };
    const Case cases[] = {
        {"unknown message type", [](RecordingBuilder&) { return std::vector<Bytes>{{99}}; },
         "Unknown RFB message type 99"},
        {"rectangle outside the framebuffer",
         [](RecordingBuilder&) {
             return std::vector<Bytes>{cat({{0, 0}, be16(1), be16(30), be16(20), be16(10),
                                            be16(10), be32(0), Bytes(400, 1)})};
         },
         "Framebuffer update rectangle too large: 10x10 at (30,20)"},
        {"corrupt zlib data",
         [](RecordingBuilder&) {
             return std::vector<Bytes>{cat({{0, 0}, be16(1), be16(0), be16(0), be16(2), be16(2),
                                            be32(6), be32(4), {0xFF, 0xFF, 0xFF, 0xFF}})};
         },
         "Zlib decoder: data error"},
        {"a message running past its block",
         [](RecordingBuilder&) {
             // Half a rectangle header: the rest is read from the next block.
             return std::vector<Bytes>{cat({{0, 0}, be16(1), be16(0), be16(0)})};
         },
         "A message runs past its block"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            RecordingBuilder b(path);
            for (int i = 0; i < 4; ++i) {
                b.block(static_cast<uint32_t>(i) * kStepMs, {b.fillMessage(0, i, 32, 1, colorOf(i))});
            }
            const Picture good = b.at(3 * kStepMs);
            b.block(4 * kStepMs, c.bad(b));
            b.block(5 * kStepMs, {b.fillMessage(0, 0, 32, 24, 0x00FF00)});
            b.finish();
            auto player = open();
            player->setSpeed(viewer::RecordingPlayer::kFastest);
            player->play();
            for (int i = 0; i < 10 && player->playing(); ++i) player->tick();
            EXPECT_FALSE(player->playing());
            EXPECT_TRUE(player->atEnd());
            EXPECT_EQ(player->failure(),
                      std::string("The recording is damaged and playback has stopped.\n") +
                          c.reason);
            EXPECT_EQ(describe(player->framebuffer(), good), "same");
            // Seeking back before the damage shows the recording again.
            player->seek(kStepMs);
            EXPECT_EQ(player->failure(), "");
            EXPECT_EQ(describe(player->framebuffer(), b.at(kStepMs)), "same");
        }
    }
}

TEST_F(RecordingPlayerTest, RecordingsCutOrOfTheFirstVersionPlay) {
    {
        // Cut inside a message: the whole blocks before it play, the cut one is dropped.
        RecordingBuilder b(path);
        writeStandard(b);
        b.cutBlock(b.fillMessage(0, 0, 32, 24, 0xABCDEF));
        b.finish();
        auto player = open();
        EXPECT_EQ(player->durationMs(), 39 * kStepMs);
        player->seek(39 * kStepMs);
        EXPECT_EQ(player->failure(), "");
        EXPECT_EQ(describe(player->framebuffer(), b.at(39 * kStepMs)), "same");
    }
    {
        // A first-version file: one stream without times, shown whole at once.
        RecordingBuilder b(path);
        writeStandard(b);
        b.finish();
        const viewer::RecordingReader v2(path);
        const Bytes stream = v2.stream();
        const Bytes v1 = cat({{'L', 'U', 'M', 'R', 'E', 'C', '0', '1'}, be16(32), be16(24), {1, 0},
                              Bytes(16, 0), be32(4), {'o', 'l', 'd', '!'}, be32(0),
                              be32(static_cast<uint32_t>(stream.size())), stream});
        testing_support::writeFile(path, std::string(v1.begin(), v1.end()));
        auto player = open();
        EXPECT_EQ(player->durationMs(), 0u);
        EXPECT_EQ(player->failure(), "");
        EXPECT_EQ(describe(player->framebuffer(), b.at(39 * kStepMs)), "same");
    }
}

TEST_F(RecordingPlayerTest, AHeaderOutsideTheBoundsIsRefused) {
    RecordingBuilder b(path, 20000, 24);
    b.finish();
    EXPECT_EQ(testing_support::thrownMessage([&] { open(); }), "Invalid framebuffer size 20000x24");
}

}  // namespace
