// Faults in the peer chain under a running viewer session: the partner's side cut off at every
// stage (repeater greeting, encryption set-up, version, security, ServerInit, mid-rectangle), a
// server slower than one byte a second, and the repeater restarted under the session. The
// session must end with the status text and the window's decision that the close and reconnect
// rules give (handshake failures close, failures in the protocol phase reconnect, a close by
// the window says nothing), and leave no thread, descriptor or temporary file behind.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Repeater.h"
#include "SessionFaultFixture.h"
#include "support/ChildProcess.h"

namespace {

using namespace fault_fixture;
using testing_support::RfbServerScript;
using testing_support::RfbServerSession;
using testing_support::TestRfbServer;

constexpr const char* kPartnerId = "123456789";

// The process's temporary folder is a private one, so that its entries are this test's alone.
class PeerChainFaultTest : public testing::Test {
protected:
    void SetUp() override {
        m_oldTmp = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "";
        ::setenv("TMPDIR", tmp.str().c_str(), 1);
    }
    void TearDown() override {
        if (m_oldTmp.empty()) {
            ::unsetenv("TMPDIR");
        } else {
            ::setenv("TMPDIR", m_oldTmp.c_str(), 1);
        }
    }
    Holdings now() const { return holdings(tmp.path().string()); }

    testing_support::TempDir tmp;

private:
    std::string m_oldTmp;
};

// A 64x48 screen: after the set-up messages one Raw update of the whole screen, then the
// script serves requests until the viewer leaves.
RfbServerScript screenScript() {
    RfbServerScript script;
    script.afterInit = [](RfbServerSession& s) {
        readSetup(s);
        updateHeader(s, 1);
        rectHeader(s, 0, 0, 64, 48, 0);
        s.writeRectPayloadLength(64 * 48 * 4);
        s.write(Bytes(64 * 48 * 4, 0x7F));
        drain(s);
    };
    return script;
}

bool waitFor(const std::function<bool()>& done, int timeoutMs = kWaitMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// The server's output is cut after N bytes; the byte offsets are those of this script's
// stream: repeater greeting (12 bytes), then for the plain session version 12, security list
// 2, security result 4, ServerInit 36, the update with its 12288 bytes of pixels; the
// encrypted session first sends its 270-byte key blob, 4 selector bytes and the 12-byte
// version block.
TEST_F(PeerChainFaultTest, CutAtEveryStageEndsAsTheRulesSay) {
    struct Case {
        const char* name;
        bool dsm;
        size_t cut;  // counted after the repeater greeting
        const char* failure;
    };
    const Case cases[] = {
        {"repeater greeting", false, 0,
         "VNC connection failed!\nConnection Closed Gracefully. [close]"},
        {"version", false, 5, "VNC connection failed!\nConnection Closed Gracefully. [close]"},
        {"security types", false, 13,
         "VNC connection failed!\nConnection Closed Gracefully. [close]"},
        {"security result", false, 16,
         "VNC connection failed!\nConnection Closed Gracefully. [close]"},
        {"ServerInit", false, 30, "VNC connection failed!\nConnection Closed Gracefully. [close]"},
        {"update header", false, 60,
         "VNC connection failed!\nConnection Closed Gracefully. [reconnect]"},
        {"mid-rectangle", false, 5000,
         "VNC connection failed!\nConnection Closed Gracefully. [reconnect]"},
        {"encryption key blob", true, 100,
         "VNC connection failed!\nConnection Closed Gracefully. [close]"},
        {"encryption selector", true, 272,
         "VNC connection failed!\nConnection Closed Gracefully. [close]"},
        {"encryption version block", true, 280,
         "VNC connection failed!\nConnection Closed Gracefully. [close]"},
        {"encrypted mid-rectangle", true, 6000, "VNC connection failed!\ndisconnected [reconnect]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Holdings before = now();
        {
            RfbServerScript script = screenScript();
            script.repeaterGreeting = "RFB 000.000\n";
            script.expectedRepeaterId = kPartnerId;
            script.cutAfterBytes = c.cut == 0 ? 6 : 12 + c.cut;
            SessionPair session(script, c.dsm);
            session.conn.repeaterId = kPartnerId;
            session.start();
            ASSERT_TRUE(session.client.waitForEnd(kWaitMs));
            EXPECT_EQ(session.window.failures(), std::vector<std::string>{c.failure});
            EXPECT_EQ(session.server.waitForResult(kWaitMs), "cut");
        }
        EXPECT_EQ(describe(now()), describe(before));
    }
}

// lumora-cli, the headless client, against a server cut in the handshake, mid-rectangle and
// (recording) after the first update: it ends with status 1 and the failure on standard
// error; a snapshot writes no picture and no temporary file, a recording cut short keeps what
// came before the cut.
TEST_F(PeerChainFaultTest, HeadlessClientEndsWithTheFailureWhenCut) {
    // Version 12, security 2 + 4, ServerInit 36, then the update: 4 + 12 + 12288 bytes.
    constexpr size_t kAfterFirstUpdate = 54 + 4 + 12 + 64 * 48 * 4;
    struct Case {
        const char* name;
        const char* command;
        size_t cut;
        std::string errStart;
        size_t entriesLeft;
    };
    const Case cases[] = {
        {"ServerInit", "snapshot", 30,
         "lumora-cli: VNC connection failed! Connection Closed Gracefully.\n", 0},
        {"mid-rectangle", "snapshot", 5000,
         "lumora-cli: VNC connection failed! Connection Closed Gracefully.\n", 0},
        {"recording after the first update", "record", kAfterFirstUpdate,
         "lumora-cli: the recording stopped after ", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RfbServerScript script = screenScript();
        script.cutAfterBytes = c.cut;
        TestRfbServer server(script);
        const std::string out = (tmp.path() / "partner.out").string();
        std::vector<std::string> args = {c.command,   "127.0.0.1:" + std::to_string(server.port()),
                                         "--out",     out,
                                         "--timeout", "20"};
        if (std::string(c.command) == "record") args.insert(args.end(), {"--seconds", "60"});
        const testing_support::RunResult r = testing_support::runProgram(
            LUMORA_CLI_PATH, args, {{"TMPDIR", tmp.str()}, {"LUMORA_HOME", tmp.str()}}, kWaitMs);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_EQ(r.err.substr(0, c.errStart.size()), c.errStart) << r.err;
        if (c.entriesLeft > 0) {
            EXPECT_NE(r.err.find(" of 60 s: VNC connection failed! "), std::string::npos) << r.err;
        }
        EXPECT_EQ(entriesIn(tmp.str()), c.entriesLeft);
        EXPECT_EQ(server.waitForResult(kWaitMs), "cut");
        std::filesystem::remove(out);
    }
}

// A server that sends less than a byte a second: during the handshake (which only the user
// ends) the window's close ends the session without a message; in the protocol phase an
// update that trickles in leaves the refresh unanswered, and supervision closes the window.
TEST_F(PeerChainFaultTest, ServerSlowerThanAByteASecond) {
    const Holdings before = now();
    for (const bool dsm : {false, true}) {
        SCOPED_TRACE(dsm ? "encryption set-up" : "version");
        RfbServerScript script = screenScript();
        script.trickleMsPerByte = 1100;
        SessionPair session(script, dsm);
        session.start();
        std::this_thread::sleep_for(std::chrono::milliseconds(2500));
        EXPECT_FALSE(session.client.finished());
        // The trickled handshake alone would take about a minute.
        session.client.cancel();
        ASSERT_TRUE(session.client.waitForEnd(kWaitMs));
        EXPECT_EQ(session.window.failures().size(), 0u) << session.window.failure();
    }
    EXPECT_EQ(describe(now()), describe(before));

    {
        std::atomic<bool> trickling{false};
        RfbServerScript script;
        script.afterInit = [&trickling](RfbServerSession& s) {
            readSetup(s);
            updateHeader(s, 1);
            rectHeader(s, 0, 0, 64, 48, 0);
            s.write(Bytes(64 * 48 * 4, 0x7F));
            s.readClientMessage();
            s.trickle(1100);
            trickling = true;
            updateHeader(s, 1);
            rectHeader(s, 0, 0, 64, 48, 0);
            s.write(Bytes(64 * 48 * 4, 0x7F));
        };
        SessionPair session(script, false);
        session.start();
        ASSERT_TRUE(waitFor([&] { return trickling.load(); }));
        // The second update's type byte has arrived: the message has started.
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        session.clock.advance(viewer::Session::kRefreshAfterMs + 1000);
        EXPECT_EQ(session.client.supervise().action, viewer::Supervision::Action::RefreshSent);
        session.clock.advance(viewer::Session::kRefreshAfterMs + 1000);
        EXPECT_EQ(session.client.supervise().closeReason, "disconnected lastRefreshRequest");
        session.client.cancel();
        ASSERT_TRUE(session.client.waitForEnd(kWaitMs));
        EXPECT_EQ(session.window.failures().size(), 0u) << session.window.failure();
    }
    EXPECT_EQ(describe(now()), describe(before));
}

// The repeater goes away under a running session and comes back on the same ports: the
// session ends with a reconnect decision, and the next session (the window's reconnect)
// reaches the partner through the new repeater.
TEST_F(PeerChainFaultTest, RepeaterRestartUnderARunningSession) {
    const Holdings before = now();
    {
        auto repeater = std::make_unique<servers::Repeater>(servers::RepeaterOptions{});
        servers::RepeaterOptions again;
        again.viewerPort = repeater->viewerPort();
        again.serverPort = repeater->serverPort();

        std::atomic<int> drawn{0};
        auto partnerScript = [&drawn] {
            RfbServerScript script;
            script.afterInit = [&drawn](RfbServerSession& s) {
                readSetup(s);
                updateHeader(s, 1);
                rectHeader(s, 0, 0, 64, 48, 0);
                s.write(Bytes(64 * 48 * 4, 0x7F));
                if (!s.readClientMessage().empty()) ++drawn;
                drain(s);
            };
            return script;
        };
        FaultWindow window;
        testing_support::FakeClock clock;
        util::ImmediateDispatcher ui;
        ConnectionRecord conn;
        conn.address = "127.0.0.1";
        conn.port = repeater->viewerPort();
        conn.repeaterId = kPartnerId;
        conn.colorModel = C24bit;
        conn.secureVnc = false;
        {
            TestRfbServer partner(partnerScript(), "127.0.0.1", repeater->serverPort(), kPartnerId);
            net::TcpClient sock;
            viewer::Session viewerSession(ui, &window, sock);
            viewerSession.start(conn, window, clock);
            ASSERT_TRUE(waitFor([&] { return drawn == 1; }))
                << window.failure() << " / " << partner.waitForResult(100);
            repeater->stop();
            repeater.reset();
            ASSERT_TRUE(viewerSession.waitForEnd(kWaitMs));
            ASSERT_EQ(window.failures().size(), 1u);
            EXPECT_EQ(window.failure(),
                      "VNC connection failed!\nConnection Closed Gracefully. [reconnect]");
        }
        repeater = std::make_unique<servers::Repeater>(again);
        {
            TestRfbServer partner(partnerScript(), "127.0.0.1", repeater->serverPort(), kPartnerId);
            net::TcpClient sock;
            viewer::Session viewerSession(ui, &window, sock);
            viewerSession.start(conn, window, clock);
            EXPECT_TRUE(waitFor([&] { return drawn == 2; })) << window.failure();
            viewerSession.cancel();
            EXPECT_TRUE(viewerSession.waitForEnd(kWaitMs));
            EXPECT_EQ(window.failures().size(), 1u) << window.failure();
        }
    }
    EXPECT_EQ(describe(now()), describe(before));
}

}  // namespace
