// A whole viewer session (viewer::Session's task: handshake, ServerInit, pixel format, encodings,
// the message loop) against the scriptable test server over loopback, with and without the
// DSM layer. The server script records every client message; the oracles are that whole
// list, framebuffer pixels, what the window was told and the failure texts. Time rules run on
// a fake clock.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "core/net/TcpClient.h"
#include "core/rfb/Connection.h"
#include "core/util/UiDispatcher.h"
#include "core/viewer/CanvasWindow.h"
#include "core/viewer/ConnectionRecord.h"
#include "core/viewer/ServerMessageHandler.h"
#include "core/viewer/Session.h"
#include "support/FreezableRelay.h"
#include "support/TestRfbServer.h"
#include "support/TestSupport.h"

namespace {

using Bytes = std::vector<uint8_t>;
using testing_support::cat;
using testing_support::RfbServerScript;
using testing_support::RfbServerSession;
using testing_support::TestRfbServer;
using viewer::AfterFailure;
using Action = viewer::Supervision::Action;

constexpr int kWaitMs = 10000;

// The encoding lists the viewer should send: preferred encoding first, then the rest.
const std::string kTail = "5,6,4,2,-250,-24,-240,-239,-232,-224,-223,-32767,-1063131698";
const std::string kEncodings24 = "Encodings 7,1,16," + kTail;   // 24-bit colour: Tight
const std::string kEncodings256 = "Encodings 16,1,7," + kTail;  // otherwise: ZRLE
const std::string kDsmStreaming = ",-1063131697";

// The window as the session sees it; records what it is told. Called on the session task
// (ImmediateDispatcher), read by the test after a wait.
class RecordingWindow : public viewer::CanvasWindow, public rfb::Activity {
public:
    void showStatus(const std::string& text) override {
        {
            std::scoped_lock lock(m_lock);
            m_statuses.push_back(text);
        }
        if (onStatus) onStatus(text);
    }
    void sizeToDesktop(const std::string& name, int32_t w, int32_t h) override {
        std::scoped_lock lock(m_lock);
        m_sized = name + " " + std::to_string(w) + "x" + std::to_string(h);
    }
    void repaint() override {}
    void closeProgress() override {
        {
            std::scoped_lock lock(m_lock);
            ++m_progressCloses;
        }
        if (onCloseProgress) onCloseProgress();
    }
    void showInfo(const std::string&) override {}
    int32_t reconnectCount() const override { return reconnects; }
    void sessionFailed(const std::string& text, AfterFailure next) override {
        std::scoped_lock lock(m_lock);
        m_failures.push_back(text + (next == AfterFailure::Close ? " [close]" : " [reconnect]"));
    }
    void putClipboard(const rfb::ClipboardContent&, const std::string&) override {}
    rfb::ClipboardContent localClipboardFormats() override { return {}; }

    std::vector<std::string> statuses() const {
        std::scoped_lock lock(m_lock);
        return m_statuses;
    }
    std::string sized() const {
        std::scoped_lock lock(m_lock);
        return m_sized;
    }
    int progressCloses() const {
        std::scoped_lock lock(m_lock);
        return m_progressCloses;
    }
    std::vector<std::string> failures() const {
        std::scoped_lock lock(m_lock);
        return m_failures;
    }

    int32_t reconnects = 2;
    std::function<void()> onCloseProgress;  // runs on the session task
    std::function<void(const std::string&)> onStatus;  // runs on the session task

private:
    mutable std::mutex m_lock;
    std::vector<std::string> m_statuses;
    std::string m_sized;
    int m_progressCloses = 0;
    std::vector<std::string> m_failures;
};

// Client messages as the server script read them, in order, as short texts.
class Inbox {
public:
    std::string next(RfbServerSession& s) {
        const Bytes m = take(s);
        return m.empty() ? "closed" : describe(m);
    }
    // The next message itself (recorded too); empty when the viewer closed.
    Bytes take(RfbServerSession& s) {
        Bytes m = s.readClientMessage();
        if (!m.empty()) add(describe(m));
        return m;
    }
    void next(RfbServerSession& s, int count) {
        for (int i = 0; i < count; ++i) next(s);
    }
    // Everything until the viewer closes.
    void drain(RfbServerSession& s) {
        while (next(s) != "closed") {
        }
    }
    void add(const std::string& text) {
        std::scoped_lock lock(m_lock);
        m_list.push_back(text);
    }
    std::vector<std::string> list() const {
        std::scoped_lock lock(m_lock);
        return m_list;
    }

private:
    static int32_t be32(const Bytes& m, size_t at) {
        return static_cast<int32_t>(uint32_t{m[at]} << 24 | uint32_t{m[at + 1]} << 16 |
                                    uint32_t{m[at + 2]} << 8 | m[at + 3]);
    }
    static int be16(const Bytes& m, size_t at) { return m[at] << 8 | m[at + 1]; }
    static std::string describe(const Bytes& m) {
        switch (m[0]) {
            case 0:
                return "PixelFormat " + std::to_string(m[4]);
            case 2: {
                std::string out = "Encodings ";
                for (int i = 0; i < be16(m, 2); ++i) {
                    out += (i ? "," : "") + std::to_string(be32(m, 4 + 4 * size_t(i)));
                }
                return out;
            }
            case 3: {
                std::string out = std::string(m[1] ? "Update incremental " : "Update full ") +
                                  std::to_string(be16(m, 6)) + "x" + std::to_string(be16(m, 8));
                if (be16(m, 2) || be16(m, 4)) out += " at " + std::to_string(be16(m, 2));
                return out;
            }
            case 13:
                return "KeepAlive";
            default:
                return "Type " + std::to_string(m[0]);
        }
    }

    mutable std::mutex m_lock;
    std::vector<std::string> m_list;
};

// Server side writers.
void updateHeader(RfbServerSession& s, uint16_t rects) {
    s.writeMessageType(0);
    s.writeU8(0);
    s.writeU16(rects);
}
void rectHeader(RfbServerSession& s, uint16_t x, uint16_t y, uint16_t w, uint16_t h,
                int32_t encoding) {
    s.writeU16(x);
    s.writeU16(y);
    s.writeU16(w);
    s.writeU16(h);
    s.writeU32(static_cast<uint32_t>(encoding));
}
void rawRect(RfbServerSession& s, uint16_t x, uint16_t y, uint16_t w, uint16_t h,
             const Bytes& pixels) {
    rectHeader(s, x, y, w, h, 0);
    s.writeRectPayloadLength(static_cast<int32_t>(pixels.size()));
    s.write(pixels);
}
// 32-bit pixels: blue, green, red, unused.
const Bytes kRed32 = {0, 0, 0xFF, 0}, kGreen32 = {0, 0xFF, 0, 0}, kBlue32 = {0xFF, 0, 0, 0};

// One viewer session against one test server. Members are destroyed client first (which
// stops and joins the task), server last.
class Session {
public:
    Session(RfbServerScript script, bool dsm, ColorModelKind model)
        : server(withDsm(std::move(script), dsm)) {
        conn.address = "127.0.0.1";
        conn.port = server.port();
        conn.secureVnc = dsm;
        conn.colorModel = model;
    }
    void start() { client.start(conn, window, clock); }
    // Closes as the window does and waits for the task and the server script to finish.
    void stop() {
        client.cancel();
        EXPECT_TRUE(client.waitForEnd(kWaitMs));
        EXPECT_EQ(server.waitForResult(kWaitMs), "ok");
    }
    // Colour letters of n pixels of row y from x on: R, G, B, '.' for black, '?' otherwise.
    std::string pixels(int32_t x, int32_t y, int32_t n) {
        const viewer::Framebuffer::View view = client.framebuffer().view(false);
        std::string out;
        for (int32_t i = 0; i < n; ++i) {
            const uint32_t v = view.pixels[size_t(y) * view.width + x + i];
            out += v == 0xFFFF0000u ? 'R' : v == 0xFF00FF00u ? 'G' : v == 0xFF0000FFu ? 'B'
                 : v == 0xFF000000u ? '.' : '?';
        }
        return out;
    }

    Inbox inbox;
    TestRfbServer server;
    testing_support::FakeClock clock;
    RecordingWindow window;
    ConnectionRecord conn;
    net::TcpClient sock;
    util::ImmediateDispatcher ui;
    viewer::Session client{ui, &window, sock};

private:
    static RfbServerScript withDsm(RfbServerScript script, bool dsm) {
        script.dsm = dsm;
        return script;
    }
};

struct Mode {
    const char* name;
    bool dsm;
};
void PrintTo(const Mode& mode, std::ostream* os) { *os << mode.name; }

class ViewerSessionTest : public testing::TestWithParam<Mode> {};

// The first update is requested in full; each finished update is answered by exactly one
// incremental request; LastRect ends an update announced with 0xFFFF rectangles; Raw pixels
// reach the framebuffer up to its last pixel. Under DSM the session also switches to
// streaming between the updates (no more doubled type bytes or length prefixes).
TEST_P(ViewerSessionTest, RequestsOneUpdateAtATimeAndDrawsRawRectangles) {
    const bool dsm = GetParam().dsm;
    Inbox* inbox = nullptr;
    RfbServerScript script;
    script.afterInit = [&inbox, dsm](RfbServerSession& s) {
        inbox->next(s, 3);
        updateHeader(s, 0xFFFF);
        rawRect(s, 0, 0, 2, 1, cat({kRed32, kGreen32}));
        rectHeader(s, 0, 0, 0, 0, -224);  // LastRect
        inbox->next(s);
        if (dsm) {
            s.enterStreaming();
            inbox->add("Streaming");
        }
        updateHeader(s, 1);
        rawRect(s, 63, 47, 1, 1, kBlue32);
        inbox->drain(s);
    };
    Session session(script, dsm, C24bit);
    inbox = &session.inbox;
    session.start();

    ASSERT_TRUE(session.client.waitForFramebufferUpdates(2, kWaitMs));
    EXPECT_EQ(session.pixels(0, 0, 3), "RG.");
    EXPECT_EQ(session.pixels(62, 47, 2), ".B");
    session.stop();

    std::vector<std::string> expected = {"PixelFormat 32",
                                         kEncodings24 + (dsm ? kDsmStreaming : ""),
                                         "Update full 64x48", "Update incremental 64x48"};
    if (dsm) expected.push_back("Streaming");
    expected.push_back("Update incremental 64x48");
    EXPECT_EQ(session.inbox.list(), expected);
    EXPECT_EQ(session.window.statuses(),
              (std::vector<std::string>{"Get Server Protocol Version...",
                                        "Send Client Protocol Version...",
                                        "Get Server Initialization...",
                                        "Downloading first frame..."}));
    EXPECT_EQ(session.window.sized(), "test desktop 64x48");
    EXPECT_EQ(session.window.progressCloses(), 1);
    EXPECT_TRUE(session.window.failures().empty()) << "a close by the window is no failure";
    EXPECT_TRUE(session.client.finished());
    EXPECT_EQ(session.client.lastEncoding(), 0);
}

// A colour change chosen while an update is decoded: the rest of that update still uses the
// old format; then SetPixelFormat and a full (non-incremental) request; the encoding list is
// not sent again, as it has not changed.
TEST_P(ViewerSessionTest, ColourModelChangeTakesEffectAfterTheCurrentUpdate) {
    const bool dsm = GetParam().dsm;
    Inbox* inbox = nullptr;
    RfbServerScript script;
    script.afterInit = [&inbox](RfbServerSession& s) {
        inbox->next(s, 3);
        updateHeader(s, 2);
        rawRect(s, 0, 0, 1, 1, {0x07});  // red in the 256-colour format
        rawRect(s, 1, 0, 1, 1, {0x38});  // green
        inbox->next(s, 2);
        updateHeader(s, 1);
        rawRect(s, 2, 0, 1, 1, kBlue32);
        inbox->drain(s);
    };
    Session session(script, dsm, C256);
    inbox = &session.inbox;
    session.window.onCloseProgress = [&session] {
        session.client.setColorModel(ColorModel(C24bit));
    };
    session.start();

    ASSERT_TRUE(session.client.waitForFramebufferUpdates(2, kWaitMs));
    EXPECT_EQ(session.pixels(0, 0, 3), "RGB");
    EXPECT_TRUE(session.client.isColorModel(C24bit));
    session.stop();
    EXPECT_EQ(session.inbox.list(),
              (std::vector<std::string>{"PixelFormat 8", kEncodings256 + (dsm ? kDsmStreaming : ""),
                                        "Update full 64x48", "PixelFormat 32",
                                        "Update full 64x48", "Update incremental 64x48"}));
}

// NewFBSize replaces the framebuffer, asks for all of it at once and is followed by the
// update's other rectangles at the new size.
TEST_P(ViewerSessionTest, NewFramebufferSizeReplacesTheFramebuffer) {
    Inbox* inbox = nullptr;
    RfbServerScript script;
    script.afterInit = [&inbox](RfbServerSession& s) {
        inbox->next(s, 3);
        updateHeader(s, 2);
        rectHeader(s, 0, 0, 100, 20, -223);
        rawRect(s, 99, 19, 1, 1, kRed32);
        inbox->drain(s);
    };
    Session session(script, GetParam().dsm, C24bit);
    inbox = &session.inbox;
    session.start();

    ASSERT_TRUE(session.client.waitForFramebufferUpdates(1, kWaitMs));
    EXPECT_EQ(session.client.framebuffer().width(), 100);
    EXPECT_EQ(session.client.framebuffer().height(), 20);
    EXPECT_EQ(session.pixels(98, 19, 2), ".R");
    EXPECT_TRUE(session.client.takeResized());
    session.stop();
    const std::vector<std::string> list = session.inbox.list();
    ASSERT_EQ(list.size(), 5u);
    EXPECT_EQ(list[3], "Update full 100x20");
    EXPECT_EQ(list[4], "Update incremental 100x20");
}

// A message type the loop does not read itself goes to the handler registered for it, which
// reads its body; the loop carries on with the next message. Types the loop reads itself
// cannot be taken over.
TEST_P(ViewerSessionTest, RegisteredHandlerReadsItsMessageType) {
    // Reads a length byte and that many bytes, as a stand-in for chat or file transfer.
    class TextHandler : public viewer::ServerMessageHandler {
    public:
        void handleMessage(int32_t type, rfb::Connection& rfb) override {
            const uint8_t n = rfb.transport->readByte();
            std::vector<uint8_t> text(n);
            rfb.transport->readBytes(text.data(), text.size());
            received += std::to_string(type) + ":" + std::string(text.begin(), text.end()) + " ";
        }
        std::string received;  // written on the session task, read after it
    };
    Inbox* inbox = nullptr;
    RfbServerScript script;
    script.afterInit = [&inbox](RfbServerSession& s) {
        inbox->next(s, 3);
        s.writeMessageType(11);
        s.write(Bytes{3, 'a', 'b', 'c'});
        updateHeader(s, 1);
        rawRect(s, 0, 0, 1, 1, kGreen32);
        inbox->next(s);
        s.writeMessageType(11);
        s.write(Bytes{0});
        updateHeader(s, 1);
        rawRect(s, 1, 0, 1, 1, kRed32);
        inbox->drain(s);
    };
    Session session(script, GetParam().dsm, C24bit);
    inbox = &session.inbox;
    TextHandler handler;
    session.client.registerMessageHandler(11, handler);
    EXPECT_EQ(
        testing_support::thrownMessage([&] { session.client.registerMessageHandler(3, handler); }),
        "Server message 3 is read by the session");
    session.start();

    ASSERT_TRUE(session.client.waitForFramebufferUpdates(2, kWaitMs));
    EXPECT_EQ(session.pixels(0, 0, 3), "GR.");
    session.stop();
    EXPECT_EQ(handler.received, "11:abc 11: ");
    EXPECT_TRUE(session.window.failures().empty());
}

// The figures of a scripted session: the server holds each answer back on the fake clock, so
// the round trips are known; the bytes on the wire both ways are what the server's socket
// carried (DSM: encrypted, framing included); the rectangles' bytes by encoding are their
// headers, DSM length prefixes and payloads.
TEST_P(ViewerSessionTest, FiguresMatchWhatTheServerSent) {
    const bool dsm = GetParam().dsm;
    Inbox* inbox = nullptr;
    testing_support::FakeClock* clock = nullptr;
    std::atomic<uint64_t> serverSent{0}, serverReceived{0};
    RfbServerScript script;
    script.afterInit = [&](RfbServerSession& s) {
        inbox->next(s, 3);
        clock->advance(250);  // the first answer is held back
        updateHeader(s, 2);
        rawRect(s, 0, 0, 2, 1, cat({kRed32, kGreen32}));
        rectHeader(s, 4, 4, 2, 2, 1);  // CopyRect from (0, 0)
        s.writeU16(0);
        s.writeU16(0);
        inbox->next(s);
        clock->advance(40);
        updateHeader(s, 1);
        rawRect(s, 0, 1, 4, 1, cat({kBlue32, kBlue32, kBlue32, kBlue32}));
        serverSent = s.socketBytesSent();
        inbox->drain(s);
        serverReceived = s.socketBytesReceived();
    };
    Session session(script, dsm, C24bit);
    inbox = &session.inbox;
    clock = &session.clock;
    EXPECT_EQ(session.client.figures().updatesReceived, 0) << "before start";
    session.start();

    ASSERT_TRUE(session.client.waitForFramebufferUpdates(2, kWaitMs));
    session.stop();
    const viewer::SessionFigures f = session.client.figures();
    EXPECT_EQ(f.updatesReceived, 2);
    EXPECT_EQ(f.updatesPerSecond, 2);
    EXPECT_EQ(f.roundTripMs, (250 + 40) / 2.0);
    EXPECT_EQ(f.decodeMs, 0) << "the clock stood still while the updates were read";
    EXPECT_EQ(f.bytesIn, serverSent.load());
    EXPECT_EQ(f.bytesOut, serverReceived.load());
    EXPECT_GT(f.bytesOut, 0u);
    // The session is younger than a second: all its bytes are its last second's.
    EXPECT_EQ(f.bytesInPerSecond, static_cast<double>(serverSent));
    // Raw: 12-byte header + 8 and + 16 pixel bytes, each with a 4-byte length under DSM;
    // CopyRect: header + 4.
    std::string encodings;
    for (const viewer::EncodingBytes& e : f.totalEncodings) {
        encodings += viewer::encodingLabel(e.encoding) + " " + std::to_string(e.bytes) + " ";
    }
    EXPECT_EQ(encodings, dsm ? "RAW 56 COPYRECT 16 " : "RAW 48 COPYRECT 16 ");
    EXPECT_EQ(f.encodings.size(), 2u);
    EXPECT_EQ(f.framesPainted, 0) << "this window paints nothing";
}

INSTANTIATE_TEST_SUITE_P(Transports, ViewerSessionTest,
                         testing::Values(Mode{"Plain", false}, Mode{"Dsm", true}),
                         [](const testing::TestParamInfo<Mode>& row) { return row.param.name; });

// A port nothing listens on.
int closedPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

// Every failure ends the session with the status text and the window's decision: retry only
// when the protocol phase was reached (or no connection existed) and no authentication failed.
TEST(ViewerSessionFailureTest, EndsWithTheFailureTextAndDecision) {
    using Send = std::function<void(RfbServerSession&)>;
    struct Case {
        const char* name;
        std::function<void(RfbServerScript&)> setup;
        Send send;  // after the viewer's three set-up messages
        const char* failure;
    };
    const Send none;
    const Case cases[] = {
        {"no server", nullptr, none, "VNC connection failed!\nConnection refused [reconnect]"},
        {"wrong password",
         [](RfbServerScript& sc) {
             sc.versionMessage = "RFB 003.007\n";
             sc.securityTypes = {2};
             sc.password = "secret";
         },
         none, "VNC authentication failed!\nVNC authentication: failed [close]"},
        // The server's own reason is shown as it stands; it is still an authentication failure.
        {"wrong password, reason from a 3.8 server",
         [](RfbServerScript& sc) {
             sc.securityTypes = {2};
             sc.password = "secret";
             sc.failureReason = "Access denied";
         },
         none, "VNC authentication failed!\nAccess denied [close]"},
        {"refused before the protocol phase", [](RfbServerScript& sc) { sc.securityTypes = {}; },
         none, "VNC connection failed!\nServer refused [close]"},
        {"desktop width 0", [](RfbServerScript& sc) { sc.width = 0; }, none,
         "VNC connection failed!\nInvalid framebuffer size 0x48 [reconnect]"},
        {"desktop wider than 16384", [](RfbServerScript& sc) { sc.width = 16385; }, none,
         "VNC connection failed!\nInvalid framebuffer size 16385x48 [reconnect]"},
        {"new size 0 high", nullptr,
         [](RfbServerSession& s) {
             updateHeader(s, 1);
             rectHeader(s, 0, 0, 32, 0, -223);
         },
         "VNC connection failed!\nInvalid framebuffer size 32x0 [reconnect]"},
        {"new size 20000 high", nullptr,
         [](RfbServerSession& s) {
             updateHeader(s, 1);
             rectHeader(s, 0, 0, 32, 20000, -223);
         },
         "VNC connection failed!\nInvalid framebuffer size 32x20000 [reconnect]"},
        {"rectangle outside", nullptr,
         [](RfbServerSession& s) {
             updateHeader(s, 1);
             rawRect(s, 63, 0, 2, 1, cat({kRed32, kRed32}));
         },
         "VNC connection failed!\nFramebuffer update rectangle too large: 2x1 at (63,0) "
         "[reconnect]"},
        {"unknown encoding", nullptr,
         [](RfbServerSession& s) {
             updateHeader(s, 1);
             rectHeader(s, 0, 0, 1, 1, 99);
         },
         "VNC connection failed!\nUnknown RFB rectangle encoding 99 (0x0063) [reconnect]"},
        {"colour map", nullptr, [](RfbServerSession& s) { s.writeMessageType(1); },
         "VNC connection failed!\nCan't handle SetColourMapEntries message [reconnect]"},
        {"unknown message", nullptr, [](RfbServerSession& s) { s.writeMessageType(42); },
         "VNC connection failed!\nUnknown RFB message type 42 [reconnect]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Inbox* inbox = nullptr;
        RfbServerScript script;
        if (c.setup) c.setup(script);
        const Send send = c.send;
        script.afterInit = [&inbox, send](RfbServerSession& s) {
            if (!send) return;
            inbox->next(s, 3);
            send(s);
            inbox->drain(s);
        };
        Session session(script, false, C24bit);
        inbox = &session.inbox;
        session.conn.password = "wrong";
        if (c.setup == nullptr && !c.send) session.conn.port = closedPort();
        session.start();

        ASSERT_TRUE(session.client.waitForEnd(kWaitMs));
        EXPECT_EQ(session.window.failures(), std::vector<std::string>{c.failure});
        const std::string failure = c.failure;
        EXPECT_EQ(session.window.statuses().back(), failure.substr(0, failure.rfind(" [")));
        EXPECT_TRUE(session.client.finished());
    }
}

TEST(ViewerSessionFailureTest, FailureClosesWhenNoReconnectIsLeft) {
    RfbServerScript script;
    script.width = 0;
    Session session(script, false, C24bit);
    session.window.reconnects = 0;
    session.start();
    ASSERT_TRUE(session.client.waitForEnd(kWaitMs));
    EXPECT_EQ(
        session.window.failures(),
        std::vector<std::string>{"VNC connection failed!\nInvalid framebuffer size 0x48 [close]"});
}

// Supervision on the fake clock. A server that never sends keep-alives gets a refresh after
// more than 15 s of silence; an answered refresh keeps the session, an unanswered one ends it
// 15 s later.
TEST(ViewerSessionSupervisionTest, RefreshesASilentServerAndGivesUpOnAnUnansweredRefresh) {
    Inbox* inbox = nullptr;
    RfbServerScript script;
    script.afterInit = [&inbox](RfbServerSession& s) {
        inbox->next(s, 3);
        updateHeader(s, 0);
        inbox->next(s, 2);  // the update's request, then the first refresh
        updateHeader(s, 0);
        inbox->drain(s);
    };
    Session session(script, false, C24bit);
    inbox = &session.inbox;
    session.start();
    ASSERT_TRUE(session.client.waitForFramebufferUpdates(1, kWaitMs));

    const auto tick = [&session](int64_t ms) {
        session.clock.advance(ms);
        const viewer::Supervision s = session.client.supervise();
        return std::to_string(int(s.action)) + (s.closeReason.empty() ? "" : " " + s.closeReason);
    };
    const std::string none = std::to_string(int(Action::None));
    const std::string refresh = std::to_string(int(Action::RefreshSent));
    EXPECT_EQ(tick(15000), none);
    EXPECT_EQ(tick(1), refresh);
    ASSERT_TRUE(session.client.waitForFramebufferUpdates(2, kWaitMs));  // answered
    EXPECT_FALSE(session.client.refreshOutstanding());
    EXPECT_EQ(tick(15000), none);
    EXPECT_EQ(tick(1), refresh);
    EXPECT_EQ(tick(15000), none);
    EXPECT_EQ(tick(1), none + " disconnected lastRefreshRequest");
    session.stop();
    // The tick 15 s after the unanswered refresh also probed (nothing had come for 1 s).
    EXPECT_EQ(session.inbox.list(),
              (std::vector<std::string>{"PixelFormat 32", kEncodings24, "Update full 64x48",
                                        "Update incremental 64x48", "Update incremental 64x48",
                                        "Update incremental 64x48", "Update incremental 64x48",
                                        "Update full 1x1"}));
}

// An open chat or file-transfer window leaves the picture running; a file transfer (with its
// window visible) pauses the update requests, and the first supervision tick after it ends
// asks again.
TEST(ViewerSessionSupervisionTest, OnlyARunningTransferPausesThePicture) {
    class Transfer : public viewer::ServerMessageHandler {
    public:
        void handleMessage(int32_t, rfb::Connection&) override {}
        bool busy() const override { return running; }
        std::atomic<bool> running{false};
    };
    Inbox* inbox = nullptr;
    std::atomic<bool> secondUpdate{false};
    RfbServerScript script;
    script.afterInit = [&](RfbServerSession& s) {
        inbox->next(s, 3);
        updateHeader(s, 0);
        inbox->next(s);  // asked again although the windows are open
        while (!secondUpdate) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        updateHeader(s, 0);
        inbox->drain(s);
    };
    Session session(script, false, C24bit);
    inbox = &session.inbox;
    Transfer transfer;
    session.client.registerMessageHandler(7, transfer);
    session.client.setFileTransferVisible(true);
    session.start();
    ASSERT_TRUE(session.client.waitForFramebufferUpdates(1, kWaitMs));

    transfer.running = true;
    secondUpdate = true;
    ASSERT_TRUE(session.client.waitForFramebufferUpdates(2, kWaitMs));
    for (int i = 0; i < 1000 && !session.client.updatesHeld(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_TRUE(session.client.updatesHeld());
    session.clock.advance(200);
    session.client.supervise();
    EXPECT_TRUE(session.client.updatesHeld()) << "still transferring";

    transfer.running = false;
    session.clock.advance(200);
    session.client.supervise();
    EXPECT_FALSE(session.client.updatesHeld());
    session.stop();
    EXPECT_EQ(session.inbox.list(),
              (std::vector<std::string>{"PixelFormat 32", kEncodings24, "Update full 64x48",
                                        "Update incremental 64x48", "Update incremental 64x48"}));
}

// Once the server has sent a keep-alive the client sends one every 15 s, never a refresh, and
// gives up after 900 s without any server message.
TEST(ViewerSessionSupervisionTest, AnswersKeepAlivesAndGivesUpAfterLongSilence) {
    Inbox* inbox = nullptr;
    RfbServerScript script;
    script.afterInit = [&inbox](RfbServerSession& s) {
        inbox->next(s, 3);
        s.writeMessageType(13);
        updateHeader(s, 0);
        inbox->drain(s);
    };
    Session session(script, false, C24bit);
    inbox = &session.inbox;
    session.start();
    ASSERT_TRUE(session.client.waitForFramebufferUpdates(1, kWaitMs));
    EXPECT_TRUE(session.client.keepAliveSeen());

    const auto tick = [&session](int64_t ms) {
        session.clock.advance(ms);
        const viewer::Supervision s = session.client.supervise();
        return std::to_string(int(s.action)) + (s.closeReason.empty() ? "" : " " + s.closeReason);
    };
    const std::string none = std::to_string(int(Action::None));
    const std::string keepAlive = std::to_string(int(Action::KeepAliveSent));
    EXPECT_EQ(tick(15000), none);
    EXPECT_EQ(tick(1), keepAlive);
    EXPECT_EQ(tick(884999), keepAlive);  // 900000 ms since the last server message
    EXPECT_EQ(tick(1), none + " disconnected lastReadServerMsg");
    session.stop();
    EXPECT_EQ(session.inbox.list(),
              (std::vector<std::string>{"PixelFormat 32", kEncodings24, "Update full 64x48",
                                        "Update incremental 64x48", "KeepAlive", "KeepAlive",
                                        "Update full 1x1"}));
}

// A still screen: the server answers every full (non-incremental) request with black Raw
// pixels of the area asked for, and incremental ones never.
void answerFullRequests(Inbox& inbox, RfbServerSession& s) {
    for (Bytes m = inbox.take(s); !m.empty(); m = inbox.take(s)) {
        if (m[0] != 3 || m[1] != 0) continue;
        const auto at = [&m](size_t i) { return static_cast<uint16_t>(m[i] << 8 | m[i + 1]); };
        updateHeader(s, 1);
        rawRect(s, at(2), at(4), at(6), at(8), Bytes(size_t{at(6)} * at(8) * 4, 0));
    }
}

// One supervision tick after ms on the fake clock; when it probed, waits for the answer to be
// decoded (the server answers probes), so that the next tick sees its bytes.
struct LivenessTicks {
    Session& session;
    int32_t updates = 1;  // decoded so far: the first picture
    int probes = 0;
    viewer::Supervision tick(int64_t ms, bool answered = true) {
        session.clock.advance(ms);
        const viewer::Supervision s = session.client.supervise();
        if (s.probeSent) {
            ++probes;
            if (answered) {
                EXPECT_TRUE(session.client.waitForFramebufferUpdates(++updates, kWaitMs));
            }
        }
        return s;
    }
};

// On a still screen nothing comes without asking: the probe (at most one a second, only when
// nothing went either way for 1 s) is answered, so the connection never counts as lost, and
// each answer, being an update, is followed by the usual incremental request.
TEST(ViewerSessionLivenessTest, ProbesKeepAStillScreenAnswered) {
    Inbox* inbox = nullptr;
    RfbServerScript script;
    script.afterInit = [&inbox](RfbServerSession& s) { answerFullRequests(*inbox, s); };
    Session session(script, false, C24bit);
    inbox = &session.inbox;
    session.start();
    ASSERT_TRUE(session.client.waitForFramebufferUpdates(1, kWaitMs));

    LivenessTicks ticks{session};
    for (int i = 0; i < 25; ++i) {  // 5 s in the window's 200 ms steps
        SCOPED_TRACE(i);
        EXPECT_FALSE(ticks.tick(200).connectionLost);
    }
    EXPECT_FALSE(session.client.finished());
    session.stop();
    std::vector<std::string> expected = {"PixelFormat 32", kEncodings24, "Update full 64x48",
                                         "Update incremental 64x48"};
    for (int i = 0; i < ticks.probes; ++i) {
        expected.insert(expected.end(), {"Update full 1x1", "Update incremental 64x48"});
    }
    EXPECT_EQ(ticks.probes, 4);  // the first tick only takes the socket's counts
    EXPECT_EQ(session.inbox.list(), expected);
}

// A network drop between the viewer and a live server (the relay stops forwarding, nothing is
// closed): after 3 s without a byte the session reports the connection lost, still probing
// once a second, and keeps running; once the relay thaws the waiting probes are answered and
// the next tick clears the state.
TEST(ViewerSessionLivenessTest, AFrozenConnectionIsLostUntilBytesArriveAgain) {
    Inbox* inbox = nullptr;
    RfbServerScript script;
    script.afterInit = [&inbox](RfbServerSession& s) { answerFullRequests(*inbox, s); };
    Session session(script, false, C24bit);
    inbox = &session.inbox;
    testing_support::FreezableRelay relay(session.server.port());
    session.conn.port = relay.port();
    session.start();
    ASSERT_TRUE(session.client.waitForFramebufferUpdates(1, kWaitMs));

    LivenessTicks ticks{session};
    for (int i = 0; i < 10 && ticks.probes == 0; ++i) {
        ASSERT_FALSE(ticks.tick(200).connectionLost);
    }
    ASSERT_EQ(ticks.probes, 1);
    ASSERT_FALSE(ticks.tick(200).connectionLost);  // sees the answer's bytes

    relay.freeze();
    std::string lost;  // one letter a tick: L lost, . not
    const int probesBefore = ticks.probes;
    for (int i = 0; i < 15; ++i) lost += ticks.tick(200, false).connectionLost ? 'L' : '.';
    EXPECT_EQ(lost, "..............L");  // 3000 ms after the last bytes
    EXPECT_EQ(ticks.probes - probesBefore, 3);
    EXPECT_TRUE(ticks.tick(200, false).connectionLost);
    EXPECT_FALSE(session.client.finished());

    relay.thaw();
    ticks.updates += ticks.probes - probesBefore;
    ASSERT_TRUE(session.client.waitForFramebufferUpdates(ticks.updates, kWaitMs));
    EXPECT_FALSE(ticks.tick(200).connectionLost);
    EXPECT_FALSE(session.client.finished());
    EXPECT_TRUE(session.window.failures().empty());
    session.stop();
}

// An update that takes longer than the limit to arrive, a few bytes at a time, is traffic,
// not silence: bytes count, not whole messages.
TEST(ViewerSessionLivenessTest, AnUpdateArrivingSlowlyIsNoSilence) {
    Inbox* inbox = nullptr;
    RfbServerScript script;
    script.afterInit = [&inbox](RfbServerSession& s) {
        inbox->next(s, 3);
        s.trickle(5);
        updateHeader(s, 1);
        rawRect(s, 0, 0, 8, 8, Bytes(8 * 8 * 4, 0));
        s.trickle(0);
        inbox->drain(s);
    };
    Session session(script, false, C24bit);
    inbox = &session.inbox;
    session.start();

    int ticks = 0;
    while (session.client.framebufferUpdatesDone() == 0) {
        // Each tick comes after at least one more byte has arrived.
        const uint64_t before = session.sock.bytesReceived();
        for (int i = 0; i < kWaitMs && session.sock.bytesReceived() == before &&
                        session.client.framebufferUpdatesDone() == 0;
             ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        session.clock.advance(200);
        ASSERT_FALSE(session.client.supervise().connectionLost) << "tick " << ticks;
        ++ticks;
    }
    ASSERT_GT(ticks * 200, viewer::Session::kConnectionLostAfterMs) << "the update came too fast";
    session.stop();
}

// The window reads the desktop's name and kind (title, connection information, key mapping)
// from other threads while the session task reads ServerInit: nothing of them shows before
// ServerInit is complete, then what the server sent.
TEST(ViewerSessionInfoTest, DesktopDetailsShowOnlyOnceServerInitIsRead) {
    Inbox* inbox = nullptr;
    RfbServerScript script;
    script.desktopName = "user@host (10.0.0.1)";
    script.afterInit = [&inbox](RfbServerSession& s) {
        inbox->next(s, 3);
        updateHeader(s, 0);
        inbox->drain(s);
    };
    Session session(script, false, C24bit);
    inbox = &session.inbox;
    std::map<std::string, std::string> seen;  // status text -> what the window could read
    session.window.onStatus = [&session, &seen](const std::string& text) {
        const viewer::DesktopKind kind = session.client.desktop();
        seen[text] = session.client.desktopName() + "|" +
                     session.client.connectionInfo(false, false) + "|" +
                     (kind.isUnix ? "unix" : "") + (kind.isMac ? " mac" : "");
    };
    session.start();
    ASSERT_TRUE(session.client.waitForFramebufferUpdates(1, kWaitMs));
    session.stop();
    EXPECT_EQ(seen["Get Server Initialization..."], "||");
    EXPECT_EQ(seen["Downloading first frame..."],
              "user@host (10.0.0.1)|user@host\n(10.0.0.1)\n64x48, RAW encoding, 24-bit color (4 bpp)|unix mac");
}

}  // namespace
