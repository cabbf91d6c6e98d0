// The supported-person edition end to end on this machine: the development broker, the
// development repeater on its fixed ports, an Xvfb screen with the known test picture, and the
// program started from its program folder, which launches the real x11vnc through the stand-in
// encrypting helper. lumora-cli plays the supporter through the broker. Checked: the
// supporter's snapshot equals the X server's screen and the program ends with the session; a
// supporter key that does not match the one the helper was given is refused with a clear
// message; a repeater host that cannot go into the launch script is refused and the program
// keeps waiting. Every process the program starts runs in its own process group, which the
// fixture kills.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <QImage>
#include <QRect>
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Broker.h"
#include "Repeater.h"
#include "cli/HeadlessSupporter.h"
#include "core/broker/Launcher.h"
#include "core/broker/SessionWatch.h"
#include "core/crypto/Rsa.h"
#include "core/net/Resolver.h"
#include "core/platform/Process.h"
#include "core/util/Clock.h"
#include "core/util/Errors.h"
#include "support/ChildProcess.h"
#include "support/TestSupport.h"
#include "support/XvfbDisplay.h"

namespace {

using testing_support::ChildProcess;
using testing_support::RunResult;
using testing_support::TempDir;

// The helper's command line fixes the repeater's server port; the connection record fixes the
// viewer port.
constexpr int kRepeaterViewerPort = 5901;
constexpr int kRepeaterServerPort = 5500;
constexpr int kWidth = 320;
constexpr int kHeight = 240;

bool eventually(const std::function<bool()>& cond, int timeoutMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < end) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return cond();
}

// "" when both images show the same pixels outside ignored, else the first difference.
std::string comparePictures(const std::string& gotPath, const std::string& wantPath,
                            const QRect& ignored) {
    QImage got(QString::fromStdString(gotPath));
    QImage want(QString::fromStdString(wantPath));
    if (got.isNull() || want.isNull()) return "cannot read " + (got.isNull() ? gotPath : wantPath);
    if (got.size() != want.size()) {
        return "size " + std::to_string(got.width()) + "x" + std::to_string(got.height()) +
               " != " + std::to_string(want.width()) + "x" + std::to_string(want.height());
    }
    got = got.convertToFormat(QImage::Format_RGB32);
    want = want.convertToFormat(QImage::Format_RGB32);
    int bad = 0;
    std::string first;
    for (int y = 0; y < got.height(); ++y) {
        for (int x = 0; x < got.width(); ++x) {
            if (got.pixel(x, y) == want.pixel(x, y) || ignored.contains(x, y)) continue;
            if (bad++ == 0) first = "(" + std::to_string(x) + "," + std::to_string(y) + ")";
        }
    }
    return bad == 0 ? "" : std::to_string(bad) + " pixels differ, first at " + first;
}

class SupportedEditionTest : public ::testing::Test {
protected:
    void SetUp() override {
        servers::RepeaterOptions r;
        r.viewerPort = kRepeaterViewerPort;
        r.serverPort = kRepeaterServerPort;
        try {
            m_repeater = std::make_unique<servers::Repeater>(r);
        } catch (const util::Error& e) {
            FAIL() << "the repeater needs the loopback ports 5901 and 5500, which are taken ("
                   << e.what() << "); stop the program holding them (a running ./run.sh?)";
        }
        m_display = std::make_unique<testing_support::XvfbDisplay>(kWidth, kHeight);
        const RunResult paint =
            testing_support::runProgram(LUMORA_XPAINT_PATH, {"paint"}, m_display->clientEnv());
        ASSERT_EQ(paint.status, 0) << paint.err;

        m_program = m_dir.str() + "program/";
        const RunResult folder =
            testing_support::runProgram(LUMORA_MAKE_FOLDER_SCRIPT, {LUMORA_BUILD_DIR, m_program});
        ASSERT_EQ(folder.status, 0) << folder.err;
        m_home = m_dir.str() + "home/";
        std::filesystem::create_directory(m_home);
    }

    void TearDown() override {
        // The program's group; the shell, the helper and the server lead one of their own, and
        // their command lines name this test's program folder.
        if (m_group > 0) ::kill(-m_group, SIGKILL);
        platform::SystemProcessRunner processes;
        processes.killProcesses(m_program + "ssvnc/", "");
        m_programProcess.reset();
    }

    void startBroker(servers::BrokerOptions options) {
        options.keyOut = m_dir.str() + "broker.pem";
        m_broker = std::make_unique<servers::Broker>(options);
    }

    // Starts the program from its folder on the Xvfb screen (the server it launches inherits
    // DISPLAY) and returns the ID the broker gave it; "" when none arrived (or not asked to
    // wait for it).
    std::string startSupportedEdition(bool waitForId = true) {
        testing_support::writeFile(
            m_home + "tarnwick.ini",
            "[Tarnwick]\nHost=127.0.0.1\nPort=" + std::to_string(m_broker->port()) +
                "\nBrokerKey=" + m_dir.str() + "broker.pem\nLog=4\n");
        auto env = m_display->clientEnv();
        env["LUMORA_HOME"] = m_home;
        env["QT_QPA_PLATFORM"] = "offscreen";
        // setsid makes the program the leader of a new group and session (same process ID).
        const std::string setsid = testing_support::findProgram("setsid");
        if (setsid.empty()) throw std::runtime_error("setsid is not installed (util-linux)");
        m_programProcess =
            std::make_unique<ChildProcess>(setsid, std::vector<std::string>{m_program + "lumora"},
                                           env, m_dir.str() + "out.txt", m_dir.str() + "err.txt");
        m_group = m_programProcess->pid();
        if (!waitForId) return "";
        std::string id;
        eventually(
            [&] {
                const auto ids = m_broker->knownIds();
                if (ids.size() == 1) id = ids.front();
                return !id.empty();
            },
            30000);
        return id;
    }

    RunResult snapshot(const std::string& id, const std::string& out) {
        return testing_support::runProgram(
            LUMORA_CLI_PATH,
            {"snapshot", "--broker", "127.0.0.1:" + std::to_string(m_broker->port()),
             "--broker-key", m_dir.str() + "broker.pem", "--partner", id, "--color", "full",
             "--encoding", "zrle", "--timeout", "40", "--out", out},
            {}, 60000);
    }

    std::string programLog() const { return testing_support::readFile(m_home + "lumora.log"); }

    // A supporter asks the broker for the partner with this ID and goes no further: the
    // partner launches its helper and server, which wait for a viewer at the repeater.
    void requestPartnerOnly(const std::string& id) {
        cli::SupporterOptions o;
        o.brokerHost = "127.0.0.1";
        o.brokerPort = m_broker->port();
        o.brokerKeyPem = testing_support::readFile(m_dir.str() + "broker.pem");
        o.partnerId = id;
        o.timeoutMs = 20000;
        net::SystemResolver resolver;
        util::SystemClock clock;
        cli::HeadlessSupporter supporter(o, resolver, clock);
        supporter.requestPartner();
    }

    // The server started from this program folder; nothing when none runs.
    std::optional<platform::ProcessMatch> runningServer() {
        return platform::SystemProcessRunner().findProcess(m_program + "ssvnc/x11vnc", "");
    }

    // The launch ended without a supporter: the server goes, the program keeps running, asks
    // the broker again (more polls than the given count, taken after the ID arrived: the
    // regular poll's first tick is 20 s later) and keeps its ID there.
    void expectWaitingAgain(const std::string& id, int polls) {
        ASSERT_TRUE(eventually([&] { return !runningServer().has_value(); }, 30000))
            << programLog();
        EXPECT_TRUE(eventually(
            [&] { return m_broker->commandCount("LUMORA_USER_REPEATER_REQ") > polls; }, 10000))
            << programLog();
        EXPECT_FALSE(m_programProcess->exitStatus().has_value()) << programLog();
        const auto live = m_broker->knownIds();
        EXPECT_NE(std::find(live.begin(), live.end(), id), live.end());
    }

    // The program ends by itself within the time; its output when it does not.
    void expectProgramEndsItself(const std::string& id) { expectProgramEnds(id, 0); }

    void expectProgramEnds(const std::string& id, int exitStatus) {
        const auto status = m_programProcess->wait(20000);
        ASSERT_TRUE(status.has_value()) << "the program kept running\n" << programLog();
        EXPECT_EQ(*status, exitStatus);
        // Neither the helper of this ID nor the server from this program folder is left.
        platform::SystemProcessRunner processes;
        for (const auto& [name, second] : {std::pair{std::string("ultra"), "-id " + id},
                                           std::pair{m_program + "ssvnc/x11vnc", std::string()}}) {
            std::string left;
            const bool gone = eventually(
                [&] {
                    const auto match = processes.findProcess(name, second);
                    left = match ? match->line : "";
                    return !match;
                },
                5000);
            EXPECT_TRUE(gone) << "left running: " << left;
        }
    }

    TempDir m_dir;
    std::string m_program;
    std::string m_home;
    std::unique_ptr<servers::Repeater> m_repeater;
    std::unique_ptr<testing_support::XvfbDisplay> m_display;
    std::unique_ptr<servers::Broker> m_broker;
    std::unique_ptr<ChildProcess> m_programProcess;
    int m_group = 0;
};

// The first line of text containing what; "" when none does.
std::string firstLineWith(const std::string& text, const std::string& what) {
    const size_t at = text.find(what);
    if (at == std::string::npos) return "";
    const size_t start = text.rfind('\n', at);
    const size_t end = text.find('\n', at);
    return text.substr(start == std::string::npos ? 0 : start + 1,
                       end == std::string::npos ? std::string::npos : end - start - 1);
}

TEST_F(SupportedEditionTest, SupporterSeesTheScreenAndTheProgramEndsWithTheSession) {
    startBroker({});
    const std::string id = startSupportedEdition();
    ASSERT_FALSE(id.empty()) << "no ID from the broker\n"
                             << testing_support::readFile(m_dir.str() + "err.txt");

    const std::string shot = m_dir.str() + "shot.png";
    const RunResult cli = snapshot(id, shot);
    ASSERT_EQ(cli.status, 0) << cli.err << "\n" << programLog();
    const std::string screen = m_dir.str() + "screen.ppm";
    const RunResult dump = testing_support::runProgram(
        LUMORA_XPAINT_PATH, {"dump", "--out", screen}, m_display->clientEnv());
    ASSERT_EQ(dump.status, 0) << dump.err;
    // The launch line gives x11vnc no -nocursor, so it sends the pointer's shape and the
    // viewer draws it at its own pointer position, the top left corner, which the supporter
    // never moved.
    EXPECT_EQ(comparePictures(shot, screen, QRect(0, 0, 32, 32)), "");
    EXPECT_EQ(m_repeater->pairsMade(), 1);
    // The server's output reaches the file the session panel follows, with the line that
    // tells it the supporter has arrived.
    const std::string serverOutput = testing_support::readFile(m_home + "x11vnc_session.log");
    EXPECT_EQ(broker::SessionWatch::afterLine(broker::SupporterState::Waiting,
                                              firstLineWith(serverOutput, "Client Protocol")),
              broker::SupporterState::Connected)
        << serverOutput;

    expectProgramEndsItself(id);
}

// However the program is ended, from outside or by a crash, its helper and server end with it;
// ended by a signal, it also gives its ID back to the broker.
TEST_F(SupportedEditionTest, EndingTheProgramEndsItsHelperAndServer) {
    struct Case {
        const char* name;
        int signal;
        int exitStatus;
        bool idGivenBack;
    };
    const Case cases[] = {
        {"SIGTERM", SIGTERM, 0, true},
        {"SIGINT", SIGINT, 0, true},
        {"SIGHUP", SIGHUP, 0, true},
        {"crash", SIGSEGV, 128 + SIGSEGV, false},  // the next run gives the ID back
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        startBroker({});
        const std::string id = startSupportedEdition();
        ASSERT_FALSE(id.empty()) << "no ID from the broker";
        requestPartnerOnly(id);
        ASSERT_TRUE(eventually([&] { return runningServer().has_value(); }, 20000)) << programLog();

        ASSERT_EQ(::kill(m_programProcess->pid(), c.signal), 0);
        expectProgramEnds(id, c.exitStatus);
        if (c.idGivenBack) {
            EXPECT_TRUE(eventually(
                [&] {
                    return m_broker->lastCommand("LUMORA_ID_DEL").find(id) != std::string::npos;
                },
                5000));
        } else {
            startSupportedEdition(false);
            EXPECT_TRUE(eventually(
                [&] {
                    return m_broker->lastCommand("LUMORA_ID_DEL").find(id) != std::string::npos;
                },
                30000))
                << programLog();
            ::kill(-m_group, SIGTERM);
            m_programProcess->wait(20000);
        }
        m_group = 0;
    }
}

TEST_F(SupportedEditionTest, SupporterKeyThatDoesNotMatchIsRefused) {
    // The broker hands the partner the public half of some other key pair.
    crypto::Rsa other;
    other.generateKeys();
    std::string otherKey = crypto::keyToHex(other, "", true);
    std::erase(otherKey, ' ');
    servers::BrokerOptions options;
    options.substitutePubkey = otherKey;
    startBroker(options);
    const std::string id = startSupportedEdition();
    ASSERT_FALSE(id.empty()) << "no ID from the broker";
    const int polls = m_broker->commandCount("LUMORA_USER_REPEATER_REQ");

    const std::string shot = m_dir.str() + "shot.png";
    const RunResult cli = snapshot(id, shot);
    EXPECT_NE(cli.status, 0);
    EXPECT_NE(cli.err.find("client authentication"), std::string::npos) << cli.err;
    EXPECT_FALSE(std::filesystem::exists(shot));
    // The helper gives up, its server with it; nobody reached the screen, so the program
    // waits on with its ID for a supporter.
    expectWaitingAgain(id, polls);
}

// A supporter who cancels while connecting (here before the window reached the repeater)
// leaves the partner waiting with its ID: once its helper gives up at the repeater, the
// program asks the broker again, and the next supporter reaches it under the same ID.
TEST_F(SupportedEditionTest, CancelledRequestLeavesThePartnerWaitingWithItsId) {
    // A repeater that gives up on an unpaired connection soon.
    m_repeater.reset();
    servers::RepeaterOptions r;
    r.viewerPort = kRepeaterViewerPort;
    r.serverPort = kRepeaterServerPort;
    r.pairTimeoutMs = 8000;
    m_repeater = std::make_unique<servers::Repeater>(r);
    startBroker({});
    const std::string id = startSupportedEdition();
    ASSERT_FALSE(id.empty()) << "no ID from the broker";
    const int polls = m_broker->commandCount("LUMORA_USER_REPEATER_REQ");

    requestPartnerOnly(id);
    ASSERT_TRUE(eventually([&] { return runningServer().has_value(); }, 20000)) << programLog();
    expectWaitingAgain(id, polls);

    const std::string shot = m_dir.str() + "shot.png";
    const RunResult cli = snapshot(id, shot);
    ASSERT_EQ(cli.status, 0) << cli.err << "\n" << programLog();
    EXPECT_TRUE(std::filesystem::exists(shot));
    expectProgramEndsItself(id);
}

TEST_F(SupportedEditionTest, RepeaterHostUnfitForTheScriptIsRefusedAndThePollResumes) {
    servers::BrokerOptions options;
    options.repeater = "relay$(id)";
    startBroker(options);
    const std::string id = startSupportedEdition();
    ASSERT_FALSE(id.empty()) << "no ID from the broker";

    // The supporter cannot reach such a repeater either; what matters is the partner's side.
    snapshot(id, m_dir.str() + "shot.png");
    ASSERT_TRUE(eventually(
        [&] { return programLog().find(broker::kBadRepeaterHostMessage) != std::string::npos; },
        20000))
        << programLog();
    // Nothing was written or started, and the program asks the broker again later.
    EXPECT_FALSE(std::filesystem::exists(m_home + "tarnwick_exec.sh"));
    EXPECT_TRUE(
        eventually([&] { return m_broker->commandCount("LUMORA_USER_REPEATER_REQ") > 0; }, 30000));
    EXPECT_FALSE(m_programProcess->exitStatus().has_value()) << programLog();
}

}  // namespace
