// lumora-cli export as a user runs it: the summary line and the video, no progress bar unless
// standard error is a terminal (then a bar up to 100%), exit statuses for failures, and Ctrl-C
// ending the export without leaving a file.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/ChildProcess.h"
#include "support/TestSupport.h"
#include "unit/video/VideoTestSupport.h"

namespace {

namespace fs = std::filesystem;
using testing_support::runProgram;
using testing_support::TempDir;
using video_test::Paint;

const std::vector<Paint> kPaints = {{40, 0, 0, 32, 32, 0xC03020}, {2330, 8, 8, 16, 16, 0xE0E020}};

size_t fileCount(const fs::path& dir) {
    return static_cast<size_t>(std::distance(fs::directory_iterator(dir), {}));
}

TEST(ExportCommandTest, WritesTheVideoAndDrawsNoBarWithoutATerminal) {
    TempDir dir;
    const std::string rec = (dir.path() / "s.rec").string();
    const std::string out = (dir.path() / "s.mp4").string();
    video_test::writeRecording(rec, 32, 32, kPaints);
    const testing_support::RunResult r =
        runProgram(LUMORA_CLI_PATH, {"export", rec, "--out", out, "--fps", "5"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("s.mp4: 32x32, 12 frames at 5 fps, 2.4 s"), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "");
    const video_test::DecodedVideo video = video_test::decodeVideo(out);
    EXPECT_EQ(video.codec, "h264");
    EXPECT_EQ(video.frames.size(), 12u);
    EXPECT_DOUBLE_EQ(video.fps, 5);
}

TEST(ExportCommandTest, DrawsABarOnATerminal) {
    const std::string script = testing_support::findProgram("script");
    if (script.empty()) GTEST_SKIP() << "script (util-linux) is not installed";
    TempDir dir;
    const std::string rec = (dir.path() / "s.rec").string();
    video_test::writeRecording(rec, 32, 32, kPaints);
    // script runs the command on a pseudo-terminal and copies what it writes to its output.
    const std::string command = std::string(LUMORA_CLI_PATH) + " export '" + rec + "' --out '" +
                                (dir.path() / "s.webm").string() + "'";
    const testing_support::RunResult r = runProgram(script, {"-qec", command, "/dev/null"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("\r[##########"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("] 100%"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("s.webm: 32x32, 24 frames at 10 fps"), std::string::npos) << r.out;
}

TEST(ExportCommandTest, FailuresHaveAStatusAndAMessageAndLeaveNoFile) {
    struct Bad {
        std::vector<std::string> args;  // "REC" and "OUT" are replaced by the paths
        int status;
        const char* message;
    };
    const std::vector<Bad> cases = {
        {{"export", "REC", "--out", "OUT"}, 1, "damaged.rec is damaged: End of recording"},
        {{"export", "REC", "--out", "OUT.avi"}, 1, "must end in .webm (VP9) or .mp4 (H.264)"},
        {{"export", "REC"}, 2, "--out is required"},
        {{"export", "--out", "OUT"}, 2, "FILE is required"},
        {{"export", "REC", "--out", "OUT", "--fps", "0"}, 2, "invalid --fps '0'"},
        {{"export", "REC", "--out", "OUT", "--seconds", "3"}, 2, "unknown option --seconds"},
    };
    TempDir dir;
    const std::string rec = (dir.path() / "damaged.rec").string();
    video_test::writeMessages(
        rec, 16, 16, {{5, video_test::rawUpdate({0, 0, 0, 16, 16, 0}).substr(0, 40)}}, "1", 1);
    for (Bad bad : cases) {
        for (std::string& a : bad.args) {
            if (a.starts_with("REC")) a = rec;
            if (a.starts_with("OUT")) a = (dir.path() / "v.webm").string() + a.substr(3);
        }
        SCOPED_TRACE(bad.message);
        const testing_support::RunResult r = runProgram(LUMORA_CLI_PATH, bad.args);
        EXPECT_EQ(r.status, bad.status);
        EXPECT_NE(r.err.find(bad.message), std::string::npos) << r.err;
        EXPECT_EQ(fileCount(dir.path()), 1u);
    }
}

TEST(ExportCommandTest, CtrlCStopsTheExportWithoutAFile) {
    TempDir dir;
    const std::string rec = (dir.path() / "long.rec").string();
    // An hour at 60 frames per second: far longer than the test waits.
    video_test::writeRecording(rec, 32, 32,
                               {{40, 0, 0, 32, 32, 0xC03020}, {3600000, 0, 0, 8, 8, 0xFFFFFF}});
    const std::string errFile = (dir.path() / "err.txt").string();
    testing_support::ChildProcess cli(
        LUMORA_CLI_PATH,
        {"export", rec, "--out", (dir.path() / "long.webm").string(), "--fps", "60"}, {}, "",
        errFile);
    // The export has begun once its temporary file is there.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    bool begun = false;
    while (!begun && std::chrono::steady_clock::now() < deadline && !cli.exitStatus()) {
        for (const auto& entry : fs::directory_iterator(dir.path())) {
            begun = begun || entry.path().extension() == ".part";
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(begun);
    ::kill(cli.pid(), SIGINT);
    EXPECT_EQ(cli.wait(60000), 130);
    EXPECT_NE(testing_support::readFile(errFile).find("export cancelled"), std::string::npos);
    // Only the recording and the captured error output are left.
    EXPECT_EQ(fileCount(dir.path()), 2u);
}

}  // namespace
