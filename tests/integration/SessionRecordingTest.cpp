// Recording a running session (the remote-screen window's Record item) against the test
// server: the recording starts mid-session at a message boundary with a full update request,
// carries the Zlib stream's history the server's later rectangles refer back to, survives the
// session ending in the middle of a message, and replays to the session's own framebuffer. A
// recording holds keyframe blocks every ten seconds of recording: a player seeks from them
// right after opening, to the picture decoding from the start gives, whatever damage a keyframe
// block carries; files of the previous version play through the background pass.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/net/TcpClient.h"
#include "core/util/UiDispatcher.h"
#include "core/viewer/CanvasWindow.h"
#include "core/viewer/ConnectionRecord.h"
#include "core/viewer/HeadlessClient.h"
#include "core/viewer/Recording.h"
#include "core/viewer/RecordingPlayer.h"
#include "core/viewer/Session.h"
#include "support/QuietWindow.h"
#include "support/TestRfbServer.h"
#include "support/TestSupport.h"

namespace {

using Bytes = std::vector<uint8_t>;
using testing_support::RfbServerScript;
using testing_support::RfbServerSession;
using testing_support::TestRfbServer;

constexpr int kWaitMs = 10000;

using testing_support::QuietWindow;

// Zlib rectangles (encoding 6) on one deflate stream for the whole connection, as servers send
// them: each sync-flushed, later ones referring back into earlier ones' data.
class ZlibSender {
public:
    ZlibSender() { deflateInit(&m_z, 9); }
    ~ZlibSender() { deflateEnd(&m_z); }
    // One update of one rectangle whose pixels are pattern(x, y) (blue, green, red).
    void update(RfbServerSession& s, uint16_t x, uint16_t y, uint16_t w, uint16_t h, int seed) {
        Bytes raw;
        for (int r = 0; r < h; ++r) {
            for (int c = 0; c < w; ++c) {
                const int v = ((x + c) / 8 + (y + r) / 4 + seed) % 5;
                raw.insert(raw.end(), {static_cast<uint8_t>(40 * v), static_cast<uint8_t>(90 + v),
                                       static_cast<uint8_t>(200 - 30 * v), 0});
            }
        }
        Bytes out(raw.size() + 256);
        m_z.next_in = raw.data();
        m_z.avail_in = static_cast<uInt>(raw.size());
        m_z.next_out = out.data();
        m_z.avail_out = static_cast<uInt>(out.size());
        deflate(&m_z, Z_SYNC_FLUSH);
        out.resize(out.size() - m_z.avail_out);
        s.writeMessageType(0);
        s.writeU8(0);
        s.writeU16(1);
        for (const uint16_t v : {x, y, w, h}) s.writeU16(v);
        s.writeU32(6);
        s.writeRectPayloadLength(static_cast<int32_t>(out.size() + 4));
        s.writeU32(static_cast<uint32_t>(out.size()));
        s.write(out);
    }

private:
    z_stream m_z{};
};

// Reads client messages until a FramebufferUpdateRequest of the kind asked for.
void awaitRequest(RfbServerSession& s, bool incremental) {
    for (;;) {
        const Bytes m = s.readClientMessage();
        if (m.empty()) throw std::runtime_error("closed before the request");
        if (m[0] == 3 && (m[1] != 0) == incremental) return;
    }
}

TEST(SessionRecordingTest, ARecordingStartedMidSessionReplaysToTheSessionsPicture) {
    testing_support::TempDir dir;
    const std::string path = (dir.path() / "mid.rec").string();
    std::atomic<bool> recordingAsked{false};
    RfbServerScript script;
    script.afterInit = [&](RfbServerSession& s) {
        ZlibSender zlib;
        awaitRequest(s, false);
        zlib.update(s, 0, 0, 64, 48, 0);
        awaitRequest(s, true);
        zlib.update(s, 0, 8, 64, 8, 1);
        // Before the recording: incremental requests only. Its start asks for everything.
        awaitRequest(s, true);
        while (!recordingAsked) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        awaitRequest(s, false);
        zlib.update(s, 0, 0, 64, 48, 0);  // the same picture again: back-references
        awaitRequest(s, true);
        zlib.update(s, 16, 20, 32, 10, 3);
        awaitRequest(s, true);
        zlib.update(s, 0, 40, 64, 8, 2);
        awaitRequest(s, true);
        // The connection ends inside the next message.
        s.writeMessageType(0);
        s.writeU8(0);
    };
    TestRfbServer server(script);
    ConnectionRecord conn;
    conn.address = "127.0.0.1";
    conn.port = server.port();
    conn.colorModel = C24bit;
    conn.secureVnc = false;
    QuietWindow window;
    testing_support::FakeClock clock;
    net::TcpClient sock;
    util::ImmediateDispatcher ui;
    viewer::Session session(ui, nullptr, sock);
    session.start(conn, window, clock);
    ASSERT_TRUE(session.waitForFramebufferUpdates(2, kWaitMs))
        << window.failure << " / server: " << server.waitForResult(0);
    session.startRecording(path, "123456789");
    recordingAsked = true;
    EXPECT_TRUE(session.recorder().active());
    ASSERT_TRUE(session.waitForFramebufferUpdates(5, kWaitMs));
    ASSERT_TRUE(session.waitForEnd(kWaitMs));
    EXPECT_FALSE(session.recorder().active()) << "the session's end ends the recording";
    EXPECT_EQ(session.recorder().error(), "");
    const std::vector<uint32_t> live = session.framebuffer().copyPixels();

    viewer::RecordingReader recording(path);
    EXPECT_EQ(recording.header().width, 64);
    EXPECT_EQ(recording.header().partnerId, "123456789");
    EXPECT_EQ(recording.header().colorModel, C24bit);
    ASSERT_EQ(recording.header().streams.size(), 6u);
    EXPECT_TRUE(recording.header().streams[0].has_value()) << "the Zlib stream had started";
    EXPECT_EQ(recording.blocks().size(), 3u) << "three whole updates; the cut one is left out";
    const viewer::ReplayResult replay = viewer::replayRecording(recording);
    EXPECT_EQ(replay.updates, 3);
    EXPECT_TRUE(replay.last.pixels == live) << "the replay ends with the session's picture";
    // The player shows the same at the end.
    viewer::RecordingPlayer player(std::make_unique<viewer::RecordingReader>(path), clock);
    player.seek(player.durationMs());
    EXPECT_EQ(player.failure(), "");
    EXPECT_TRUE(player.framebuffer().copyPixels() == live);
    session.stop();
}

// A recording begun mid-session over 36 s of recording (an update every 3 s, Zlib on one
// deflate stream referring back across keyframes), made once for the tests below.
class RecordingKeyframesTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        s_dir = new testing_support::TempDir;
        s_path = (s_dir->path() / "keyframes.rec").string();
        testing_support::FakeClock clock;
        std::atomic<bool> recordingAsked{false};
        RfbServerScript script;
        script.afterInit = [&](RfbServerSession& s) {
            ZlibSender zlib;
            awaitRequest(s, false);
            zlib.update(s, 0, 0, 64, 48, 0);
            while (!recordingAsked) std::this_thread::sleep_for(std::chrono::milliseconds(5));
            awaitRequest(s, false);
            zlib.update(s, 0, 0, 64, 48, 1);
            for (int i = 1; i <= kUpdates; ++i) {
                awaitRequest(s, true);
                clock.advance(3000);
                zlib.update(s, static_cast<uint16_t>(i * 3 % 40), static_cast<uint16_t>(i * 7 % 30),
                            24, 18, i);
            }
        };
        TestRfbServer server(script);
        ConnectionRecord conn;
        conn.address = "127.0.0.1";
        conn.port = server.port();
        conn.colorModel = C24bit;
        conn.secureVnc = false;
        QuietWindow window;
        net::TcpClient sock;
        util::ImmediateDispatcher ui;
        viewer::Session session(ui, nullptr, sock);
        session.start(conn, window, clock);
        ASSERT_TRUE(session.waitForFramebufferUpdates(1, kWaitMs)) << window.failure;
        session.startRecording(s_path, "123456789");
        recordingAsked = true;
        ASSERT_TRUE(session.waitForEnd(kWaitMs));
        ASSERT_EQ(session.recorder().error(), "");
        session.stop();
    }
    static void TearDownTestSuite() { delete s_dir; }

    static constexpr int kUpdates = 12;
    static testing_support::TempDir* s_dir;
    static std::string s_path;
};

testing_support::TempDir* RecordingKeyframesTest::s_dir = nullptr;
std::string RecordingKeyframesTest::s_path;

// The picture after the first blocks, decoded from the start of the recording.
std::vector<uint32_t> pictureFromStart(const std::string& path, size_t blocks) {
    viewer::RecordingReader recording(path);
    viewer::Replayer replayer(recording);
    replayer.restart(true);
    const size_t end = blocks < recording.blocks().size() ? recording.blocks()[blocks].offset
                                                          : recording.stream().size();
    viewer::ReplayResult counts;
    while (recording.position() < end && replayer.decodeMessage(counts)) {
    }
    return replayer.framebuffer().pixels;
}

// Where the keyframe blocks' bodies lie in a recording file: (body offset, body length).
std::vector<std::pair<size_t, size_t>> keyframeBodies(const std::string& file,
                                                      const viewer::RecordingHeader& h) {
    size_t pos = 8 + 6 + 16 + 4 + h.desktopName.size() + 4 + h.partnerId.size() + 8;
    if (!h.streams.empty()) {
        ++pos;
        for (const rfb::ZlibHistory& stream : h.streams)
            pos += 1 + (stream ? 4 + stream->size() : 0);
    }
    auto get32 = [&](size_t at) {
        uint32_t v = 0;
        for (size_t i = 0; i < 4; ++i) v = v << 8 | static_cast<uint8_t>(file[at + i]);
        return v;
    };
    std::vector<std::pair<size_t, size_t>> bodies;
    while (pos + 8 <= file.size()) {
        const uint32_t length = get32(pos + 4);
        pos += 8;
        if ((length & 0x80000000u) != 0) bodies.emplace_back(pos, length & 0x7FFFFFFFu);
        pos += length & 0x7FFFFFFFu;
    }
    return bodies;
}

void put(std::string& file, size_t at, uint64_t value, int bytes) {
    for (int i = bytes - 1; i >= 0; --i, ++at)
        file[at] = static_cast<char>(value >> (8 * i) & 0xFF);
}

// Seeks to every block's time in a scrambled order on a player just opened: each shows the
// picture decoding from the start gives, and the playback never fails.
void expectSeeksMatch(const std::string& path) {
    testing_support::FakeClock clock;
    viewer::RecordingPlayer player(std::make_unique<viewer::RecordingReader>(path), clock);
    const viewer::RecordingReader recording(path);
    const size_t blocks = recording.blocks().size();
    for (size_t i = 0; i < blocks; ++i) {
        const size_t block = i * 5 % blocks;
        const uint32_t time = recording.blocks()[block].timeMs;
        size_t through = block + 1;
        while (through < blocks && recording.blocks()[through].timeMs == time) ++through;
        player.seek(time);
        ASSERT_EQ(player.failure(), "") << "at " << time << " ms";
        EXPECT_TRUE(player.framebuffer().copyPixels() == pictureFromStart(path, through))
            << "at " << time << " ms";
    }
}

TEST_F(RecordingKeyframesTest, SeeksRightAfterOpeningStartAtTheRecordedKeyframes) {
    const viewer::RecordingReader recording(s_path);
    EXPECT_EQ(recording.header().version, 3);
    ASSERT_EQ(recording.blocks().size(), static_cast<size_t>(kUpdates + 1));
    const auto& keyframes = recording.keyframes();
    // One after the first block 10 s or more past the last one (the server's clock steps
    // 3 s an update; when a block is stamped against the next step is up to the threads).
    ASSERT_GE(keyframes.size(), 2u);
    uint32_t lastKeyframeMs = 0;
    size_t written = 0;
    for (size_t i = 0; i < recording.blocks().size(); ++i) {
        if (recording.blocks()[i].timeMs < lastKeyframeMs + 10000) continue;
        lastKeyframeMs = recording.blocks()[i].timeMs;
        ASSERT_LT(written, keyframes.size());
        EXPECT_EQ(keyframes[written++]->nextBlock, i + 1);
    }
    EXPECT_EQ(written, keyframes.size());
    for (const auto& keyframe : keyframes) {
        const size_t next = keyframe->nextBlock;
        EXPECT_EQ(keyframe->state.offset, next < recording.blocks().size()
                                              ? recording.blocks()[next].offset
                                              : recording.stream().size());
        EXPECT_EQ(keyframe->timeMs, recording.blocks()[keyframe->nextBlock - 1].timeMs);
        EXPECT_TRUE(keyframe->state.streams.at(0).has_value()) << "the Zlib stream's history";
    }
    expectSeeksMatch(s_path);
    // A fresh player decodes only the messages after the keyframe a seek starts from.
    const auto& blocks = recording.blocks();
    for (const size_t block : {keyframes[1]->nextBlock, blocks.size() - 1}) {
        testing_support::FakeClock clock;
        viewer::RecordingPlayer player(std::make_unique<viewer::RecordingReader>(s_path), clock);
        EXPECT_EQ(player.keyframeCount(), keyframes.size()) << "at once, without a pass";
        const int64_t before = player.messagesDecoded();
        const uint32_t time = blocks[block].timeMs;
        player.seek(time);
        // One message a block; blocks may share a time.
        const auto through = static_cast<size_t>(std::count_if(
            blocks.begin(), blocks.end(), [&](const auto& b) { return b.timeMs <= time; }));
        const auto from = std::find_if(keyframes.rbegin(), keyframes.rend(),
                                       [&](const auto& k) { return k->nextBlock <= through; });
        ASSERT_NE(from, keyframes.rend());
        EXPECT_EQ(player.messagesDecoded() - before,
                  static_cast<int64_t>(through - (*from)->nextBlock));
        EXPECT_LT(player.messagesDecoded() - before, static_cast<int64_t>(through) - 1);
    }
}

TEST_F(RecordingKeyframesTest, DamagedKeyframeBlocksAreLeftOut) {
    const viewer::RecordingReader recording(s_path);
    const std::string original = testing_support::readFile(s_path);
    const auto bodies = keyframeBodies(original, recording.header());
    ASSERT_EQ(bodies.size(), recording.keyframes().size());
    const size_t packedLength = static_cast<uint8_t>(original[bodies[1].first + 13]) << 24 |
                                static_cast<uint8_t>(original[bodies[1].first + 14]) << 16 |
                                static_cast<uint8_t>(original[bodies[1].first + 15]) << 8 |
                                static_cast<uint8_t>(original[bodies[1].first + 16]);
    struct Case {
        const char* name;
        size_t at;  // from the second keyframe's body
        uint64_t value;
        int bytes;
        bool leftOutAtOpen;  // else when a seek unpacks it
    };
    const Case cases[] = {
        {"an offset that is not where it stands", 0, recording.blocks()[1].offset, 8, true},
        {"a picture wider than the framebuffer", 8, 65, 2, true},
        {"a picture of no height", 10, 0, 2, true},
        {"an unknown pixel format", 12, 7, 1, true},
        {"a picture running past the block", 13, 0x7FFFFFF0, 4, true},
        {"a cursor taller than the framebuffer", 17 + packedLength + 2, 49, 2, true},
        {"too many decoder streams", 17 + packedLength + 16, 9, 1, true},
        {"damaged zlib data", 17 + packedLength / 2, 0xDEADBEEF, 4, false},
        {"a picture too small for its size", 8, 32, 2, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string file = original;
        put(file, bodies[1].first + c.at, c.value, c.bytes);
        testing_support::writeFile(s_path + ".bad", file);
        const viewer::RecordingReader damaged(s_path + ".bad");
        EXPECT_EQ(damaged.keyframes().size(), bodies.size() - (c.leftOutAtOpen ? 1 : 0));
        expectSeeksMatch(s_path + ".bad");
    }
}

TEST_F(RecordingKeyframesTest, PreviousVersionFilesPlayThroughTheBackgroundPass) {
    // The same recording as a "LUMREC02" file: the keyframe blocks taken out.
    const viewer::RecordingReader recording(s_path);
    std::string file = testing_support::readFile(s_path);
    const auto bodies = keyframeBodies(file, recording.header());
    for (auto body = bodies.rbegin(); body != bodies.rend(); ++body) {
        file.erase(body->first - 8, body->second + 8);
    }
    file[7] = '2';
    const std::string old = s_path + ".v2";
    testing_support::writeFile(old, file);
    const viewer::RecordingReader v2(old);
    EXPECT_EQ(v2.header().version, 2);
    EXPECT_TRUE(v2.keyframes().empty());
    EXPECT_TRUE(v2.stream() == recording.stream());
    expectSeeksMatch(old);
    testing_support::FakeClock clock;
    viewer::RecordingPlayer player(std::make_unique<viewer::RecordingReader>(old), clock);
    player.waitForIndex();
    EXPECT_GT(player.keyframeCount(), 0u) << "kept by the pass";
}

}  // namespace
