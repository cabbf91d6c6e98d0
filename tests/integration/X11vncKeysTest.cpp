// Keys typed on a German keyboard against a real partner: x11vnc serving an Xvfb screen with
// the German layout, and an X client there that reports the keysym each key press types. The
// viewer side is the product's: InputTranslator fed what Qt delivers under X, its events sent
// through rfb::Connection after the product's handshake.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/net/TcpClient.h"
#include "core/rfb/Connection.h"
#include "core/util/Clock.h"
#include "core/viewer/ConnectionRecord.h"
#include "core/viewer/Handshake.h"
#include "core/viewer/InputTranslation.h"
#include "support/ChildProcess.h"
#include "support/TestSupport.h"
#include "support/X11vncServer.h"
#include "support/XvfbDisplay.h"

namespace {

using testing_support::ChildProcess;
using testing_support::TempDir;

// The presses the X client reported, as "KEYSYM STATE", leaving out modifier keys (the
// server presses and releases them around the characters as the layout needs).
std::vector<std::string> characterPresses(const std::string& log) {
    std::vector<std::string> out;
    std::istringstream lines(log);
    std::string word, keysym, state;
    while (lines >> word) {
        if (word != "press" || !(lines >> keysym >> state)) continue;
        const unsigned long k = std::stoul(keysym, nullptr, 16);
        const bool modifier = k == 0xFE03 || (k >= 0xFFE1 && k <= 0xFFEE);
        if (!modifier) out.push_back(keysym + " " + state);
    }
    return out;
}

bool waitFor(const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// AltGr+E and AltGr+< type "€" and "|" on the partner: as themselves (level 3 of their keys,
// state Mod5 0x80), with neither Control (0x4) nor Alt (0x8), for a desktop the viewer takes
// for a Unix one and for one it does not (x11vnc here names its desktop "lumora-test").
TEST(X11vncKeysTest, GermanAltGrCharactersArrive) {
    const std::string setxkbmap = testing_support::findProgram("setxkbmap");
    ASSERT_NE(setxkbmap, "") << "setxkbmap is not installed: run scripts/setup.sh";
    testing_support::XvfbDisplay display(320, 240);
    const testing_support::RunResult layout =
        testing_support::runProgram(setxkbmap, {"de"}, display.clientEnv(), 20000);
    ASSERT_EQ(layout.status, 0) << layout.err;
    TempDir dir;
    const std::string log = (dir.path() / "keys.txt").string();
    ChildProcess client(LUMORA_XPAINT_PATH, {"keys", "--seconds", "60"}, display.clientEnv(), log);
    ASSERT_TRUE(waitFor([&] { return testing_support::readFile(log).starts_with("ready"); }));
    testing_support::X11vncServer server(display);

    std::vector<std::string> expected;
    for (const bool unixDesktop : {false, true}) {
        SCOPED_TRACE(unixDesktop ? "Unix desktop" : "not taken for Unix");
        net::TcpClient sock;
        util::SystemClock clock;
        ConnectionRecord record;
        record.address = "127.0.0.1";
        record.port = server.port();
        record.secureVnc = false;
        std::unique_ptr<rfb::Connection> rfb;
        viewer::connectAndAuthenticate(rfb, record, "", "", {sock, nullptr, clock, {}, {}});
        viewer::doProtocolInitialisation(*rfb, record, {});
        rfb->desktopUnix = unixDesktop;

        viewer::InputTranslator input;
        viewer::InputContext ctx;
        ctx.desktopUnix = unixDesktop;
        ctx.framebufferWidth = 320;
        ctx.framebufferHeight = 240;
        int64_t now = 1000;
        const auto key = [&](int32_t code, char32_t ch, bool down) {
            const viewer::KeyInput in{code, ch, 0, false};
            const viewer::KeyResult r =
                down ? input.keyDown(in, ctx, now += 50) : input.onKeyUp(in, ctx, now += 50);
            for (const viewer::RfbEvent& e : r.events)
                rfb->writeKeyEvent(e.keysym, e.metaState, e.down);
        };
        // What Qt delivers under X: AltGr as its own key (no modifier reported), then each
        // character with neither Control nor Alt reported; "z" alone marks the end.
        key(165, 0, true);
        key(0, U'\u20AC', true);
        key(0, U'\u20AC', false);
        key(220, U'|', true);
        key(220, U'|', false);
        key(165, 0, false);
        key(90, U'z', true);
        key(90, U'z', false);

        expected.insert(expected.end(), {"20ac 80", "7c 80", "7a 0"});
        const bool ended = waitFor([&] {
            return characterPresses(testing_support::readFile(log)).size() >= expected.size();
        });
        EXPECT_TRUE(ended) << testing_support::readFile(log);
        EXPECT_EQ(characterPresses(testing_support::readFile(log)), expected) << server.log();
        rfb->close();
        // Later rounds compare against what really arrived so far.
        expected = characterPresses(testing_support::readFile(log));
    }
}

}  // namespace
