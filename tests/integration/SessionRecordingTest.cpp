// Recording a running session (the remote-screen window's Record item) against the test
// server: the recording starts mid-session at a message boundary with a full update request,
// carries the Zlib stream's history the server's later rectangles refer back to, survives the
// session ending in the middle of a message, and replays to the session's own framebuffer.
#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/net/TcpClient.h"
#include "core/util/UiDispatcher.h"
#include "core/viewer/CanvasWindow.h"
#include "core/viewer/ConnectionRecord.h"
#include "core/viewer/HeadlessClient.h"
#include "core/viewer/Recording.h"
#include "core/viewer/RecordingPlayer.h"
#include "core/viewer/Session.h"
#include "support/TestRfbServer.h"
#include "support/TestSupport.h"

namespace {

using Bytes = std::vector<uint8_t>;
using testing_support::RfbServerScript;
using testing_support::RfbServerSession;
using testing_support::TestRfbServer;

constexpr int kWaitMs = 10000;

class QuietWindow : public viewer::CanvasWindow {
public:
    void showStatus(const std::string&) override {}
    void sizeToDesktop(const std::string&, int32_t, int32_t) override {}
    void repaint() override {}
    void closeProgress() override {}
    void showInfo(const std::string&) override {}
    int32_t reconnectCount() const override { return 0; }
    void sessionFailed(const std::string& text, viewer::AfterFailure) override { failure = text; }
    std::string failure;  // written on the session task, read after it ended
};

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

}  // namespace
