#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/broker/Launcher.h"
#include "core/platform/Process.h"
#include "core/util/Errors.h"
#include "support/TestSupport.h"

namespace {

namespace fs = std::filesystem;
using testing_support::readFile;
using testing_support::thrownMessage;
using testing_support::writeFile;

// Arguments reach a runner as one string joined by this separator, so "750" + kX + path in an
// expected call means two arguments, however many blanks the path holds.
const std::string kX = platform::kArgumentSeparator;

// The box settings and the computer name keep their defaults; the first script case shows that
// both boxes are then on. The program folder ends in a slash because "ssvnc/..." is appended to it
// directly. Each caller gets its own copy to change.
broker::LaunchRequest sampleRequest() {
    broker::LaunchRequest r;
    r.programFolder = "/opt/lumora/";
    r.connectionId = "123456789";
    r.repeaterHost = "rep.example.net";
    // The script names the key's file and not the key, so for the script only empty or not empty
    // matters.
    r.clientAuthPublicKey = "3082010a";
    r.clientAuthPublicKeyFile = "/home/ann/.local/share/Tarnwick/ClientAuth.pubkey";
    r.launchScriptFile = "/home/ann/.local/share/Tarnwick/tarnwick_exec.sh";
    return r;
}

// Records every call in order; starts nothing. onRun looks at the files when a program would
// run.
class RecordingRunner : public platform::ProcessRunner {
public:
    // One list for all four kinds of call, so the order between a kill and a run shows up in a
    // comparison too.
    std::vector<std::string> calls;
    // Called after the call is recorded and before its result is returned, so it sees the files
    // just as the launcher left them for that program. May stay empty.
    std::function<void(const std::string& path)> onRun;
    // The answer to each findProcess call; empty means that no such process is listed.
    std::optional<platform::ProcessMatch> found;

    platform::ProcessResult run(const std::string& path, const std::string& argsText,
                                const std::string& folder, bool wait) override {
        calls.push_back("run " + path + " [" + argsText + "] in [" + folder + "]" +
                        (wait ? " wait" : ""));
        if (onRun) onRun(path);
        platform::ProcessResult result;
        result.pid = 4321;
        result.exitCode = wait ? 0 : -1;
        return result;
    }
    platform::ProcessResult start(const std::string& path, const std::string& argsText,
                                  const std::string& folder,
                                  const std::string& outputFile) override {
        calls.push_back("start " + path + " [" + argsText + "] in [" + folder + "] > " +
                        outputFile);
        if (onRun) onRun(path);
        platform::ProcessResult result;
        result.pid = 4322;
        return result;
    }
    std::optional<platform::ProcessMatch> findProcess(const std::string& name,
                                                      const std::string& second) override {
        calls.push_back("find " + name + " & " + second);
        return found;
    }
    int killProcesses(const std::string& name, const std::string& second) override {
        calls.push_back("kill " + name + " & " + second);
        return 1;
    }
    std::vector<platform::ProcessMatch> members;
    std::vector<platform::ProcessMatch> groupMembers(int group) override {
        calls.push_back("members " + std::to_string(group));
        return members;
    }
    void endGroup(int group) override { calls.push_back("end group " + std::to_string(group)); }
};

// Returns 0 for a file that isn't there, which the launch test prints as "mode 0". lstat looks at
// the name itself: a link would show its own mode and not that of its target.
unsigned fileMode(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return 0;
    // Drops the file type and keeps the permission bits with setuid, setgid and sticky: 0100600
    // becomes 0600.
    return st.st_mode & 07777;
}

// Writes the mode without a leading zero, so 0600 becomes "600". Modes from fileMode have at most
// four octal digits, which fit the buffer with their end mark.
std::string octal(unsigned mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%o", mode);
    return text;
}

// The framework builds a new fixture object for each test, so every test starts with its own
// folder, an empty call list and an unchanged request.
class LauncherTest : public ::testing::Test {
protected:
    LauncherTest() {
        fs::create_directories(prg + "ssvnc");
        fs::create_directories(home);
        request.programFolder = prg;
        request.connectionId = "987654321";
        request.repeaterHost = "10.0.0.7";
        request.clientAuthPublicKey = "3082010aFF0";  // odd last digit: dropped
        request.clientAuthPublicKeyFile = home + "ClientAuth.pubkey";
        request.launchScriptFile = home + "tarnwick_exec.sh";
    }

    // Members are initialised in this order: both folder names are built from dir, and the
    // launcher is handed the runner, so dir and runner must stay ahead of them.
    testing_support::TempDir dir;
    // The blank in the folder name makes the launcher quote the program paths in each script
    // written by these tests.
    const std::string prg = dir.str() + "prg dir/";
    const std::string home = dir.str() + "home/";
    RecordingRunner runner;
    broker::ScreenShareLauncher launcher{runner};
    broker::LaunchRequest request;
};

TEST_F(LauncherTest, ScriptCarriesTheHelperCommandLine) {
    struct Case {
        const char* name;
        std::function<void(broker::LaunchRequest&)> change;
        const char* script;
    };
    const Case cases[] = {
        {"both boxes, key", [](broker::LaunchRequest&) {},
         "#!/usr/bin/env bash\n"
         "/opt/lumora/ssvnc/ultravnc_dsm_helper rev:securevnc "
         "\"/home/ann/.local/share/Tarnwick/ClientAuth.pubkey\" 5500 rep.example.net:5500 "
         "-id 123456789 -cmd \"/opt/lumora/ssvnc/x11vnc -ultrafilexfer -ultradsm -nopw  "
         "-input KMBCF -rfbport 0 -connect_or_exit\"\n"},
        {"no box", [](broker::LaunchRequest& r) { r.remoteControl = r.fileTransfer = false; },
         "#!/usr/bin/env bash\n"
         "/opt/lumora/ssvnc/ultravnc_dsm_helper rev:securevnc "
         "\"/home/ann/.local/share/Tarnwick/ClientAuth.pubkey\" 5500 rep.example.net:5500 "
         "-id 123456789 -cmd \"/opt/lumora/ssvnc/x11vnc -ultradsm -nopw  "
         "-viewonly -desktop partner:view-only -rfbport 0 -connect_or_exit\"\n"},
        {"file transfer only, named computer",
         [](broker::LaunchRequest& r) {
             r.remoteControl = false;
             r.computerName = "ann-laptop.home";
         },
         "#!/usr/bin/env bash\n"
         "/opt/lumora/ssvnc/ultravnc_dsm_helper rev:securevnc "
         "\"/home/ann/.local/share/Tarnwick/ClientAuth.pubkey\" 5500 rep.example.net:5500 "
         "-id 123456789 -cmd \"/opt/lumora/ssvnc/x11vnc -ultrafilexfer -ultradsm -nopw  "
         "-input F -desktop ann-laptop.home:view-only -rfbport 0 -connect_or_exit\"\n"},
        {"view only, a computer name that is no plain word",
         [](broker::LaunchRequest& r) {
             r.remoteControl = r.fileTransfer = false;
             r.computerName = "Ann's PC\";x";
         },
         "#!/usr/bin/env bash\n"
         "/opt/lumora/ssvnc/ultravnc_dsm_helper rev:securevnc "
         "\"/home/ann/.local/share/Tarnwick/ClientAuth.pubkey\" 5500 rep.example.net:5500 "
         "-id 123456789 -cmd \"/opt/lumora/ssvnc/x11vnc -ultradsm -nopw  "
         "-viewonly -desktop partner:view-only -rfbport 0 -connect_or_exit\"\n"},
        {"remote control only", [](broker::LaunchRequest& r) { r.fileTransfer = false; },
         "#!/usr/bin/env bash\n"
         "/opt/lumora/ssvnc/ultravnc_dsm_helper rev:securevnc "
         "\"/home/ann/.local/share/Tarnwick/ClientAuth.pubkey\" 5500 rep.example.net:5500 "
         "-id 123456789 -cmd \"/opt/lumora/ssvnc/x11vnc -ultradsm -nopw  "
         "-input KMBC -rfbport 0 -connect_or_exit\"\n"},
        {"no key", [](broker::LaunchRequest& r) { r.clientAuthPublicKey.clear(); },
         "#!/usr/bin/env bash\n"
         "/opt/lumora/ssvnc/ultravnc_dsm_helper rev:securevnc none 5500 rep.example.net:5500 "
         "-id 123456789 -cmd \"/opt/lumora/ssvnc/x11vnc -ultrafilexfer -ultradsm -nopw  "
         "-input KMBCF -rfbport 0 -connect_or_exit\"\n"},
        {"blank in the program folder",
         [](broker::LaunchRequest& r) { r.programFolder = "/opt/Lumora Support (x86)/"; },
         "#!/usr/bin/env bash\n"
         "'/opt/Lumora Support (x86)/ssvnc/ultravnc_dsm_helper' rev:securevnc "
         "\"/home/ann/.local/share/Tarnwick/ClientAuth.pubkey\" 5500 rep.example.net:5500 "
         "-id 123456789 -cmd \"'/opt/Lumora Support (x86)/ssvnc/x11vnc' -ultrafilexfer "
         "-ultradsm -nopw  -input KMBCF -rfbport 0 -connect_or_exit\"\n"},
        {"IPv6 repeater", [](broker::LaunchRequest& r) { r.repeaterHost = "2001:db8::7"; },
         "#!/usr/bin/env bash\n"
         "/opt/lumora/ssvnc/ultravnc_dsm_helper rev:securevnc "
         "\"/home/ann/.local/share/Tarnwick/ClientAuth.pubkey\" 5500 2001:db8::7:5500 "
         "-id 123456789 -cmd \"/opt/lumora/ssvnc/x11vnc -ultrafilexfer -ultradsm -nopw  "
         "-input KMBCF -rfbport 0 -connect_or_exit\"\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        broker::LaunchRequest changed = sampleRequest();
        c.change(changed);
        EXPECT_EQ(broker::buildLaunchScript(changed).text, c.script);
    }
    EXPECT_EQ(broker::buildLaunchScript(sampleRequest()).arguments,
              "rev:securevnc \"/home/ann/.local/share/Tarnwick/ClientAuth.pubkey\" 5500 "
              "rep.example.net:5500 -id 123456789 -cmd \"/opt/lumora/ssvnc/x11vnc "
              "-ultrafilexfer -ultradsm -nopw  -input KMBCF -rfbport 0 -connect_or_exit\"");
}

// Reads back what viewOnlyDesktopName writes: the result is the name without its mark, or nothing
// when the mark is absent.
TEST(LauncherViewOnlyTest, SupporterReadsTheViewOnlyMarkFromTheDesktopName) {
    EXPECT_EQ(broker::viewOnlyDesktop("ann-laptop:view-only"), "ann-laptop");
    // A round trip: the empty name first becomes "partner:view-only", and reading that gives
    // "partner".
    EXPECT_EQ(broker::viewOnlyDesktop(broker::viewOnlyDesktopName("")), "partner");
    EXPECT_EQ(broker::viewOnlyDesktop("ann-laptop:0"), std::nullopt);
    EXPECT_EQ(broker::viewOnlyDesktop(":view-only"), std::nullopt);  // no name before it
}

// The host goes into the script without quotes, so the check accepts a narrow set of characters
// instead of escaping the rest.
TEST_F(LauncherTest, RepeaterHostIsANameOrAnAddress) {
    struct Case {
        std::string host;
        bool valid;
    };
    const Case cases[] = {
        {"rep.example.net", true},
        {"r1", true},
        {"xn--bcher-kva.example", true},
        {"3com.example", true},
        {std::string(63, 'a') + ".example", true},
        {"10.0.0.7", true},
        {"::1", true},
        {"2001:db8::7", true},
        {"", false},
        {"rep.example.net;reboot", false},
        {"$(id)", false},
        {"`id`", false},
        {"rep example.net", false},
        {"rep.example.net\n", false},
        {"rep_1.example.net", false},
        {"-rep.example.net", false},
        {"rep-.example.net", false},
        {"rep..example.net", false},
        {std::string(64, 'a') + ".example", false},
        {"1.2.3.256", false},
        {"1.2.3", false},
        {"2001:db8::7::1", false},
        {"2001:db8:g::1", false},
        {"[::1]", false},
        {"fe80::1%eth0", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        EXPECT_EQ(broker::isValidRepeaterHost(c.host), c.valid);
    }
}

// Each case spoils one value of a good request, so the message shows which check refused it.
TEST_F(LauncherTest, RefusesValuesThatWouldChangeTheScript) {
    struct Case {
        const char* name;
        std::function<void(broker::LaunchRequest&)> change;
        const char* message;
    };
    // Folder rules depend on quoting. A folder without blanks is written bare, so "(" and ";" are
    // refused there, while "/opt/Lumora Support (x86)/" passes in the script test because its
    // blank brings single quotes. An apostrophe would end those quotes. "$" is refused even in a
    // quoted folder: in the -cmd text the single quotes lie within double quotes, where the shell
    // still expands it.
    const Case cases[] = {
        {"host with ;", [](broker::LaunchRequest& r) { r.repeaterHost = "a.example;rm -rf ~"; },
         broker::kBadRepeaterHostMessage},
        {"host with $(", [](broker::LaunchRequest& r) { r.repeaterHost = "$(reboot)"; },
         broker::kBadRepeaterHostMessage},
        {"host with blank", [](broker::LaunchRequest& r) { r.repeaterHost = "a.example -x"; },
         broker::kBadRepeaterHostMessage},
        {"bad IPv6", [](broker::LaunchRequest& r) { r.repeaterHost = "2001:db8:::1"; },
         broker::kBadRepeaterHostMessage},
        {"8 digits", [](broker::LaunchRequest& r) { r.connectionId = "12345678"; },
         broker::kBadConnectionIdMessage},
        {"10 digits", [](broker::LaunchRequest& r) { r.connectionId = "1234567890"; },
         broker::kBadConnectionIdMessage},
        {"letters", [](broker::LaunchRequest& r) { r.connectionId = "12345678a"; },
         broker::kBadConnectionIdMessage},
        {"empty ID", [](broker::LaunchRequest& r) { r.connectionId.clear(); },
         broker::kBadConnectionIdMessage},
        {"apostrophe", [](broker::LaunchRequest& r) { r.programFolder = "/opt/ann's tools/"; },
         broker::kBadProgramFolderMessage},
        {"double quote", [](broker::LaunchRequest& r) { r.programFolder = "/opt/a\"b/"; },
         broker::kBadProgramFolderMessage},
        {"line break", [](broker::LaunchRequest& r) { r.programFolder = "/opt/a\nb/"; },
         broker::kBadProgramFolderMessage},
        {"$ in quoted folder", [](broker::LaunchRequest& r) { r.programFolder = "/opt/a b$(id)/"; },
         broker::kBadProgramFolderMessage},
        {"; in bare folder", [](broker::LaunchRequest& r) { r.programFolder = "/opt/a;id/"; },
         broker::kBadProgramFolderMessage},
        {"( in bare folder", [](broker::LaunchRequest& r) { r.programFolder = "/opt/x(86)/"; },
         broker::kBadProgramFolderMessage},
        {"key path with $",
         [](broker::LaunchRequest& r) {
             // The key path is written in double quotes, which keep blanks together but would let
             // the shell expand $USER.
             r.clientAuthPublicKeyFile = "/home/$USER/ClientAuth.pubkey";
         },
         broker::kBadKeyFilePathMessage},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        broker::LaunchRequest changed = sampleRequest();
        c.change(changed);
        EXPECT_EQ(thrownMessage([&] { broker::buildLaunchScript(changed); }), c.message);
        // The supported edition waits for another repeater only on a bad repeater host.
        const util::ErrorKind expected = std::string(c.message) == broker::kBadRepeaterHostMessage
                                             ? util::ErrorKind::ProtocolViolation
                                             : util::ErrorKind::Configuration;
        // The first call yields only the message text, so the script is built again to read the
        // error's kind.
        try {
            broker::buildLaunchScript(changed);
        } catch (const util::Error& e) {
            EXPECT_EQ(e.kind(), expected);
        }
    }

    // Without a key the key file path stays out of the script.
    broker::LaunchRequest noKey = sampleRequest();
    // An empty key puts "none" into the command line, so the path refused in the table above is
    // accepted here.
    noKey.clientAuthPublicKey.clear();
    noKey.clientAuthPublicKeyFile = "/home/$USER/ClientAuth.pubkey";
    EXPECT_NO_THROW(broker::buildLaunchScript(noKey));
}

TEST_F(LauncherTest, LaunchWritesKeyAndScriptThenStartsTheShell) {
    const std::string script =
        "#!/usr/bin/env bash\n'" + prg + "ssvnc/ultravnc_dsm_helper' rev:securevnc \"" + home +
        "ClientAuth.pubkey\" 5500 10.0.0.7:5500 -id 987654321 -cmd \"'" + prg +
        "ssvnc/x11vnc' -ultrafilexfer -ultradsm -nopw  -input KMBCF "
        "-rfbport 0 -connect_or_exit\"\n";
    const std::string processing = request.launchScriptFile + ".processing";
    // Left from an earlier run: replaced, and a link at the temporary name is not followed.
    writeFile(request.launchScriptFile, "old script");
    writeFile(request.clientAuthPublicKeyFile, "old key");
    writeFile(dir.str() + "victim", "keep");
    fs::create_symlink(dir.str() + "victim", processing);

    std::vector<std::string> seen;
    runner.onRun = [&](const std::string& path) {
        seen.push_back(path + ": processing " +
                       (fs::exists(processing) ? readFile(processing) : "<none>") + " mode " +
                       octal(fileMode(processing)) + ", script " +
                       (fs::exists(request.launchScriptFile) ? "present" : "absent"));
    };

    EXPECT_EQ(launcher.launch(request), 4321);

    EXPECT_EQ(runner.calls,
              (std::vector<std::string>{
                  "run /bin/chmod [750" + kX + processing + "] in [] wait",
                  "run /bin/bash [--" + kX + request.launchScriptFile + "] in [" + prg + "ssvnc]",
              }));
    EXPECT_EQ(seen, (std::vector<std::string>{
                        "/bin/chmod: processing " + script + " mode 600, script absent",
                        "/bin/bash: processing <none> mode 0, script present",
                    }));
    EXPECT_EQ(readFile(request.launchScriptFile), script);
    EXPECT_EQ(fileMode(request.launchScriptFile), 0600u);  // the recording chmod changed nothing
    EXPECT_EQ(readFile(request.clientAuthPublicKeyFile), std::string("\x30\x82\x01\x0a\xff", 5));
    EXPECT_EQ(fileMode(request.clientAuthPublicKeyFile), 0600u);
    EXPECT_EQ(readFile(dir.str() + "victim"), "keep");
}

TEST_F(LauncherTest, ServerOutputGoesToTheGivenFileAndEndSessionEndsTheLaunchOnly) {
    request.serverOutputFile = home + "server.log";
    EXPECT_EQ(launcher.launch(request), 4322);
    EXPECT_EQ(runner.calls.back(), "start /bin/bash [--" + kX + request.launchScriptFile +
                                       "] in [" + prg + "ssvnc] > " + home + "server.log");
    runner.calls.clear();
    launcher.endSession("987654321");
    launcher.endSession("98765432;");  // no launch left, and not an ID: nothing is ended
    // The launch's group and this ID's helper; never every server on the account.
    EXPECT_EQ(runner.calls,
              (std::vector<std::string>{"end group 4322", "kill ultra & -id 987654321"}));
}

// The values are checked before the first side effect, so a bad host neither kills a running
// server nor leaves a key or script behind.
TEST_F(LauncherTest, RefusedLaunchTouchesNothing) {
    request.repeaterHost = "rep.example;reboot";

    EXPECT_EQ(thrownMessage([&] { launcher.launch(request); }), broker::kBadRepeaterHostMessage);

    EXPECT_TRUE(runner.calls.empty());
    EXPECT_FALSE(fs::exists(request.clientAuthPublicKeyFile));
    EXPECT_FALSE(fs::exists(request.launchScriptFile));
    EXPECT_FALSE(fs::exists(request.launchScriptFile + ".processing"));
}

TEST_F(LauncherTest, SessionRunsWhileTheLaunchsServerRuns) {
    EXPECT_FALSE(launcher.sessionRunning());  // nothing launched
    request.serverOutputFile = home + "server.log";
    launcher.launch(request);
    runner.calls.clear();
    // Another instance's server is not in the group: it does not count.
    runner.found = platform::ProcessMatch{77, "77 x11vnc -ultradsm -rfbport 0"};
    runner.members = {{4322, "4322 /bin/bash -- tarnwick_exec.sh"}};
    EXPECT_FALSE(launcher.sessionRunning());
    runner.members.push_back({4330, "4330 /opt/ssvnc/x11vnc -ultrafilexfer -ultradsm -nopw"});
    EXPECT_TRUE(launcher.sessionRunning());
    EXPECT_EQ(runner.calls, (std::vector<std::string>{"members 4322", "members 4322"}));
}

// The two decisions in cleanUp are independent: the ID decides whether a helper is killed, the log
// level whether the files stay.
TEST_F(LauncherTest, CleanUpKillsOnlyThisIdsHelperAndKeepsFilesAboveLevelThree) {
    const std::string clientAuthPrivateKeyFile = home + "ClientAuth.pkey";
    struct Case {
        const char* connectionId;
        int logLevel;
        std::vector<std::string> calls;
        bool filesKept;
    };
    // Levels 0 and 3 delete the files and level 4 keeps them, so the border lies just above 3. An
    // ID that isn't complete skips the kill but still lets the files be deleted.
    const Case cases[] = {
        {"987654321", 3, {"kill ultra & -id 987654321"}, false},
        {"987654321", 0, {"kill ultra & -id 987654321"}, false},
        {"987654321", 4, {"kill ultra & -id 987654321"}, true},
        {"", 3, {}, false},       // "-id " alone would match every ID's helper
        {"98765", 3, {}, false},  // so would a prefix of another ID
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.connectionId) + " level " + std::to_string(c.logLevel));
        // All cases share the fixture's runner, so calls of the case before must not count.
        runner.calls.clear();
        // Written anew for each case, because most cases delete all three.
        for (const std::string& f :
             {request.clientAuthPublicKeyFile, clientAuthPrivateKeyFile, request.launchScriptFile})
            writeFile(f, "x");

        launcher.cleanUp(c.connectionId, request.clientAuthPublicKeyFile, clientAuthPrivateKeyFile,
                         request.launchScriptFile, c.logLevel);

        EXPECT_EQ(runner.calls, c.calls);
        for (const std::string& f :
             {request.clientAuthPublicKeyFile, clientAuthPrivateKeyFile, request.launchScriptFile})
            EXPECT_EQ(fs::exists(f), c.filesKept) << f;
    }
}

}  // namespace

// Leftovers with real processes: a launch recorded by a program that has ended is ended; one
// recorded by a running program (another instance on this account) and a server nobody
// recorded are left alone, whatever their command lines say.
TEST(LauncherLeftoversTest, EndsOnlyTheLaunchesOfEndedRuns) {
    testing_support::TempDir dir;
    const std::string record = dir.str() + broker::kProcessRecordFileName;
    platform::SystemProcessRunner runner;
    // Each stand-in server leads a group of its own, as a launch does, and names x11vnc and
    // ultradsm on its command line.
    auto server = [&runner](const std::string& tag) {
        return runner
            .run("/bin/sh", "-c" + kX + "sleep 60" + kX + "x11vnc" + kX + "-ultradsm" + kX + tag,
                 "", false)
            .pid;
    };
    const int orphan = server("orphan");           // its program has ended
    const int otherInstance = server("instance");  // its program (this test) runs
    const int unrecorded = server("unrecorded");   // in no record
    const int ended = runner.run("/bin/true", "", "", true).pid;
    auto start = [&runner](int pid) { return std::to_string(runner.startTime(pid).value_or(0)); };
    writeFile(record, std::to_string(ended) + " 1 " + std::to_string(orphan) + " " + start(orphan) +
                          " 111111111\n" + std::to_string(::getpid()) + " " + start(::getpid()) +
                          " " + std::to_string(otherInstance) + " " + start(otherInstance) +
                          " 222222222\n");
    auto alive = [&runner](int pid) { return !runner.groupMembers(pid).empty(); };
    ASSERT_TRUE(alive(orphan) && alive(otherInstance) && alive(unrecorded));

    broker::ScreenShareLauncher launcher(runner);
    EXPECT_EQ(launcher.endLeftovers(record), std::vector<std::string>{"111111111"});

    EXPECT_FALSE(alive(orphan));
    EXPECT_TRUE(alive(otherInstance));
    EXPECT_TRUE(alive(unrecorded));
    // The ended launch leaves the record; the running one stays in it.
    EXPECT_EQ(readFile(record), std::to_string(::getpid()) + " " + start(::getpid()) + " " +
                                    std::to_string(otherInstance) + " " + start(otherInstance) +
                                    " 222222222\n");

    // A launch clears up the same way before it starts (here a helper that is not there).
    broker::LaunchRequest request;
    request.programFolder = dir.str() + "prg/";
    fs::create_directories(request.programFolder + "ssvnc");
    request.connectionId = "333333333";
    request.repeaterHost = "127.0.0.1";
    request.clientAuthPublicKeyFile = dir.str() + "ClientAuth.pubkey";
    request.launchScriptFile = dir.str() + "tarnwick_exec.sh";
    request.processRecordFile = record;
    const int shell = launcher.launch(request);
    EXPECT_EQ(launcher.serverGroup(), shell);
    EXPECT_TRUE(alive(otherInstance));
    EXPECT_TRUE(alive(unrecorded));
    EXPECT_NE(readFile(record).find(" " + std::to_string(shell) + " "), std::string::npos);
    launcher.endSession(request.connectionId);
    EXPECT_EQ(readFile(record).find(" " + std::to_string(shell) + " "), std::string::npos);
    for (int group : {otherInstance, unrecorded}) runner.endGroup(group);
    EXPECT_FALSE(alive(otherInstance) || alive(unrecorded));
}

// The shell is given the script's path as one argument: a per-user folder with blanks, "$"
// and quotes in its name still runs exactly that script, and nothing in the name is executed.
TEST(LauncherShellTest, ScriptPathsWithBlanksAndShellCharactersRunAsTheyAre) {
    testing_support::TempDir dir;
    // If a shell evaluated this name, either touch command would leave a file behind as proof.
    const fs::path odd = dir.path() / "Ann's files $(touch injected) `touch injected2`";
    fs::create_directories(odd);
    const std::string script = (odd / "tarnwick_exec.sh").string();
    // The script writes its marker beside itself through $0, so a marker in the odd folder proves
    // that this file ran under its full path. The inner quotes keep that path whole within the
    // script too.
    writeFile(script, "#!/usr/bin/env bash\necho started > \"$(dirname \"$0\")/marker\"\n");
    // A real process runner: a recorded call couldn't show how bash reads the path.
    platform::SystemProcessRunner runner;
    // The working folder is dir, so a touch from the name would create its file exactly where the
    // last two checks look. Waiting makes sure that the marker is written before it is read.
    const platform::ProcessResult r =
        runner.run("/bin/bash", broker::launchShellArguments(script), dir.str(), true);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(readFile((odd / "marker").string()), "started\n");
    EXPECT_FALSE(fs::exists(dir.path() / "injected"));
    EXPECT_FALSE(fs::exists(dir.path() / "injected2"));
}
