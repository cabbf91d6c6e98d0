// lumora-cli files against a real peer of the file-transfer protocol: x11vnc with
// -ultrafilexfer on Xvfb, which serves "C:\..." paths from its own file system. Listings,
// uploads and downloads (byte-equal after the round trip), new folder, rename, delete, and the
// refusal of a server that does not allow file transfer.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/net/TcpClient.h"
#include "core/transfer/FileTransfer.h"
#include "core/util/Clock.h"
#include "core/util/UiDispatcher.h"
#include "core/viewer/CanvasWindow.h"
#include "core/viewer/ConnectionRecord.h"
#include "core/viewer/HeadlessClient.h"
#include "core/viewer/Session.h"
#include "support/ChildProcess.h"
#include "support/QuietWindow.h"
#include "support/TestSupport.h"
#include "support/X11vncServer.h"
#include "support/XvfbDisplay.h"

namespace fs = std::filesystem;

namespace {

using testing_support::RunResult;
using testing_support::TempDir;

// x11vnc's drive C: is the root of its file system.
std::string remotePath(const fs::path& local) {
    // The path must be absolute for the result to be rooted: /tmp/a/notes.txt becomes
    // C:\tmp\a\notes.txt, while a relative name would give C: with no backslash after it.
    std::string text = "C:" + local.string();
    for (char& c : text) {
        if (c == '/') c = '\\';
    }
    return text;
}

// The generator is seeded by the caller, so a given size and seed yield the same bytes on every
// run and a failure can be reproduced.
std::string randomBytes(size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string out(n, '\0');
    for (char& c : out) c = static_cast<char>(gen() & 0xff);
    return out;
}

class X11vncFileTransferTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Without both programs the static pointers stay null, which SetUp later takes as the
        // signal to skip.
        if (testing_support::findProgram("x11vnc").empty() ||
            testing_support::findProgram("Xvfb").empty()) {
            return;
        }
        // The display has to exist first because the server is built on it; TearDownTestSuite
        // releases them in the opposite order.
        display = std::make_unique<testing_support::XvfbDisplay>(320, 240);
        server = std::make_unique<testing_support::X11vncServer>(
            *display, std::vector<std::string>{"-ultrafilexfer"});
    }
    static void TearDownTestSuite() {
        server.reset();
        display.reset();
    }
    void SetUp() override {
        // A skip raised in SetUp keeps the test body from running, so the bodies may dereference
        // server and display without checking them.
        if (!server) GTEST_SKIP() << "x11vnc or Xvfb is not installed";
    }

    static RunResult files(int port, const std::vector<std::string>& operation) {
        std::vector<std::string> args = {"files", "127.0.0.1:" + std::to_string(port), "--timeout",
                                         "20"};
        args.insert(args.end(), operation.begin(), operation.end());
        return testing_support::runProgram(LUMORA_CLI_PATH, args);
    }
    static RunResult files(const std::vector<std::string>& operation) {
        return files(server->port(), operation);
    }

    // One display and one server serve the whole suite, whereas the two folders below are created
    // anew for each test, so files left by one test are not seen by the next.
    static std::unique_ptr<testing_support::XvfbDisplay> display;
    static std::unique_ptr<testing_support::X11vncServer> server;
    TempDir remote;  // the peer's side, reached as C:\tmp\...
    TempDir local;
};

std::unique_ptr<testing_support::XvfbDisplay> X11vncFileTransferTest::display;
std::unique_ptr<testing_support::X11vncServer> X11vncFileTransferTest::server;

TEST_F(X11vncFileTransferTest, ListsFoldersAndFilesWithTheirSizes) {
    fs::create_directory(remote.path() / "photos");
    testing_support::writeFile(remote.path() / "notes.txt", std::string(1234, 'n'));
    // A name that would retitle and clear the supporter's terminal is listed visibly.
    testing_support::writeFile(remote.path() / "x\x1b]0;owned\x07\x1b[2J.txt", "e");
    const RunResult r = files({"ls", remotePath(remote.path())});
    ASSERT_EQ(r.status, 0) << r.err;
    bool sawFolder = false, sawFile = false, sawVisible = false;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
        if (line.ends_with(" photos")) sawFolder = line.starts_with("d ");
        if (line.ends_with(" notes.txt")) {
            sawFile = line.starts_with("- ") && line.find(" 1234 ") != std::string::npos;
        }
        if (line.ends_with(" x^[]0;owned^G^[[2J.txt")) sawVisible = true;
    }
    EXPECT_TRUE(sawFolder) << r.out;
    EXPECT_TRUE(sawFile) << r.out;
    EXPECT_TRUE(sawVisible) << r.out;
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
    EXPECT_TRUE(r.err.empty()) << r.err;
}

TEST_F(X11vncFileTransferTest, FilesMakeTheRoundTripByteForByte) {
    struct Case {
        const char* name;
        size_t size;
    };
    for (const Case c : {Case{"empty.bin", 0}, Case{"one-chunk.bin", 8192},
                         Case{"several-mib.bin", 3 * 1024 * 1024 + 17}}) {
        SCOPED_TRACE(c.name);
        // Half random, half text: both the deflated and the raw chunk paths are taken.
        const std::string content = randomBytes(c.size / 2, static_cast<unsigned>(c.size)) +
                                    std::string(c.size - c.size / 2, 'x');
        testing_support::writeFile(local.path() / c.name, content);

        const RunResult put =
            files({"put", (local.path() / c.name).string(), remotePath(remote.path())});
        ASSERT_EQ(put.status, 0) << put.err;
        ASSERT_TRUE(fs::exists(remote.path() / c.name));
        EXPECT_EQ(testing_support::readFile(remote.path() / c.name), content);

        const fs::path back = local.path() / "back";
        fs::create_directories(back);
        const RunResult get = files({"get", remotePath(remote.path() / c.name), back.string()});
        ASSERT_EQ(get.status, 0) << get.err;
        EXPECT_EQ(testing_support::readFile(back / c.name), content);
        // The temporary file has been moved into place.
        for (const auto& entry : fs::directory_iterator(back)) {
            EXPECT_FALSE(entry.path().filename().string().starts_with("!UVNCPFT-"));
        }
    }
}

TEST_F(X11vncFileTransferTest, CreatesRenamesAndDeletesRemoteEntries) {
    const fs::path folder = remote.path() / "made";
    RunResult r = files({"mkdir", remotePath(folder)});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(fs::is_directory(folder));

    r = files({"mv", remotePath(folder), remotePath(remote.path() / "renamed")});
    ASSERT_EQ(r.status, 0) << r.err;
    // Both ends are checked, so a copy that left the old folder behind would fail too.
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_TRUE(fs::is_directory(remote.path() / "renamed"));

    testing_support::writeFile(remote.path() / "gone.txt", "bye");
    r = files({"rm", remotePath(remote.path() / "gone.txt")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(fs::exists(remote.path() / "gone.txt"));
}

TEST_F(X11vncFileTransferTest, FailuresExitWithTheReason) {
    // A file that is not there.
    RunResult r = files({"get", remotePath(remote.path() / "missing.bin"), local.str()});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("No such remote file or folder"), std::string::npos) << r.err;

    // A file the peer cannot read: the header announces -1.
    testing_support::writeFile(remote.path() / "secret.bin", "x");
    fs::permissions(remote.path() / "secret.bin", fs::perms::none);
    if (::geteuid() != 0) {
        r = files({"get", remotePath(remote.path() / "secret.bin"), local.str()});
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("Remote file not available for reading."), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(local.path() / "secret.bin"));
    }

    // A folder: x11vnc refuses to send one (a header of size -1 without a high word).
    fs::create_directory(remote.path() / "folder");
    r = files({"get", remotePath(remote.path() / "folder"), local.str()});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Remote file not available for reading."), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(local.path() / "folder"));

    // A server that does not allow file transfer.
    testing_support::X11vncServer plain(*display);
    r = files(plain.port(), {"ls", "C:\\"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("File Transfer is Disabled on the Remote Machine."), std::string::npos)
        << r.err;
}

// get keeps what the local path holds: an existing file or folder is refused before anything
// is fetched, unless --overwrite is given.
TEST_F(X11vncFileTransferTest, GetReplacesOnlyWithOverwrite) {
    testing_support::writeFile(remote.path() / "notes.txt", "the partner's notes");
    fs::create_directory(remote.path() / "proj");
    testing_support::writeFile(local.path() / "notes.txt", "mine");
    fs::create_directories(local.path() / "proj" / "data");
    struct Case {
        const char* name;
        const char* message;
    };
    for (const Case c :
         {Case{"notes.txt", "notes.txt exists already; give --overwrite to replace it"},
          Case{"proj",
               "proj exists already; give --overwrite to merge the folder "
               "into it"}}) {
        SCOPED_TRACE(c.name);
        const RunResult r = files({"get", remotePath(remote.path() / c.name), local.str()});
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
    EXPECT_EQ(testing_support::readFile(local.path() / "notes.txt"), "mine");
    EXPECT_TRUE(fs::is_directory(local.path() / "proj" / "data"));

    const RunResult r =
        files({"get", "--overwrite", remotePath(remote.path() / "notes.txt"), local.str()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(testing_support::readFile(local.path() / "notes.txt"), "the partner's notes");
}

// The window's side of a cancel: Stop during a transfer ends it as failed, the partner stays
// in step (the next listing works) and no temporary or partial file is left.
class StopObserver : public transfer::TransferObserver {
public:
    // Three states: -1 until an answer arrives, then 1 for allowed or 0 for refused. The ended
    // field works the same way with the outcome of a transfer.
    void permissionAnswered(bool allowed) override { permission = allowed ? 1 : 0; }
    void remoteDrives(const std::string&) override {}
    void remoteFolderName(const std::string&) override {}
    void remoteListing(const std::vector<transfer::RemoteEntry>&,
                       const std::vector<transfer::RemoteEntry>&) override {
        ++listings;
    }
    void refreshRemoteFolder() override {}
    void transferStarted() override {}
    void addHistory(const std::string&) override {}
    void showStatus(const std::string&) override {}
    void showProgress(int32_t) override { ++progressReports; }
    void transferEnded(bool ok) override { ended = ok ? 1 : 0; }

    // Atomic, so that callbacks may arrive on another thread while the test polls these values in
    // waitFor.
    std::atomic<int> permission{-1}, listings{0}, progressReports{0}, ended{-1};
};

// Polls every 10 ms and returns false once the time is up. The condition is tested before the
// deadline, so it is evaluated at least once, and the steady clock is unaffected by changes to the
// system time.
bool waitFor(const std::function<bool()>& done, int timeoutMs = 20000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

TEST_F(X11vncFileTransferTest, StopEndsATransferAndKeepsTheSessionInStep) {
    // Large enough to still be running at the first progress report.
    const std::string content = randomBytes(48 * 1024 * 1024, 7);
    testing_support::writeFile(remote.path() / "large.bin", content);
    testing_support::writeFile(local.path() / "large.bin", "the user's own file");
    testing_support::writeFile(local.path() / "up.bin", content);

    util::ImmediateDispatcher ui;
    util::SystemClock clock;
    StopObserver events;
    transfer::FileTransfer ft(ui, clock);
    ft.setObserver(&events);
    viewer::HeadlessOptions options;
    options.host = "127.0.0.1";
    options.port = server->port();
    viewer::HeadlessSession session(options);
    session.registerMessageHandler(7, ft);
    session.start(20000);
    ft.requestPermission();
    ASSERT_TRUE(waitFor([&] { return events.permission == 1; }));

    // Download: the existing file of the final name stays as it was.
    ft.requestRemoteFile(remotePath(remote.path() / "large.bin"),
                         (local.path() / "large.bin").string());
    ASSERT_TRUE(waitFor([&] { return events.progressReports > 0 || events.ended != -1; }));
    ft.abort();
    ASSERT_TRUE(waitFor([&] { return !ft.receiving(); })) << "the download never ended";
    EXPECT_TRUE(ft.receiveFailed());
    EXPECT_EQ(events.ended, 0);
    EXPECT_EQ(testing_support::readFile(local.path() / "large.bin"), "the user's own file");
    EXPECT_FALSE(fs::exists(local.path() / "!UVNCPFT-large.bin"));

    // Uploads over a file the partner has and of a new one: x11vnc keeps whatever arrived,
    // so a stopped upload must neither change the partner's file nor leave a partial one.
    testing_support::writeFile(remote.path() / "up.bin", "the partner's own file");
    fs::copy_file(local.path() / "up.bin", local.path() / "new.bin");
    ft.setThrottled(true);  // still running when Stop comes
    for (const char* name : {"up.bin", "new.bin"}) {
        SCOPED_TRACE(name);
        events.ended = -1;
        events.progressReports = 0;
        ft.offerLocalFile((local.path() / name).string(), remotePath(remote.path()) + "\\");
        ASSERT_TRUE(waitFor([&] { return events.progressReports > 0 || events.ended != -1; }));
        ft.abort();
        ASSERT_TRUE(waitFor([&] { return !ft.sending(); })) << "the upload never ended";
        EXPECT_TRUE(ft.sendFailed());

        // The listing comes after the partner has handled the clean-up.
        const int before = events.listings;
        ft.readDirectory(remotePath(remote.path()) + "\\");
        EXPECT_TRUE(waitFor([&] { return events.listings > before; }));
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(remote.path())) {
            names.push_back(entry.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, (std::vector<std::string>{"large.bin", "up.bin"}));
        EXPECT_EQ(testing_support::readFile(remote.path() / "up.bin"), "the partner's own file");
    }

    // A folder is refused at once, and the session goes on in step.
    fs::create_directory(remote.path() / "folder");
    events.ended = -1;
    ft.requestRemoteFolder(remotePath(remote.path() / "folder"),
                           (local.path() / "folder").string());
    ASSERT_TRUE(waitFor([&] { return !ft.receiving(); })) << "the refusal did not end it";
    EXPECT_EQ(events.ended, 0);
    EXPECT_FALSE(fs::exists(local.path() / "folder"));
    const int before = events.listings;
    ft.readDirectory(remotePath(remote.path()) + "\\");
    EXPECT_TRUE(waitFor([&] { return events.listings > before; }));
    EXPECT_FALSE(session.ended());
    session.stop();
    // The partner answered: its end later is no refusal.
    EXPECT_FALSE(ft.droppedWhenAsked());
}

// An older partner's program starts x11vnc with -ultrafilexfer although file transfer is not
// allowed (no F in -input): it announces the file transfer and drops the viewer that asks.
TEST_F(X11vncFileTransferTest, APartnerThatOffersButDoesNotAllowFileTransferIsToldApart) {
    testing_support::X11vncServer older(*display, {"-ultrafilexfer", "-input", "KMBC"});
    util::ImmediateDispatcher ui;
    util::SystemClock clock;
    StopObserver events;
    transfer::FileTransfer ft(ui, clock);
    ft.setObserver(&events);
    viewer::HeadlessOptions options;
    options.host = "127.0.0.1";
    options.port = older.port();
    viewer::HeadlessSession session(options);
    session.registerMessageHandler(7, ft);
    session.start(20000);
    ASSERT_TRUE(waitFor([&] { return ft.connected(); }));
    EXPECT_TRUE(ft.offered());
    ft.requestPermission();
    ASSERT_TRUE(waitFor([&] { return session.ended(); })) << older.log();
    EXPECT_EQ(events.permission, -1) << "no answer came before the end";
    EXPECT_TRUE(ft.droppedWhenAsked());
}

using testing_support::QuietWindow;

// The window's supervision while a file goes down and one goes up (the transfer window shown,
// so the picture waits): the liveness probes go out and x11vnc answers them between its
// file-transfer messages, and both files arrive whole. The upload is slowed down (as for a
// hidden window) so that it lasts a few seconds.
TEST_F(X11vncFileTransferTest, ProbesDuringTransfersLeaveThemWhole) {
    const std::string down = randomBytes(4 * 1024 * 1024, 11);
    const std::string up = randomBytes(1024 * 1024, 12);
    testing_support::writeFile(remote.path() / "down.bin", down);
    testing_support::writeFile(local.path() / "up.bin", up);

    util::ImmediateDispatcher ui;
    util::SystemClock transferClock;
    testing_support::FakeClock sessionClock;  // the supervision's ticks drive it
    StopObserver events;
    transfer::FileTransfer ft(ui, transferClock);
    ft.setObserver(&events);
    QuietWindow window;
    ConnectionRecord conn;
    conn.address = "127.0.0.1";
    conn.port = server->port();
    conn.secureVnc = false;
    conn.colorModel = C24bit;
    net::TcpClient sock;
    viewer::Session session(ui, nullptr, sock);
    session.registerMessageHandler(7, ft);
    session.setFileTransferVisible(true);
    session.start(conn, window, sessionClock);
    ASSERT_TRUE(session.waitForFramebufferUpdates(1, 20000)) << window.failure;
    ft.requestPermission();
    ASSERT_TRUE(waitFor([&] { return events.permission == 1; }));

    // The window's 200 ms timer, run fast on the session's clock.
    std::atomic<int> probes{0};
    std::atomic<bool> ticking{true};
    std::thread timer([&] {
        while (ticking) {
            sessionClock.advance(200);
            if (session.supervise().probeSent) ++probes;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    struct Step {
        const char* name;
        std::function<void()> start;
        std::function<bool()> running;
        fs::path result;
        const std::string& content;
    };
    const Step steps[] = {
        {"download",
         [&] {
             ft.requestRemoteFile(remotePath(remote.path() / "down.bin"),
                                  (local.path() / "down.bin").string());
         },
         [&] { return ft.receiving(); }, local.path() / "down.bin", down},
        {"upload",
         [&] {
             ft.setThrottled(true);
             ft.offerLocalFile((local.path() / "up.bin").string(),
                               remotePath(remote.path()) + "\\");
         },
         [&] { return ft.sending(); }, remote.path() / "up.bin", up},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        events.ended = -1;
        const int probesBefore = probes;
        const int32_t updatesBefore = session.framebufferUpdatesDone();
        step.start();
        ASSERT_TRUE(waitFor([&] { return events.ended != -1 && !step.running(); }, 60000));
        EXPECT_EQ(events.ended, 1);
        EXPECT_GT(probes - probesBefore, 0) << "no probe went out during the transfer";
        EXPECT_GT(session.framebufferUpdatesDone(), updatesBefore) << "no probe was answered";
        EXPECT_TRUE(testing_support::readFile(step.result) == step.content);
    }
    ticking = false;
    timer.join();
    EXPECT_FALSE(session.finished()) << window.failure;
    session.stop();
}

}  // namespace
