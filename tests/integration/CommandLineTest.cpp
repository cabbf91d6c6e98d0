// The command lines of the four programs: --help and --version answer on standard output and
// exit 0 without a display, unknown options and a missing command exit 2 with the reason;
// lumora-cli's targets in display notation, its password sources, the shared session and the
// one encoding it asks a server for, and its own peak memory.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "cli/CliOptions.h"
#include "core/BuildConfig.h"
#include "core/broker/ProgramArguments.h"
#include "support/ChildProcess.h"
#include "support/TestRfbServer.h"
#include "support/TestSupport.h"

namespace {

using Bytes = std::vector<uint8_t>;
using testing_support::RfbServerScript;
using testing_support::RfbServerSession;
using testing_support::RunResult;
using testing_support::TestRfbServer;

std::string firstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

// No display of any kind: the programs must not need one to answer.
const std::map<std::string, std::string> kNoDisplay = {
    {"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}, {"QT_QPA_PLATFORM", ""}};

TEST(CommandLineTest, EveryProgramAnswersHelpAndVersionAndRefusesUnknownOptions) {
    const std::string version = build_config::kProgramVersion;
    struct Case {
        std::string program;
        std::vector<std::string> args;
        int status;
        std::string out;  // first line of standard output
        std::string err;  // first line of standard error
    };
    const Case cases[] = {
        {LUMORA_APP_PATH, {"--help"}, 0, "usage: lumora [--connect ID | --play FILE]", ""},
        {LUMORA_APP_PATH, {"--version"}, 0, "lumora " + version, ""},
        {LUMORA_APP_PATH, {"--bogus"}, 2, "", "lumora: unknown option --bogus"},
        {LUMORA_APP_PATH, {"--play"}, 2, "", "lumora: --play needs a value"},
        {LUMORA_CLI_PATH, {"--version"}, 0, "lumora-cli " + version, ""},
        {LUMORA_CLI_PATH, {}, 2, "", "lumora-cli: COMMAND is required"},
        {LUMORA_BROKER_PATH, {"--version"}, 0, "lumora-broker " + version, ""},
        {LUMORA_REPEATER_PATH, {"--version"}, 0, "lumora-repeater " + version, ""},
    };
    for (const Case& c : cases) {
        const std::string name = std::filesystem::path(c.program).filename().string();
        SCOPED_TRACE(name + (c.args.empty() ? "" : " " + c.args[0]));
        const RunResult r = testing_support::runProgram(c.program, c.args, kNoDisplay, 30000);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(firstLine(r.out), c.out);
        EXPECT_EQ(firstLine(r.err), c.err);
    }
}

// lumora's own options beside Qt's, which Qt reads (with their values) from the same line.
TEST(CommandLineTest, ProgramArgumentsLeaveQtOptionsToQt) {
    const broker::ProgramArguments a = broker::parseProgramArguments(
        {"-platform", "offscreen", "--play=x.rec", "-reverse", "-style", "Fusion"});
    EXPECT_EQ(a.playFile, std::optional<std::string>("x.rec"));
    EXPECT_EQ(a.action, broker::ProgramArguments::Action::Run);
    const broker::ProgramArguments b =
        broker::parseProgramArguments({"--connect", "123 456 789", "--version"});
    EXPECT_EQ(b.connectId, std::optional<std::string>("123 456 789"));
    EXPECT_EQ(b.action, broker::ProgramArguments::Action::Version);
    EXPECT_EQ(testing_support::thrownMessage([] { broker::parseProgramArguments({"x.rec"}); }),
              "unexpected argument 'x.rec'");
    EXPECT_EQ(
        testing_support::thrownMessage([] { broker::parseProgramArguments({"--play-file=x"}); }),
        "unknown option --play-file");
}

TEST(CommandLineTest, CliTargetsTakeDisplayNumbersBelowOneHundred) {
    struct Case {
        std::vector<std::string> args;
        std::string host;
        int32_t port;
    };
    const Case cases[] = {
        {{"snapshot", "pc.example:0", "--out", "x.png"}, "pc.example", 5900},
        {{"snapshot", "pc.example:99", "--out", "x.png"}, "pc.example", 5999},
        {{"snapshot", "pc.example:100", "--out", "x.png"}, "pc.example", 100},
        {{"snapshot", "pc.example:5901", "--out", "x.png"}, "pc.example", 5901},
        {{"snapshot", "[::1]:2", "--out", "x.png"}, "::1", 5902},
        {{"snapshot", "::1", "--out", "x.png"}, "::1", 5900},
        {{"chat", "pc.example:1"}, "pc.example", 5901},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[1]);
        const cli::CliOptions o = cli::parseArguments(c.args);
        EXPECT_EQ(o.session.host, c.host);
        EXPECT_EQ(o.session.port, c.port);
    }
    // A broker's port is never a display.
    const cli::CliOptions o = cli::parseArguments(
        {"chat", "--broker", "broker.example:7", "--broker-key", "k.pem", "--partner", "1"});
    EXPECT_EQ(o.supporter.brokerPort, 7);
}

// A server asking for VNC authentication with the password "secret"; one update answers.
RfbServerScript passwordScript() {
    RfbServerScript script;
    script.securityTypes = {2};
    script.password = "secret";
    script.afterInit = [](RfbServerSession& s) {
        s.answerFirstUpdateRequest();
        // Open until the viewer leaves, so that its snapshot never races the server's close.
        s.waitForViewerToLeave();
    };
    return script;
}

TEST(CommandLineTest, CliTakesThePasswordFromAFileTheEnvironmentOrTheTerminal) {
    testing_support::TempDir dir;
    const std::string passwordFile = (dir.path() / "password").string();
    testing_support::writeFile(dir.path() / "password", "secret\nignored\n");
    struct Case {
        const char* name;
        std::vector<std::string> options;
        std::map<std::string, std::string> env;
        int status;
    };
    const Case cases[] = {
        {"file", {"--password-file", passwordFile}, {}, 0},
        {"environment", {}, {{"LUMORA_PASSWORD", "secret"}}, 0},
        {"option before environment", {"--password", "wrong"}, {{"LUMORA_PASSWORD", "secret"}}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestRfbServer server(passwordScript());
        std::vector<std::string> args = {"snapshot",  "127.0.0.1:" + std::to_string(server.port()),
                                         "--out",     (dir.path() / "s.png").string(),
                                         "--timeout", "10"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const RunResult r = testing_support::runProgram(LUMORA_CLI_PATH, args, c.env, 30000);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(server.waitForResult(), c.status == 0 ? "ok" : "DES response wrong");
    }
    // Without one, it asks on the terminal: script(1) gives it one, fed with the typed line.
    const std::string script = testing_support::findProgram("script");
    if (script.empty()) GTEST_SKIP() << "script (util-linux) is not installed";
    TestRfbServer server(passwordScript());
    const std::string command = std::string(LUMORA_CLI_PATH) +
                                " snapshot 127.0.0.1:" + std::to_string(server.port()) + " --out " +
                                (dir.path() / "s.png").string() + " --timeout 10";
    const RunResult r = testing_support::runProgram(
        "/bin/sh", {"-c", "printf 'secret\\n' | " + script + " -qec '" + command + "' /dev/null"},
        {}, 30000);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("VNC password: "), std::string::npos) << r.out;
    EXPECT_EQ(server.waitForResult(), "ok");
}

// The SetEncodings message among what the viewer sent after the 12-byte version, the security
// type and ClientInit: its pixel encodings (pseudo-encodings are negative or 0xFFFFxxxx).
std::vector<int32_t> pixelEncodings(const Bytes& sent) {
    std::vector<int32_t> out;
    const size_t at = 12 + 1 + 1 + 20;  // SetPixelFormat is 20 bytes
    if (sent.size() < at + 4 || sent[at] != 2) return {-999};
    const size_t count = size_t(sent[at + 2]) << 8 | sent[at + 3];
    for (size_t i = 0; i < count && at + 8 + 4 * i <= sent.size(); ++i) {
        const uint8_t* p = &sent[at + 4 + 4 * i];
        const auto e = static_cast<int32_t>(uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 |
                                            uint32_t(p[2]) << 8 | p[3]);
        if (e >= 0 && e < 256) out.push_back(e);
    }
    return out;
}

TEST(CommandLineTest, CliAsksForASharedSessionAndOnlyTheEncodingGiven) {
    testing_support::TempDir dir;
    struct Case {
        const char* encoding;  // "" for automatic
        std::vector<int32_t> offered;
    };
    const Case cases[] = {
        {"hextile", {5}},
        {"copyrect", {1}},
        {"", {7, 1, 16, 5, 6, 4, 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.encoding);
        RfbServerScript script = passwordScript();
        script.securityTypes = {1};
        TestRfbServer server(script);
        std::vector<std::string> args = {"snapshot",  "127.0.0.1:" + std::to_string(server.port()),
                                         "--out",     (dir.path() / "s.png").string(),
                                         "--timeout", "10"};
        if (*c.encoding != '\0') args.insert(args.end(), {"--encoding", c.encoding});
        const RunResult r = testing_support::runProgram(LUMORA_CLI_PATH, args, {}, 30000);
        ASSERT_EQ(r.status, 0) << r.err;
        ASSERT_EQ(server.waitForResult(), "ok");
        const Bytes sent = server.receivedPlain();
        ASSERT_GT(sent.size(), 13u);
        EXPECT_EQ(sent[13], 1) << "ClientInit's shared flag";
        EXPECT_EQ(pixelEncodings(sent), c.offered);
    }
}

// The peak is lumora-cli's own, not that of the process that started it (this test, holding
// 300 MiB while it runs the program).
TEST(CommandLineTest, CliStatsReportTheProgramsOwnPeakMemory) {
    std::vector<char> ballast(300u << 20);
    for (size_t i = 0; i < ballast.size(); i += 4096) ballast[i] = 1;
    const RunResult r = testing_support::runProgram(
        LUMORA_CLI_PATH, {"replay", "/nonexistent.rec", "--stats"}, {}, 30000);
    const size_t at = r.err.find("peak memory: ");
    ASSERT_NE(at, std::string::npos) << r.err;
    const double mib = std::atof(r.err.c_str() + at + 13);
    EXPECT_GT(mib, 0.5);
    EXPECT_LT(mib, 150.0) << r.err;
    EXPECT_EQ(ballast[4096], 1);
}

}  // namespace
