// The viewer's file transfer (transfer::FileTransfer in a whole viewer::Session) against the
// test server's file-transfer side over loopback, plain and under the DSM layer: listings,
// downloads and uploads compared byte for byte, folders as ZIP archives, refusals, aborts,
// 64-bit sizes, and a hostile peer. The oracles are the files on both sides, what the window
// was told and what the server saw on the wire. Time rules run on a fake clock.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "SessionFaultFixture.h"
#include "core/net/TcpClient.h"
#include "core/rfb/Connection.h"
#include "core/transfer/FileTransfer.h"
#include "core/util/DateTime.h"
#include "core/util/UiDispatcher.h"
#include "core/viewer/CanvasWindow.h"
#include "core/viewer/ConnectionRecord.h"
#include "core/viewer/Session.h"
#include "support/ChildProcess.h"
#include "support/FileTransferServer.h"
#include "support/TestRfbServer.h"
#include "support/TestSupport.h"

namespace {

namespace fs = std::filesystem;
using testing_support::DownloadBehaviour;
using testing_support::FileTransferServer;
using testing_support::FileTransferServerOptions;
using testing_support::readFile;
using testing_support::TempDir;
using testing_support::writeFile;
using testing_support::ZipEntry;

constexpr int kWaitMs = 20000;
constexpr uint64_t kFiveGiB = uint64_t{5} << 30;

// The remote-screen window as the session sees it; only failures matter here.
class QuietWindow : public viewer::CanvasWindow, public rfb::Activity {
public:
    void showStatus(const std::string&) override {}
    void sizeToDesktop(const std::string&, int32_t, int32_t) override {}
    void repaint() override {}
    void closeProgress() override {}
    void showInfo(const std::string&) override {}
    int32_t reconnectCount() const override { return 0; }
    void sessionFailed(const std::string& text, viewer::AfterFailure) override {
        std::scoped_lock lock(m_lock);
        m_failures.push_back(text);
    }
    void putClipboard(const rfb::ClipboardContent&, const std::string&) override {}
    rfb::ClipboardContent localClipboardFormats() override { return {}; }
    std::vector<std::string> failures() const {
        std::scoped_lock lock(m_lock);
        return m_failures;
    }

private:
    mutable std::mutex m_lock;
    std::vector<std::string> m_failures;
};

// The file-transfer window as the protocol sees it: records every call. Called on the session
// task and the upload task, read by the test thread.
class Observer : public transfer::TransferObserver {
public:
    void permissionAnswered(bool allowed) override {
        add(allowed ? "permission allowed" : "permission refused");
    }
    void remoteDrives(const std::string& drives) override { add("drives " + drives); }
    void remoteFolderName(const std::string& path) override { add("folder " + path); }
    void remoteListing(const std::vector<transfer::RemoteEntry>& folders,
                       const std::vector<transfer::RemoteEntry>& files) override {
        {
            std::scoped_lock lock(m_lock);
            m_folders = folders;
            m_files = files;
        }
        add("listing");
    }
    void refreshRemoteFolder() override { add("refresh"); }
    void transferStarted() override {
        add("started");
        std::function<void()> hook;
        {
            std::scoped_lock lock(m_lock);
            hook = m_onStarted;
        }
        if (hook) hook();
    }
    void addHistory(const std::string& line) override { add("history" + line); }
    void showStatus(const std::string& text) override { add("status " + text); }
    void showProgress(int32_t) override {}
    void transferEnded(bool ok) override { add(ok ? "ended ok" : "ended failed"); }

    // Waits until line has been recorded count times in all.
    bool waitFor(const std::string& line, size_t count = 1) const {
        std::unique_lock lock(m_lock);
        return m_changed.wait_for(lock, std::chrono::milliseconds(kWaitMs), [&] {
            return static_cast<size_t>(std::count(m_calls.begin(), m_calls.end(), line)) >= count;
        });
    }
    size_t count(const std::string& line) const {
        std::scoped_lock lock(m_lock);
        return static_cast<size_t>(std::count(m_calls.begin(), m_calls.end(), line));
    }
    // The calls starting with prefix, in order.
    std::vector<std::string> with(const std::string& prefix) const {
        std::scoped_lock lock(m_lock);
        std::vector<std::string> out;
        for (const std::string& c : m_calls) {
            if (c.rfind(prefix, 0) == 0) out.push_back(c);
        }
        return out;
    }
    std::vector<transfer::RemoteEntry> folders() const {
        std::scoped_lock lock(m_lock);
        return m_folders;
    }
    std::vector<transfer::RemoteEntry> files() const {
        std::scoped_lock lock(m_lock);
        return m_files;
    }

    // Runs (on the session task) whenever a transfer starts.
    void setOnStarted(std::function<void()> hook) {
        std::scoped_lock lock(m_lock);
        m_onStarted = std::move(hook);
    }

private:
    void add(const std::string& line) {
        {
            std::scoped_lock lock(m_lock);
            m_calls.push_back(line);
        }
        m_changed.notify_all();
    }

    mutable std::mutex m_lock;
    mutable std::condition_variable m_changed;
    std::vector<std::string> m_calls;
    std::vector<transfer::RemoteEntry> m_folders, m_files;
    std::function<void()> m_onStarted;
};

struct Mode {
    const char* name;
    bool dsm;
    bool streaming;
};
void PrintTo(const Mode& mode, std::ostream* os) { *os << mode.name; }
const Mode kPlain{"plain", false, false};
const Mode kDsm{"dsm", true, false};
const Mode kDsmStreaming{"dsm_streaming", true, true};

// One viewer session with its file transfer against one test server whose drive C: is
// remote(). Files the viewer receives go below local(), a folder inside outer() so that
// anything written beside it shows. Members are destroyed viewer first, servers last.
class Harness {
public:
    explicit Harness(Mode mode = kPlain,
                     const std::function<void(FileTransferServerOptions&)>& tweak = {},
                     const std::string& desktopName = "test desktop", size_t cutAfterBytes = 0)
        : ftServer(options(mode, tweak)), server(script(mode, desktopName, cutAfterBytes)) {
        fs::create_directory(local());
        conn.address = "127.0.0.1";
        conn.port = server.port();
        conn.secureVnc = mode.dsm;
        conn.colorModel = C24bit;
        ft.setTemporaryFolder(scratch.str());
    }
    ~Harness() {
        ft.setObserver(nullptr);
        client.cancel();
        client.waitForEnd(kWaitMs);
    }

    // Starts the session and opens the transfer as the window does: permission, then the
    // drive list that the permission answer asks for.
    void open(bool expectAllowed = true) {
        client.registerMessageHandler(7, ft);
        client.start(conn, window, clock);
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
        while (!ft.connected() && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ASSERT_TRUE(ft.connected());
        ft.setObserver(&observer);
        ft.requestPermission();
        if (!expectAllowed) {
            ASSERT_TRUE(observer.waitFor("permission refused"));
            return;
        }
        ASSERT_TRUE(observer.waitFor("permission allowed"));
        ASSERT_TRUE(observer.waitFor("drives C:lD:c"));
    }

    // Runs a download to completion; true when it succeeded.
    bool download(const std::string& remotePath, const fs::path& localPath, bool replace = false) {
        const size_t ok = observer.count("ended ok"), failed = observer.count("ended failed");
        ft.requestRemoteFile(remotePath, localPath.string(), replace);
        return waitEnded(ok, failed);
    }
    bool downloadFolder(const std::string& remotePath, const fs::path& localPath,
                        bool replace = false) {
        const size_t ok = observer.count("ended ok"), failed = observer.count("ended failed");
        ft.requestRemoteFolder(remotePath, localPath.string(), replace);
        return waitEnded(ok, failed);
    }
    // Runs an upload into remoteFolder to completion; true when the viewer reports it sent.
    bool upload(const fs::path& source, const std::string& remoteFolder) {
        const size_t ok = observer.count("ended ok"), failed = observer.count("ended failed");
        ft.offerLocalFile(source.string(), remoteFolder);
        return waitEnded(ok, failed);
    }
    void list(const std::string& remotePath) {
        const size_t listings = observer.count("listing");
        ft.readDirectory(remotePath);
        ASSERT_TRUE(observer.waitFor("listing", listings + 1));
    }

    const fs::path& remote() const { return m_remote.path(); }
    fs::path local() const { return m_outer.path() / "local"; }
    const fs::path& outer() const { return m_outer.path(); }
    // Names in a folder, sorted.
    static std::vector<std::string> names(const fs::path& folder) {
        std::vector<std::string> out;
        for (const fs::directory_entry& e : fs::directory_iterator(folder)) {
            out.push_back(e.path().filename().string());
        }
        std::sort(out.begin(), out.end());
        return out;
    }

private:
    bool waitEnded(size_t ok, size_t failed) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
        while (std::chrono::steady_clock::now() < until) {
            if (observer.count("ended ok") > ok) return true;
            if (observer.count("ended failed") > failed) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        ADD_FAILURE() << "the transfer did not end";
        return false;
    }
    FileTransferServerOptions options(
        Mode mode, const std::function<void(FileTransferServerOptions&)>& tweak) {
        FileTransferServerOptions o;
        o.root = m_remote.path();
        o.streaming = mode.streaming;
        if (tweak) tweak(o);
        return o;
    }
    testing_support::RfbServerScript script(Mode mode, const std::string& desktopName,
                                            size_t cutAfterBytes) {
        testing_support::RfbServerScript s;
        s.dsm = mode.dsm;
        s.cutAfterBytes = cutAfterBytes;
        s.desktopName = desktopName;
        s.afterInit = [this](testing_support::RfbServerSession& session) {
            ftServer.serve(session);
        };
        return s;
    }

    TempDir m_remote, m_outer;

public:
    TempDir scratch;  // the viewer's temporary folder for folder archives
    FileTransferServer ftServer;
    testing_support::TestRfbServer server;
    testing_support::FakeClock clock;
    QuietWindow window;
    ConnectionRecord conn;
    net::TcpClient sock;
    util::ImmediateDispatcher ui;
    Observer observer;
    transfer::FileTransfer ft{ui, clock};
    viewer::Session client{ui, &window, sock};
};

std::string randomBytes(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::string out(n, '\0');
    for (char& c : out) c = static_cast<char>(rng());
    return out;
}

std::string text(size_t n) {
    static const std::string line = "The quick brown fox jumps over the lazy dog 0123456789.\n";
    std::string out;
    while (out.size() < n) out += line;
    out.resize(n);
    return out;
}

void setModified(const fs::path& p, time_t seconds) {
    const timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

bool anyPartialFile(const fs::path& folder) {
    for (const fs::directory_entry& e : fs::recursive_directory_iterator(folder)) {
        if (e.path().filename().string().rfind("!UVNC", 0) == 0) return true;
    }
    return false;
}

class FileTransferTest : public testing::TestWithParam<Mode> {};

// Permission, the session opening (15), the drive list, and a listing: folder flag, 64-bit
// sizes, last-write dates as Windows file times and as Unix seconds, entries as the peer
// orders them; a drive that is not ready.
TEST_P(FileTransferTest, ListsRemoteFolders) {
    const uint32_t unixTime = 1700000000;  // 2023-11-14 22:13:20 UTC
    Harness h(GetParam(), [&](FileTransferServerOptions& o) {
        o.listingExtras = {
            testing_support::findDataRecord("huge.iso", 0x20, kFiveGiB, unixTime, 0)};
    });
    fs::create_directory(h.remote() / "sub");
    writeFile(h.remote() / "a.txt", "hello");
    setModified(h.remote() / "a.txt", unixTime);
    h.open();
    h.list("C:\\");

    EXPECT_EQ(h.observer.with("folder"), std::vector<std::string>{"folder C:\\"});
    const std::vector<transfer::RemoteEntry> folders = h.observer.folders();
    const std::vector<transfer::RemoteEntry> files = h.observer.files();
    ASSERT_EQ(folders.size(), 1u);
    EXPECT_EQ(folders[0].name, "sub");
    EXPECT_TRUE(folders[0].folder);
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[0].name, "a.txt");
    EXPECT_FALSE(files[0].folder);
    EXPECT_EQ(files[0].size, 5u);
    EXPECT_EQ(files[1].name, "huge.iso");
    EXPECT_EQ(files[1].size, kFiveGiB);
    // The same moment as a Windows file time (a.txt) and as Unix seconds (huge.iso).
    const double expected = 25569.0 + unixTime / 86400.0;
    EXPECT_NEAR(files[0].modified - util::utcOffsetHours() * util::kOneHour, expected, 1e-6);
    EXPECT_NEAR(files[0].modified, files[1].modified, 1.0 / 24 + 1e-6)
        << "local time either way, within the rounding of the offset to whole hours";

    h.list("C:\\sub");
    EXPECT_TRUE(h.observer.files().size() == 1 && h.observer.folders().empty())
        << "only the extra record";
    const size_t warnings = h.observer.count("history > WARNING: Remote Drive unavailable.");
    h.ft.readDirectory("D:\\");
    ASSERT_TRUE(h.observer.waitFor("history > WARNING: Remote Drive unavailable.", warnings + 1));
    h.list("C:\\");  // the stream is still in step after the empty first packet
    EXPECT_EQ(h.observer.files().size(), 2u);

    h.ft.windowClosed();
    ASSERT_TRUE(h.ftServer.waitForEvent("close"));
    const std::vector<std::string> events = h.ftServer.events();
    EXPECT_EQ(std::vector<std::string>(events.begin(), events.begin() + 4),
              (std::vector<std::string>{"permission", "open", "drives", "list C:\\"}));
}

// Downloads and uploads of 0 B, exactly one chunk and several MiB of text and random data
// arrive byte for byte. Uploads go in 8 KiB chunks, deflated until a chunk does not shrink,
// raw from then on; the 0-byte offer is followed by the end at once.
TEST_P(FileTransferTest, DownloadsAndUploadsAreByteEqual) {
    struct Case {
        std::string name, content;
    };
    const std::vector<Case> cases = {
        {"empty.bin", ""},
        {"one chunk.txt", text(8192)},
        {"mixed.bin", text(1 << 20) + randomBytes(2 << 20, 7) + text(300000)},
    };
    Harness h(GetParam());
    fs::create_directory(h.remote() / "up");
    fs::create_directory(h.outer() / "send");
    for (const Case& c : cases) {
        writeFile(h.remote() / c.name, c.content);
        setModified(h.remote() / c.name, 1700000040);
        writeFile(h.outer() / "send" / c.name, c.content);
    }
    h.open();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(h.download("C:\\" + c.name, h.local() / c.name));
        EXPECT_TRUE(readFile(h.local() / c.name) == c.content);
        struct stat st {};
        ASSERT_EQ(::stat((h.local() / c.name).c_str(), &st), 0);
        EXPECT_EQ(st.st_mtime, 1700000040) << "the header's date, to the minute";

        const size_t chunksBefore = h.ftServer.chunks().size();
        ASSERT_TRUE(h.upload(h.outer() / "send" / c.name, "C:\\up\\"));
        ASSERT_TRUE(h.ftServer.waitForEvent("stored C:\\up\\!UVNCPFT-" + c.name));
        EXPECT_TRUE(readFile(h.remote() / "up" / c.name) == c.content);

        const std::vector<testing_support::ReceivedChunk> all = h.ftServer.chunks();
        const std::vector<testing_support::ReceivedChunk> chunks(all.begin() + chunksBefore,
                                                                 all.end());
        ASSERT_EQ(chunks.size(), (c.content.size() + 8191) / 8192);
        bool wentRaw = false;
        for (size_t i = 0; i < chunks.size(); ++i) {
            EXPECT_EQ(chunks[i].rawBytes, std::min<size_t>(8192, c.content.size() - i * 8192));
            wentRaw = wentRaw || !chunks[i].compressed;
            EXPECT_EQ(chunks[i].compressed, !wentRaw) << "chunk " << i << ": raw stays raw";
            if (chunks[i].compressed) {
                EXPECT_LE(chunks[i].wireBytes, chunks[i].rawBytes);
            }
        }
        if (c.name == "mixed.bin") {
            EXPECT_TRUE(chunks[127].compressed && !chunks[128].compressed)
                << "the first random chunk goes raw";
        }
    }
    EXPECT_FALSE(anyPartialFile(h.local()));
    EXPECT_EQ(Harness::names(h.outer()), (std::vector<std::string>{"local", "send"}));
    EXPECT_EQ(h.observer.count("history > File: <" + (h.local() / "empty.bin").string() +
                               "> received from Remote Machine"),
              1u);

    const std::vector<testing_support::ReceivedOffer> offers = h.ftServer.offers();
    ASSERT_EQ(offers.size(), cases.size());
    EXPECT_EQ(offers[0].path, "C:\\up\\!UVNCPFT-empty.bin");
    EXPECT_EQ(offers[0].sizeLow, 0u);
    EXPECT_EQ(offers[2].sizeLow, cases[2].content.size());
    EXPECT_EQ(offers[2].sizeHigh, 0u);
    std::vector<std::string> events = h.ftServer.events();
    const auto emptyOffer =
        std::find(events.begin(), events.end(), "offer C:\\up\\!UVNCPFT-empty.bin");
    ASSERT_NE(emptyOffer, events.end());
    EXPECT_EQ(*(emptyOffer + 1), "end") << "no chunk for an empty file";
    EXPECT_EQ(*(emptyOffer + 3), "rename C:\\up\\!UVNCPFT-empty.bin*C:\\up\\empty.bin")
        << "complete, it is renamed into place";
}

// Folders both ways: a remote folder asked for as "[ name ]" arrives as a ZIP archive and is
// unpacked into the chosen folder; a local folder goes up as "!UVNCDIR-<name>.zip" from the
// temporary folder, which is emptied afterwards.
TEST_P(FileTransferTest, FoldersTravelAsZipArchives) {
    Harness h(GetParam());
    fs::create_directories(h.remote() / "photos" / "2024" / "empty");
    writeFile(h.remote() / "photos" / "cover.jpg", randomBytes(20000, 3));
    writeFile(h.remote() / "photos" / "2024" / "notes.txt", text(50000));
    fs::create_directories(h.outer() / "send" / "docs" / "deep" / "er");
    writeFile(h.outer() / "send" / "docs" / "a.txt", text(9000));
    writeFile(h.outer() / "send" / "docs" / "deep" / "er" / "b.bin", randomBytes(70000, 4));
    fs::create_directory(h.remote() / "up");
    h.open();

    ASSERT_TRUE(h.downloadFolder("C:\\photos", h.local() / "photos"));
    EXPECT_EQ(Harness::names(h.local()), std::vector<std::string>{"photos"});
    EXPECT_EQ(readFile(h.local() / "photos" / "cover.jpg"), randomBytes(20000, 3));
    EXPECT_EQ(readFile(h.local() / "photos" / "2024" / "notes.txt"), text(50000));
    EXPECT_TRUE(fs::is_directory(h.local() / "photos" / "2024" / "empty"));

    ASSERT_TRUE(h.upload(h.outer() / "send" / "docs", "C:\\up\\"));
    ASSERT_TRUE(h.ftServer.waitForEvent("stored C:\\up\\!UVNCDIR-docs.zip"));
    EXPECT_EQ(readFile(h.remote() / "up" / "docs" / "a.txt"), text(9000));
    EXPECT_EQ(readFile(h.remote() / "up" / "docs" / "deep" / "er" / "b.bin"),
              randomBytes(70000, 4));
    EXPECT_TRUE(Harness::names(h.scratch.path()).empty()) << "the archive is removed";
    // The history names what the user chose, never the temporary archives.
    for (const std::string& line : h.observer.with("history")) {
        EXPECT_EQ(line.find("!UVNC"), std::string::npos) << line;
    }
}

// A peer that keeps an uploaded folder as its archive (as x11vnc does): the next listing of
// that folder adds a history line that says so.
TEST(FileTransferFolderTest, AFolderKeptAsItsArchiveIsNoted) {
    Harness h(kPlain, [](FileTransferServerOptions& o) { o.folders = false; });
    fs::create_directories(h.outer() / "send" / "docs");
    writeFile(h.outer() / "send" / "docs" / "a.txt", "a");
    fs::create_directory(h.remote() / "up");
    h.open();
    ASSERT_TRUE(h.upload(h.outer() / "send" / "docs", "C:\\up\\"));
    h.list("C:\\up\\");
    EXPECT_EQ(h.observer.count("history > Note: the partner keeps the folder <" +
                               (h.outer() / "send" / "docs").string() +
                               "> as the archive !UVNCDIR-docs.zip (it does not unpack folders)"),
              1u);
    h.list("C:\\up\\");
    EXPECT_EQ(h.observer.with("history > Note").size(), 1u) << "said once";
}

// A download keeps its names and what the local side holds: a folder "sub.zip" arrives beside
// an unrelated "sub", a file named like "[ x ]" arrives as that file, an existing folder is
// merged into only with the user's agreement, and a local file that cannot be made is named
// with the system's reason.
TEST(FileTransferNamesTest, DownloadsKeepTheirNamesAndWhatIsThere) {
    Harness h;
    fs::create_directories(h.remote() / "sub.zip");
    writeFile(h.remote() / "sub.zip" / "keep2.txt", "remote");
    writeFile(h.remote() / "[ x ]", "a file");
    fs::create_directories(h.local() / "sub");
    writeFile(h.local() / "sub" / "keep2.txt", "local");
    h.open();

    ASSERT_TRUE(h.downloadFolder("C:\\sub.zip", h.local() / "sub.zip"));
    EXPECT_EQ(readFile(h.local() / "sub.zip" / "keep2.txt"), "remote");
    EXPECT_EQ(readFile(h.local() / "sub" / "keep2.txt"), "local");
    ASSERT_TRUE(h.download("C:\\[ x ]", h.local() / "[ x ]"));
    EXPECT_EQ(readFile(h.local() / "[ x ]"), "a file");

    EXPECT_FALSE(h.downloadFolder("C:\\sub.zip", h.local() / "sub"));
    EXPECT_EQ(readFile(h.local() / "sub" / "keep2.txt"), "local");
    ASSERT_TRUE(h.downloadFolder("C:\\sub.zip", h.local() / "sub", true));
    EXPECT_EQ(readFile(h.local() / "sub" / "keep2.txt"), "remote");
    EXPECT_EQ(Harness::names(h.local()), (std::vector<std::string>{"[ x ]", "sub", "sub.zip"}));

    const fs::path missing = h.local() / "nope" / "x.txt";
    EXPECT_FALSE(h.download("C:\\[ x ]", missing));
    EXPECT_EQ(h.observer.with("history > ERROR opening Local File: <"),
              std::vector<std::string>{"history > ERROR opening Local File: <" + missing.string() +
                                       ">: No such file or directory"});
}

// A local source that cannot be read ends the upload at once with the file and the system's
// reason; the partner is not asked (it would answer "not available for writing").
TEST(FileTransferLocalFailureTest, UnreadableUploadsSayWhyAndAskNothing) {
    struct Case {
        const char* what;
        std::string source;  // below outer()
        std::string reason;  // after "not sent: "; {source} stands for the full source path
    };
    const std::vector<Case> cases = {
        {"missing file", "gone.txt", "Cannot read {source}: No such file or directory"},
        {"not a file", "fifo", "{source} is not a file"},
        {"folder without a temporary folder", "docs", "Cannot write the archive "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Harness h;
        fs::create_directories(h.outer() / "docs");
        writeFile(h.outer() / "docs" / "a.txt", "a");
        ASSERT_EQ(::mkfifo((h.outer() / "fifo").c_str(), 0600), 0);
        h.ft.setTemporaryFolder((h.outer() / "no-such-folder").string());
        h.open();
        const fs::path source = h.outer() / c.source;
        EXPECT_FALSE(h.upload(source, "C:\\"));
        std::string reason = c.reason;
        if (const size_t at = reason.find("{source}"); at != std::string::npos) {
            reason.replace(at, 8, source.string());
        }
        const std::string prefix = "history > Error - File: <" + source.string() + "> not sent: ";
        const std::vector<std::string> lines = h.observer.with(prefix);
        ASSERT_EQ(lines.size(), 1u) << testing::PrintToString(h.observer.with("history"));
        EXPECT_EQ(lines[0].substr(prefix.size(), reason.size()), reason) << lines[0];
        for (const std::string& e : h.ftServer.events()) EXPECT_FALSE(e.starts_with("offer")) << e;
    }
}

// What the peer refuses or fails ends with the history line the window shows, and the
// server's state is what its answers claim.
TEST_P(FileTransferTest, RefusalsAndCommandAnswers) {
    Harness refused(GetParam(), [](FileTransferServerOptions& o) { o.refusePermission = true; });
    refused.open(false);
    EXPECT_FALSE(refused.ft.allowed());

    Harness h(GetParam(), [](FileTransferServerOptions& o) {
        o.refuseDownloads = true;
        o.refuseUploads = true;
    });
    writeFile(h.remote() / "f.txt", "x");
    writeFile(h.outer() / "g.txt", "y");
    fs::create_directory(h.remote() / "old");
    h.open();
    EXPECT_FALSE(h.download("C:\\f.txt", h.local() / "f.txt"));
    EXPECT_EQ(h.observer.count("history > Error - Remote file not available for reading."), 1u);
    EXPECT_FALSE(h.upload(h.outer() / "g.txt", "C:\\"));
    EXPECT_EQ(h.observer.count("history > Error - Remote file not available for writing."), 1u);
    EXPECT_TRUE(Harness::names(h.local()).empty());

    const auto command = [&h](const std::function<void()>& send, const std::string& line) {
        const size_t before = h.observer.count("history" + line);
        send();
        EXPECT_TRUE(h.observer.waitFor("history" + line, before + 1)) << line;
    };
    command([&] { h.ft.createRemoteDirectory("C:\\new"); },
            " > Created Directory on Remote Machine: C:\\new");
    command([&] { h.ft.renameRemote("C:\\old", "C:\\renamed"); },
            " > Renamed File On Remote Machine: C:\\old*C:\\renamed");
    command([&] { h.ft.deleteRemote("C:\\f.txt"); },
            " > Deleted File On Remote Machine: C:\\f.txt");
    command([&] { h.ft.deleteRemote("C:\\[ new ]"); },
            " > Deleted File On Remote Machine: C:\\new");
    EXPECT_EQ(Harness::names(h.remote()), std::vector<std::string>{"renamed"});
    command([&] { h.ft.createRemoteDirectory("C:\\..\\outside"); },
            " > ERROR Could not Create Directory on Remote Machine: C:\\..\\outside");
    command([&] { h.ft.deleteRemote("C:\\missing"); },
            " > ERROR Could not Delete File On Remote Machine: C:\\missing");
    command([&] { h.ft.renameRemote("C:\\missing", "C:\\x"); },
            " > ERROR Could not Rename File On Remote Machine: C:\\missing*C:\\x");
    EXPECT_EQ(h.observer.count("refresh"), 4u) << "after rename and new-folder answers";
}

// 64-bit sizes: a 5 GiB header (low word 0x40000000, high word 1) followed by a few chunks and
// an abort; a 5 GiB (sparse) upload offer carries the same two words.
TEST_P(FileTransferTest, FiveGiBSizesUseBothWords) {
    Harness h(GetParam(), [](FileTransferServerOptions& o) {
        o.download = DownloadBehaviour::FiveGiBThenAbort;
        o.abortAfterChunks = 3;
        o.refuseUploads = true;
    });
    writeFile(h.remote() / "disk.img", randomBytes(40000, 5));
    {
        const int fd = ::open((h.outer() / "big.img").c_str(), O_CREAT | O_WRONLY, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(kFiveGiB)), 0);
        ::close(fd);
    }
    h.open();
    EXPECT_FALSE(h.download("C:\\disk.img", h.local() / "disk.img"));
    EXPECT_EQ(h.observer.count("status Received: 0 bytes of 5368709120 bytes"), 1u);
    EXPECT_TRUE(Harness::names(h.local()).empty()) << "no partial file";

    EXPECT_FALSE(h.upload(h.outer() / "big.img", "C:\\"));
    const std::vector<testing_support::ReceivedOffer> offers = h.ftServer.offers();
    ASSERT_EQ(offers.size(), 1u);
    EXPECT_EQ(offers[0].sizeLow, 0x40000000u);
    EXPECT_EQ(offers[0].sizeHigh, 1u);
}

// Aborts: by the peer after two chunks, and by the user at the first chunk of a download and
// of an upload. No "!UVNCPFT-" file stays behind, an existing file of the final name keeps its
// content, and the server throws the partial upload away.
TEST_P(FileTransferTest, AbortsLeaveNothingHalfWritten) {
    Harness h(GetParam(), [](FileTransferServerOptions& o) {
        o.download = DownloadBehaviour::AbortAfterChunks;
        o.abortAfterChunks = 2;
    });
    writeFile(h.remote() / "big.bin", randomBytes(1 << 20, 6));
    writeFile(h.local() / "big.bin", "old content");
    writeFile(h.outer() / "up.bin", randomBytes(1 << 20, 8));
    writeFile(h.remote() / "up.bin", "the partner's own file");
    h.open();

    EXPECT_FALSE(h.download("C:\\big.bin", h.local() / "big.bin"));
    const std::string line = "history > Error - File: <" + (h.local() / "big.bin").string() +
                             "> not correctly received from Remote Machine (aborted by user or "
                             "error)";
    EXPECT_EQ(h.observer.count(line), 1u);
    EXPECT_EQ(Harness::names(h.local()), std::vector<std::string>{"big.bin"});
    EXPECT_EQ(readFile(h.local() / "big.bin"), "old content");

    h.observer.setOnStarted([&h] { h.ft.abort(); });
    EXPECT_FALSE(h.download("C:\\big.bin", h.local() / "big.bin"));
    EXPECT_TRUE(h.ftServer.waitForEvent("abort")) << "the viewer tells the server";
    EXPECT_EQ(Harness::names(h.local()), std::vector<std::string>{"big.bin"});
    EXPECT_EQ(readFile(h.local() / "big.bin"), "old content");

    EXPECT_FALSE(h.upload(h.outer() / "up.bin", "C:\\"));
    EXPECT_EQ(h.observer.count("history > Error - File: <" + (h.outer() / "up.bin").string() +
                               "> was not correctly sent (aborted or error). Data may still be "
                               "buffered/in transit. Wait for remote listing..."),
              1u);
    ASSERT_TRUE(h.ftServer.waitForEvent("upload aborted"));
    // The server keeps what arrived; the viewer has it removed, and the final name is untouched.
    ASSERT_TRUE(h.ftServer.waitForEvent("delete C:\\!UVNCPFT-up.bin"));
    h.list("C:\\");
    EXPECT_EQ(Harness::names(h.remote()), (std::vector<std::string>{"big.bin", "up.bin"}));
    EXPECT_EQ(readFile(h.remote() / "up.bin"), "the partner's own file");
    EXPECT_LE(h.ftServer.chunks().size(), 2u) << "the upload stops at its next chunk";
}

// The connection cut in the middle of a download: the transfer ends as failed, the session
// ends with its message, the file that was there is kept, no partial file or temporary is
// left, and the threads and descriptors are those of before.
TEST_P(FileTransferTest, ConnectionCutMidFileLeavesNothingBehind) {
    const fault_fixture::Holdings before = fault_fixture::holdings("");
    {
        Harness h(GetParam(), {}, "test desktop", 300 << 10);
        writeFile(h.remote() / "big.bin", randomBytes(1 << 20, 12));
        writeFile(h.local() / "big.bin", "old content");
        h.open();
        EXPECT_FALSE(h.download("C:\\big.bin", h.local() / "big.bin"));
        EXPECT_TRUE(h.client.waitForEnd(kWaitMs));
        ASSERT_EQ(h.window.failures().size(), 1u);
        EXPECT_EQ(h.window.failures()[0].rfind("VNC connection failed!\n", 0), 0u)
            << h.window.failures()[0];
        EXPECT_EQ(Harness::names(h.local()), std::vector<std::string>{"big.bin"});
        EXPECT_EQ(readFile(h.local() / "big.bin"), "old content");
        EXPECT_TRUE(Harness::names(h.scratch.path()).empty());
        EXPECT_EQ(h.server.waitForResult(kWaitMs), "cut");
    }
    const fault_fixture::Holdings after = fault_fixture::holdings("");
    EXPECT_EQ(after.threads, before.threads);
    EXPECT_EQ(after.descriptors, before.descriptors);
}

// Non-ASCII names: a Windows peer gets ISO-8859-1, a Unix one (desktop "user@host:0") UTF-8,
// in paths of listings, downloads, uploads and commands alike.
TEST(FileTransferNamesTest, NonAsciiNamesInThePeersEncoding) {
    struct Case {
        const char* desktop;
        bool utf8;
    };
    for (const Case& c : {Case{"WINBOX", false}, Case{"user@host:0", true}}) {
        SCOPED_TRACE(c.desktop);
        Harness h(
            kPlain, [&](FileTransferServerOptions& o) { o.utf8Text = c.utf8; }, c.desktop);
        fs::create_directory(h.remote() / "d\xC3\xA9p\xC3\xB4t");
        writeFile(h.remote() / "d\xC3\xA9p\xC3\xB4t" / "\xC3\xA9t\xC3\xA9.txt", "summer");
        writeFile(h.outer() / "na\xC3\xAFve.txt", "naive");
        h.open();
        EXPECT_EQ(h.ft.desktopUnix(), c.utf8);
        h.list("C:\\d\xC3\xA9p\xC3\xB4t");
        ASSERT_EQ(h.observer.files().size(), 1u);
        EXPECT_EQ(h.observer.files()[0].name, "\xC3\xA9t\xC3\xA9.txt");
        ASSERT_TRUE(h.download("C:\\d\xC3\xA9p\xC3\xB4t\\\xC3\xA9t\xC3\xA9.txt",
                               h.local() / "\xC3\xA9t\xC3\xA9.txt"));
        EXPECT_EQ(readFile(h.local() / "\xC3\xA9t\xC3\xA9.txt"), "summer");
        ASSERT_TRUE(h.upload(h.outer() / "na\xC3\xAFve.txt", "C:\\d\xC3\xA9p\xC3\xB4t\\"));
        ASSERT_TRUE(
            h.ftServer.waitForEvent("stored C:\\d\xC3\xA9p\xC3\xB4t\\!UVNCPFT-na\xC3\xAFve.txt"));
        EXPECT_EQ(readFile(h.remote() / "d\xC3\xA9p\xC3\xB4t" / "na\xC3\xAFve.txt"), "naive");
        h.ft.createRemoteDirectory("C:\\\xC3\xA9t\xC3\xA9");
        ASSERT_TRUE(h.observer.waitFor(
            "history > Created Directory on Remote Machine: C:\\\xC3\xA9t\xC3\xA9"));
        EXPECT_TRUE(fs::is_directory(h.remote() / "\xC3\xA9t\xC3\xA9"));
    }
}

INSTANTIATE_TEST_SUITE_P(Transports, FileTransferTest, testing::Values(kPlain, kDsm, kDsmStreaming),
                         [](const testing::TestParamInfo<Mode>& row) { return row.param.name; });

// Names as peers write them: UTF-8 and ISO-8859-1 bytes both list as "é", a NUL ends a name,
// a record too short for its fields is dropped, unknown content types and parameters are
// skipped whole; names that are no safe local file name list but are never written.
TEST(FileTransferHostileTest, OddNamesAndUnknownMessagesKeepTheStreamInStep) {
    using testing_support::findDataRecord;
    Harness h(kDsm, [](FileTransferServerOptions& o) {
        o.listingExtras = {
            findDataRecord("caf\xC3\xA9", 0x20, 1, 0, 0),
            findDataRecord("d\xE9j\xE0", 0x20, 2, 0, 0),
            findDataRecord(std::string("cut\0tail", 8), 0x20, 3, 0, 0),
            findDataRecord("..", 0x10, 0, 0, 0),
            findDataRecord("a/b", 0x20, 4, 0, 0),
            findDataRecord("a\\b", 0x20, 5, 0, 0),
            findDataRecord("C:", 0x20, 6, 0, 0),
            std::vector<uint8_t>(20, 0x41),  // shorter than the fixed fields
        };
        o.checksumsFirst = true;
        o.intercept = [](FileTransferServer& s, const testing_support::FileTransferRequest& r) {
            if (r.contentType == 1 && r.contentParam == 1) {
                s.send(99, 0, 7, {1, 2, 3});    // unknown content type
                s.send(2, 9, 0, {4, 5, 6, 7});  // unknown listing parameter
                s.send(11, 6, 0, {'x', 0});     // unknown command answer
            }
            return false;
        };
    });
    writeFile(h.remote() / "plain.txt", "plain");
    h.open();
    h.list("C:\\");
    std::vector<std::string> names;
    for (const transfer::RemoteEntry& e : h.observer.files()) names.push_back(e.name);
    EXPECT_EQ(names, (std::vector<std::string>{"plain.txt", "caf\xC3\xA9", "d\xC3\xA9j\xC3\xA0",
                                               "cut", "a/b", "a\\b", "C:"}));
    ASSERT_EQ(h.observer.folders().size(), 1u);
    EXPECT_EQ(h.observer.folders()[0].name, "..");

    // A checksum message before the header is skipped and the download still succeeds.
    ASSERT_TRUE(h.download("C:\\plain.txt", h.local() / "plain.txt"));
    EXPECT_EQ(readFile(h.local() / "plain.txt"), "plain");
    for (const std::string bad : {"..", "a\\b", "C:"}) {
        EXPECT_FALSE(h.download("C:\\" + bad, h.local() / bad)) << bad;
    }
    EXPECT_EQ(Harness::names(h.outer()), std::vector<std::string>{"local"});
    EXPECT_EQ(Harness::names(h.local()), std::vector<std::string>{"plain.txt"});
    EXPECT_TRUE(h.window.failures().empty());
}

// Hostile downloads: chunks that do not inflate or inflate too far, and folder archives with
// entries leaving the folder, links, too many entries or too many bytes. Each ends with a
// history line, and nothing is written outside the chosen folder nor left inside it.
TEST(FileTransferHostileTest, HostileDownloadsFailCleanly) {
    struct Case {
        const char* name;
        DownloadBehaviour behaviour;
        std::vector<ZipEntry> archive;  // for a folder download when not empty
        const char* reason;             // part of the history line
    };
    const std::string absolute = (fs::temp_directory_path() / "lumora-ft-absolute").string();
    const std::vector<Case> cases = {
        {"not zlib", DownloadBehaviour::ChunkNotInflating, {}, "a chunk does not inflate"},
        {"inflates too far",
         DownloadBehaviour::ChunkInflatingTooFar,
         {},
         "a chunk inflates beyond its room"},
        {"shorter than announced",
         DownloadBehaviour::ShortThenEnd,
         {},
         "received 8192 of the announced 30000 bytes"},
        {"dot-dot entry",
         DownloadBehaviour::Normal,
         {{"ok.txt", "fine"}, {"../escaped.txt", "evil"}},
         ""},
        {"nested dot-dot", DownloadBehaviour::Normal, {{"a/../../escaped.txt", "evil"}}, ""},
        {"absolute entry", DownloadBehaviour::Normal, {{absolute, "evil"}}, ""},
        {"symlink entry", DownloadBehaviour::Normal, {{"link", "/etc/passwd", true}}, ""},
        {"too many entries", DownloadBehaviour::Normal, std::vector<ZipEntry>(12, {"", "x"}), ""},
        {"too many bytes",
         DownloadBehaviour::Normal,
         {{"bomb.bin", std::string(8 << 20, '\0')}},
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<ZipEntry> archive = c.archive;
        for (size_t i = 0; i < archive.size(); ++i) {
            if (archive[i].name.empty()) archive[i].name = "f" + std::to_string(i);
        }
        Harness h(kPlain, [&](FileTransferServerOptions& o) {
            o.download = c.behaviour;
            if (!archive.empty()) {
                o.folderArchive = [archive](const std::string&) {
                    return testing_support::zipArchive(archive);
                };
            }
        });
        h.ft.setExtractLimits({1 << 20, 10});
        writeFile(h.remote() / "file.bin", randomBytes(30000, 9));
        fs::create_directory(h.remote() / "folder");
        h.open();
        const bool folder = !archive.empty();
        EXPECT_FALSE(folder ? h.downloadFolder("C:\\folder", h.local() / "folder")
                            : h.download("C:\\file.bin", h.local() / "file.bin"));
        // The failure's own line; the peer's end that follows may add the generic one.
        const std::vector<std::string> history = h.observer.with("history > Error - File: <");
        ASSERT_FALSE(history.empty());
        EXPECT_NE(history[0].find(c.reason), std::string::npos) << history[0];
        EXPECT_TRUE(Harness::names(h.local()).empty());
        EXPECT_EQ(Harness::names(h.outer()), std::vector<std::string>{"local"});
        EXPECT_FALSE(fs::exists(absolute));
        EXPECT_TRUE(h.window.failures().empty()) << "the session goes on";
        if (folder) {  // in step: a plain file still arrives
            writeFile(h.remote() / "after.txt", "after");
            ASSERT_TRUE(h.download("C:\\after.txt", h.local() / "after.txt"));
            EXPECT_EQ(readFile(h.local() / "after.txt"), "after");
        }
    }
}

// A chunk announcing -1 bytes leaves the stream unreadable: the download fails with its
// history line and nothing on disk, the session ends with the reason, and lumora-cli says it.
TEST(FileTransferHostileTest, ChunkOfMinusOneBytesSaysWhatWentWrong) {
    const auto broken = [](FileTransferServerOptions& o) {
        o.download = DownloadBehaviour::ChunkOfMinusOne;
    };
    {
        Harness h(kPlain, broken);
        writeFile(h.remote() / "file.bin", "content");
        h.open();
        EXPECT_FALSE(h.download("C:\\file.bin", h.local() / "file.bin"));
        const std::vector<std::string> history = h.observer.with("history > Error - File: <");
        ASSERT_EQ(history.size(), 1u);
        EXPECT_NE(history[0].find("the connection has ended"), std::string::npos) << history[0];
        EXPECT_TRUE(Harness::names(h.local()).empty());
        ASSERT_TRUE(h.client.waitForEnd(kWaitMs));
        ASSERT_EQ(h.window.failures().size(), 1u);
        EXPECT_NE(h.window.failures()[0].find("too large"), std::string::npos);
    }
    TempDir remote, local;
    writeFile(remote.path() / "file.bin", "content");
    FileTransferServerOptions options;
    options.root = remote.path();
    broken(options);
    FileTransferServer files(options);
    testing_support::RfbServerScript script;
    script.afterInit = [&files](testing_support::RfbServerSession& s) {
        // lumora-cli starts once its first update request is answered.
        for (std::vector<uint8_t> m = s.readClientMessage(); !m.empty() && m[0] != 3;
             m = s.readClientMessage()) {
        }
        s.writeMessageType(0);
        s.writeU8(0);
        s.writeU16(0);
        files.serve(s);
    };
    testing_support::TestRfbServer server(script);
    const testing_support::RunResult r = testing_support::runProgram(
        LUMORA_CLI_PATH, {"files", "127.0.0.1:" + std::to_string(server.port()), "--timeout", "20",
                          "get", "C:\\file.bin", local.str()});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("too large"), std::string::npos) << r.err;
    EXPECT_TRUE(Harness::names(local.path()).empty());
}

// Lengths no peer sends end the session with a clear message instead of a huge allocation.
TEST(FileTransferHostileTest, OversizedRecordEndsTheSession) {
    Harness h(kPlain, [](FileTransferServerOptions& o) {
        o.intercept = [](FileTransferServer& s, const testing_support::FileTransferRequest& r) {
            if (r.contentType != 1 || r.contentParam != 1) return false;
            s.send(2, 1, 0, {'C', ':', 0});
            s.sendRaw({2, 1, 0, 0, 0, 0, 0, 0x7F, 0xFF, 0xFF, 0xF0});  // a 2 GiB record
            return true;
        };
    });
    h.open();
    h.ft.readDirectory("C:\\");
    ASSERT_TRUE(h.client.waitForEnd(kWaitMs));
    const std::vector<std::string> failures = h.window.failures();
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_NE(failures[0].find("too large"), std::string::npos) << failures[0];
}

}  // namespace
