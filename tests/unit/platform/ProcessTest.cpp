/*
 * Runs real programs through SystemProcessRunner and checks their output, exit codes, process IDs
 * and what is left after they end. Arguments travel as one string, split at
 * platform::kArgumentSeparator. Some tests wait for the program; others get a process ID back at
 * once and poll with endsWithin before they look at results. The matching of process lists is
 * tested on fixed text, apart from one search for a live process. The last tests cover
 * writeHexFile, which must leave a private file whatever was at the path before.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "core/platform/Process.h"
#include "support/TestSupport.h"

namespace {

using testing_support::readFile;
using testing_support::TempDir;
using testing_support::thrownMessage;
using testing_support::writeFile;

const std::string kSep = platform::kArgumentSeparator;

TEST(ProcessTest, RunSplitsArgumentsAtTheSeparatorOnly) {
    platform::SystemProcessRunner runner;
    // printf repeats its format for each argument, so every argument shows up in its own brackets.
    // Two separators in a row make an empty argument, and the space and the quotes reach the
    // program unchanged.
    platform::ProcessResult result =
        runner.run("/usr/bin/printf", "[%s]" + kSep + "a b" + kSep + kSep + "c'd\"", "", true);
    EXPECT_EQ(result.out, "[a b][][c'd\"]");
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_GT(result.pid, 0);
}

TEST(ProcessTest, RunCapturesLargeOutputOnBothStreamsAndTheExitCode) {
    // More than a pipe holds on each stream: reading one stream to its end before the other
    // would never finish.
    platform::SystemProcessRunner runner;
    platform::ProcessResult result = runner.run(
        "/bin/sh",
        "-c" + kSep + "head -c 300000 /dev/zero | tr '\\0' e >&2; head -c 300000 /dev/zero; exit 3",
        "", true);
    // Standard output consists of zero bytes, so this also shows that the captured text does not
    // end at the first NUL.
    EXPECT_EQ(result.out, std::string(300000, '\0'));
    EXPECT_EQ(result.err, std::string(300000, 'e'));
    EXPECT_EQ(result.exitCode, 3);
}

TEST(ProcessTest, RunUsesTheWorkingFolder) {
    TempDir dir;
    platform::SystemProcessRunner runner;
    // pwd -P prints the path with links resolved, so the expected path is made canonical too. An
    // empty folder argument means /tmp, not the folder of the test.
    EXPECT_EQ(runner.run("/bin/pwd", "-P", dir.str(), true).out,
              std::filesystem::canonical(dir.path()).string() + "\n");
    EXPECT_EQ(runner.run("/bin/pwd", "-P", "", true).out,
              std::filesystem::canonical("/tmp").string() + "\n");
}

TEST(ProcessTest, RunReportsAProgramThatCannotStart) {
    platform::SystemProcessRunner runner;
    // A failed start is reported as an exception with the system's reason, so it cannot be
    // mistaken for a program that ran and returned an error code.
    EXPECT_EQ(thrownMessage([&] { runner.run("/nonexistent/program", "", "", true); }),
              "Cannot start /nonexistent/program: No such file or directory");
}

TEST(ProcessTest, RunReportsDeathBySignal) {
    platform::SystemProcessRunner runner;
    // $$ is the shell itself, so the runner's direct child dies by signal 9. The result follows
    // the shells' convention of 128 plus the signal number, here 137.
    EXPECT_EQ(runner.run("/bin/sh", "-c" + kSep + "kill -9 $$", "", true).exitCode, 128 + 9);
}

TEST(ProcessTest, MatchesProcessListingLines) {
    const std::string listing =
        "    PID COMMAND\n"
        "      1 /sbin/init\n"
        "    812 /opt/x/ultravnc_dsm_helper rev:securevnc none 5500 r:5500 -id 123456789\n"
        "    990 bash -c /home/u/tarnwick_exec.sh\n"
        "   1203 /opt/x/ssvnc/X11VNC -ultrafilexfer -UltraDSM -nopw\n"
        "garbage line\n"
        "   1300 /opt/x/ssvnc/x11vnc -rfbport 0\n"
        "   1401 /usr/bin/x11vnc -ultradsm -rfbport 0";  // no final line feed
    struct Case {
        const char* name;
        const char* second;
        std::vector<int> pids;
    };
    const Case cases[] = {
        {"x11vnc", "ultradsm", {1203, 1401}},  // case-insensitive, both words needed
        {"x11vnc", "", {1203, 1300, 1401}},
        {"ultra", "-id 123456789", {812}},
        {"PID", "", {}},   // the header is no process
        {"1203", "", {}},  // the process ID is not part of the command
        {"sshd", "", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + "/" + c.second);
        std::vector<int> pids;
        for (const platform::ProcessMatch& match :
             platform::matchProcessListing(listing, c.name, c.second)) {
            pids.push_back(match.pid);
        }
        EXPECT_EQ(pids, c.pids);
    }
    // Three commands contain "ultra", but only process 812 also has "-id". The returned line drops
    // the padding in front of the process ID and is otherwise unchanged.
    auto matches = platform::matchProcessListing(listing, "ultra", "-id");
    ASSERT_EQ(matches.size(), 1u);
    EXPECT_EQ(matches[0].line,
              "812 /opt/x/ultravnc_dsm_helper rev:securevnc none 5500 r:5500 -id 123456789");
}

// Polls until a process started without waiting has ended; the process ends on its own after
// being killed, so there is nothing to wait on but its state.
bool endsWithin(platform::SystemProcessRunner& runner, int pid, std::chrono::seconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (runner.isRunning(pid)) {
        // Giving up with false lets the caller's ASSERT fail, where a process that never ends
        // would otherwise hang the test.
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

TEST(ProcessTest, FindsAndKillsAStartedProcessWithoutLeavingAZombie) {
    platform::SystemProcessRunner runner;
    // With false as the last argument, run returns while the program is still going. The unusual
    // duration matters because killProcesses below selects by text: with a common value it could
    // hit a sleep started by someone else.
    const int pid = runner.run("/bin/sleep", "987.654", "", false).pid;
    ASSERT_GT(pid, 0);
    struct Stop {
        int pid;
        ~Stop() { ::kill(pid, SIGKILL); }  // in case an assertion below fails
    } stop{pid};

    std::optional<platform::ProcessMatch> found = runner.findProcess("SLEEP", "987.654");
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->pid, pid);
    EXPECT_EQ(found->line, std::to_string(pid) + " /bin/sleep 987.654");
    // The words are compared as text, not as numbers: "987.6540" is the same duration but does not
    // occur in the command.
    EXPECT_FALSE(runner.findProcess("sleep", "987.6540").has_value());
    EXPECT_TRUE(runner.isRunning(pid));

    EXPECT_EQ(runner.killProcesses("sleep", "987.654"), 1);
    ASSERT_TRUE(endsWithin(runner, pid, std::chrono::seconds(10)));
    // Reaped: not even a zombie entry is left.
    EXPECT_EQ(::kill(pid, 0), -1);
    EXPECT_FALSE(runner.findProcess("sleep", "987.654").has_value());
}

TEST(ProcessTest, StartedProgramWritesBothOutputsIntoAPrivateFile) {
    TempDir dir;
    const std::string out = dir.str() + "server.log";
    testing_support::writeFile(out, "an earlier session's lines that must go\n");
    platform::SystemProcessRunner runner;
    const int pid = runner
                        .start("/bin/sh", std::string("-c") + platform::kArgumentSeparator +
                                              "echo to-out; echo to-err >&2",
                               "", out)
                        .pid;
    // start does not wait, so the file is complete only once the process has ended; reading it
    // earlier could miss lines.
    ASSERT_TRUE(endsWithin(runner, pid, std::chrono::seconds(10)));
    // Both streams go to the same file in the order written, and nothing of the earlier content
    // remains.
    EXPECT_EQ(testing_support::readFile(out), "to-out\nto-err\n");
    struct stat st {};
    ASSERT_EQ(::stat(out.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(ProcessTest, WriteHexFileReplacesTheFileWithPrivateBytes) {
    TempDir dir;
    const std::filesystem::path path = dir.path() / "ClientAuth.pubkey";
    struct Case {
        const char* name;
        const char* hex;
        std::string bytes;
    };
    const Case cases[] = {
        {"mixed case", "00ff7Ac3", std::string("\x00\xff\x7a\xc3", 4)},
        {"odd digit dropped", "3082A", "\x30\x82"},
        {"stops at a non-hex pair", "4142zz43", "AB"},
        {"empty", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each round starts with a longer file that others may read, so left-over bytes or a kept
        // mode of 0644 would be noticed.
        writeFile(path, "an older and longer content");
        ::chmod(path.c_str(), 0644);
        platform::writeHexFile(c.hex, path.string());
        EXPECT_EQ(readFile(path), c.bytes);
        struct stat info {};
        ASSERT_EQ(::stat(path.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0600u);
    }
}

TEST(ProcessTest, WriteHexFileReplacesALinkInsteadOfFollowingIt) {
    TempDir dir;
    const std::filesystem::path target = dir.path() / "target";
    const std::filesystem::path link = dir.path() / "key";
    writeFile(target, "keep");
    std::filesystem::create_symlink(target, link);

    // Writing through the link would change "target". Afterwards the name "key" must belong to a
    // regular file of its own.
    platform::writeHexFile("4142", link.string());

    EXPECT_EQ(readFile(target), "keep");
    EXPECT_FALSE(std::filesystem::is_symlink(link));
    EXPECT_EQ(readFile(link), "AB");
}

TEST(ProcessTest, WriteHexFileReportsAnUnwritableFolder) {
    // The missing folder is reported and not created.
    EXPECT_EQ(thrownMessage([] { platform::writeHexFile("41", "/nonexistent/folder/key"); }),
              "Cannot write the file /nonexistent/folder/key: No such file or directory");
}

}  // namespace
