// Download and upload of a 256 MiB file (half text, half random bytes) through a whole viewer
// session under the DSM encryption layer, over loopback against the test server's
// file-transfer side, wall time to the end of the transfer (for an upload: until the server
// has stored the file). Compared in the same run with the library work on the same data:
// zlib deflate of the same 8 KiB chunks at the default level, inflate of them, and OpenSSL's
// AES-128-OFB of all the bytes. The ratio (target: at most 1.3) is a counter of each transfer
// and is printed at the end.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/net/TcpClient.h"
#include "core/rfb/Connection.h"
#include "core/transfer/FileTransfer.h"
#include "core/util/Clock.h"
#include "core/util/UiDispatcher.h"
#include "core/viewer/CanvasWindow.h"
#include "core/viewer/ConnectionRecord.h"
#include "core/viewer/Session.h"
#include "support/FileTransferServer.h"
#include "support/TestRfbServer.h"
#include "support/TestSupport.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// Measures file transfers through a complete viewer session and relates them to plain library
// calls on the same bytes. main first builds the shared data, then the library benchmark leaves
// its fastest time in g_librarySeconds, and the download and upload benchmarks divide their own
// fastest time by it, so the registration order matters. Each transfer benchmark opens one
// Session, which holds both server and client, and reuses it for all its iterations. A transfer is
// started on the benchmark's thread, which then sleeps until EndCounter or the server reports the
// end.
constexpr size_t kFileSize = size_t{256} << 20;
constexpr size_t kChunk = 8192;
// Ten minutes, the limit of each single wait, so a stalled transfer ends as a failure instead of
// hanging the program.
constexpr int kWaitMs = 600000;

// The data, once per process: text, then random bytes. Written where the server's drive C:
// and the viewer's upload source read it.
struct Data {
    testing_support::TempDir remoteRoot, localRoot;
    Bytes bytes;

    Data() {
        bytes.reserve(kFileSize);
        const std::string line =
            "Lorem ipsum dolor sit amet, consectetur adipiscing elit 0123456789.\n";
        while (bytes.size() < kFileSize / 2) bytes.insert(bytes.end(), line.begin(), line.end());
        // The last line runs past the middle and is cut: 1,973,790 lines of 68 bytes make
        // 134,217,720, so 8 bytes of the next one remain.
        bytes.resize(kFileSize / 2);
        std::mt19937_64 rng(20261214);
        // Each draw gives 8 bytes, lowest first. The remaining half is a multiple of 8, so the
        // loop stops exactly at kFileSize.
        while (bytes.size() < kFileSize) {
            const uint64_t v = rng();
            for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<uint8_t>(v >> (8 * i)));
        }
        write(remoteRoot.path() / "data.bin");
        write(localRoot.path() / "data.bin");
        fs::create_directory(remoteRoot.path() / "up");
        fs::create_directory(localRoot.path() / "down");
    }
    void write(const fs::path& p) const {
        // The pointer closes the file on leaving the function, which flushes it before a benchmark
        // can read it.
        std::unique_ptr<std::FILE, decltype(&std::fclose)> f(std::fopen(p.c_str(), "wb"),
                                                             &std::fclose);
        std::fwrite(bytes.data(), 1, bytes.size(), f.get());
    }
};

Data& data() {
    static Data d;
    return d;
}

// Fastest library time per iteration, set by the library benchmark, which runs first.
double g_librarySeconds = 0;

// Fills both interfaces with one object and drops all output except the failure text, which would
// otherwise be lost behind a plain "failed" result.
class QuietWindow : public viewer::CanvasWindow, public rfb::Activity {
public:
    void showStatus(const std::string&) override {}
    void sizeToDesktop(const std::string&, int32_t, int32_t) override {}
    void repaint() override {}
    void closeProgress() override {}
    void showInfo(const std::string&) override {}
    int32_t reconnectCount() const override { return 0; }
    void sessionFailed(const std::string& text, viewer::AfterFailure) override {
        std::fprintf(stderr, "session failed: %s\n", text.c_str());
    }
    void putClipboard(const rfb::ClipboardContent&, const std::string&) override {}
    rfb::ClipboardContent localClipboardFormats() override { return {}; }
};

// Counts the transfers that ended; progress and texts are dropped.
class EndCounter : public transfer::TransferObserver {
public:
    // A refusal counts as a failure, so waitAllowed wakes at once instead of running into its time
    // limit.
    void permissionAnswered(bool allowed) override { bump(allowed ? m_allowed : m_failed); }
    void remoteDrives(const std::string&) override {}
    void remoteFolderName(const std::string&) override {}
    void remoteListing(const std::vector<transfer::RemoteEntry>&,
                       const std::vector<transfer::RemoteEntry>&) override {}
    void refreshRemoteFolder() override {}
    void transferStarted() override {}
    void addHistory(const std::string&) override {}
    void showStatus(const std::string&) override {}
    void showProgress(int32_t) override {}
    void transferEnded(bool ok) override { bump(ok ? m_ok : m_failed); }

    // Waits until one more transfer than before has ended; true when it succeeded.
    bool waitEnd(int okBefore, int failedBefore) {
        std::unique_lock lock(m_lock);
        // Compares with counts taken before the transfer was started, so an end that comes before
        // this wait is still seen. From (2, 0), a success gives 3 > 2 and true; a failure gives
        // (2, 1) and false, as does a timeout.
        m_changed.wait_for(lock, std::chrono::milliseconds(kWaitMs),
                           [&] { return m_ok > okBefore || m_failed > failedBefore; });
        return m_ok > okBefore;
    }
    // Compares with zero rather than with earlier counts, so it suits only the first request of a
    // session.
    bool waitAllowed() {
        std::unique_lock lock(m_lock);
        return m_changed.wait_for(lock, std::chrono::milliseconds(kWaitMs), [&] {
            return m_allowed > 0 || m_failed > 0;
        }) && m_allowed > 0;
    }
    std::pair<int, int> counts() {
        std::scoped_lock lock(m_lock);
        return {m_ok, m_failed};
    }

private:
    void bump(int& counter) {
        {
            // The lock is released before the notification, so a woken waiter need not block on it
            // again.
            std::scoped_lock lock(m_lock);
            ++counter;
        }
        m_changed.notify_all();
    }
    std::mutex m_lock;
    std::condition_variable m_changed;
    int m_ok = 0, m_failed = 0, m_allowed = 0;
};

// One encrypted viewer session with its file transfer against the test server.
class Session {
public:
    // script() captures this, and its callback uses ftServer when a client connects. ftServer is
    // declared before server, so it exists first and is destroyed after it.
    Session() : ftServer(options()), server(script()) {
        conn.address = "127.0.0.1";
        conn.port = server.port();
        conn.secureVnc = true;
        conn.colorModel = C24bit;
    }
    // Detaches the observer first, then stops the client and waits for its end, because the client
    // works with the window, socket and clock members that are destroyed next.
    ~Session() {
        ft.setObserver(nullptr);
        client.cancel();
        client.waitForEnd(kWaitMs);
    }
    // The handler is registered before the start, so it is in place for the first message. The
    // loop polls for at least 10 s (2000 times 5 ms) unless connected earlier, and the observer is
    // set before the request so that the answer is not missed.
    bool open() {
        client.registerMessageHandler(7, ft);
        client.start(conn, window, clock);
        for (int i = 0; i < 2000 && !ft.connected(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ft.setObserver(&observer);
        ft.requestPermission();
        return observer.waitAllowed();
    }

    testing_support::FileTransferServer ftServer;
    testing_support::TestRfbServer server;
    util::SystemClock clock;
    QuietWindow window;
    ConnectionRecord conn;
    net::TcpClient sock;
    util::ImmediateDispatcher ui;
    EndCounter observer;
    transfer::FileTransfer ft{ui, clock};
    // Declared last, so it is destroyed first, while the dispatcher, window and socket it was
    // given still exist.
    viewer::Session client{ui, &window, sock};

private:
    // Static because it runs in the initializer list, before any member is constructed.
    static testing_support::FileTransferServerOptions options() {
        testing_support::FileTransferServerOptions o;
        o.root = data().remoteRoot.path();
        return o;
    }
    testing_support::RfbServerScript script() {
        testing_support::RfbServerScript s;
        s.dsm = true;
        s.recordClientBytes = false;
        s.afterInit = [this](testing_support::RfbServerSession& session) {
            ftServer.serve(session);
        };
        return s;
    }
};

void setRatio(benchmark::State& state, double seconds) {
    // Without a library time, for instance when a filter left that benchmark out, the counter is
    // omitted. A transfer of 2.6 s against 2.0 s gives 1.3.
    if (g_librarySeconds > 0) state.counters["ratio"] = seconds / g_librarySeconds;
}

// The library work on the same data: each 8 KiB chunk deflated (default level, one zlib
// stream per chunk) and inflated again, and all bytes through AES-128-OFB.
void library(benchmark::State& state) {
    const Bytes& in = data().bytes;
    // compressBound gives the worst-case size, needed for the random half, where deflate can make
    // a chunk slightly larger.
    Bytes packed(compressBound(kChunk)), unpacked(kChunk), ciphered(in.size());
    const Bytes key(16, 0x5A), iv(16, 0);
    double best = 0;
    for (auto _ : state) {
        // Timed by hand because the benchmark library reports the mean of the iterations, while
        // the ratio uses the fastest one.
        const auto start = std::chrono::steady_clock::now();
        for (size_t at = 0; at < in.size(); at += kChunk) {
            const size_t n = std::min(kChunk, in.size() - at);
            // Holds the buffer's capacity on entry and the packed length on return, so it is set
            // anew for each chunk; unpackedSize works the same way.
            uLongf packedSize = packed.size();
            compress2(packed.data(), &packedSize, in.data() + at, n, Z_DEFAULT_COMPRESSION);
            uLongf unpackedSize = unpacked.size();
            uncompress(unpacked.data(), &unpackedSize, packed.data(), packedSize);
            benchmark::DoNotOptimize(unpacked.data());
        }
        std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                            &EVP_CIPHER_CTX_free);
        int written = 0;
        EVP_EncryptInit_ex2(ctx.get(), EVP_aes_128_ofb(), key.data(), iv.data(), nullptr);
        EVP_EncryptUpdate(ctx.get(), ciphered.data(), &written, in.data(),
                          static_cast<int>(in.size()));
        benchmark::DoNotOptimize(ciphered.data());
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (best == 0 || seconds < best) best = seconds;
    }
    g_librarySeconds = best;
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}

void download(benchmark::State& state) {
    Session s;
    if (!s.open()) {
        state.SkipWithError("no file-transfer permission");
        return;
    }
    const fs::path target = data().localRoot.path() / "down" / "data.bin";
    double best = 0;
    for (auto _ : state) {
        // Removing the old file is not timed, and on the first pass, with no file there, remove
        // just returns false. The counts are taken before the request, as waitEnd needs.
        state.PauseTiming();
        fs::remove(target);
        const auto [ok, failed] = s.observer.counts();
        state.ResumeTiming();
        const auto start = std::chrono::steady_clock::now();
        s.ft.requestRemoteFile("C:\\data.bin", target.string());
        if (!s.observer.waitEnd(ok, failed)) {
            state.SkipWithError("the download failed");
            return;
        }
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (best == 0 || seconds < best) best = seconds;
    }
    // Each pass removed the file before it, so this checks the size of the last download.
    if (fs::file_size(target) != kFileSize) state.SkipWithError("the download is incomplete");
    setRatio(state, best);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileSize));
}

void upload(benchmark::State& state) {
    Session s;
    if (!s.open()) {
        state.SkipWithError("no file-transfer permission");
        return;
    }
    const fs::path source = data().localRoot.path() / "data.bin";
    double best = 0;
    size_t stored = 0;
    for (auto _ : state) {
        const auto [ok, failed] = s.observer.counts();
        const auto start = std::chrono::steady_clock::now();
        s.ft.offerLocalFile(source.string(), "C:\\up\\");
        // The viewer's end comes first, then the server's event. The rising count makes the third
        // pass wait for the third such event; otherwise the first one would satisfy every later
        // pass.
        if (!s.observer.waitEnd(ok, failed) ||
            !s.ftServer.waitForEvent("stored C:\\up\\data.bin", kWaitMs, ++stored)) {
            state.SkipWithError("the upload failed");
            return;
        }
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (best == 0 || seconds < best) best = seconds;
    }
    if (fs::file_size(data().remoteRoot.path() / "up" / "data.bin") != kFileSize) {
        state.SkipWithError("the upload is incomplete");
    }
    setRatio(state, best);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileSize));
}

}  // namespace

int main(int argc, char** argv) {
    // Creates the files now, so that the first benchmark does not pay for it.
    data();
    benchmark::RegisterBenchmark("FileTransfer/library_deflate_inflate_aes128ofb", library)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(3)
        ->UseRealTime();
    // Real time is needed here: the benchmark's thread mostly sleeps, and its CPU time would say
    // little about the transfer.
    benchmark::RegisterBenchmark("FileTransfer/download_dsm", download)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(3)
        ->UseRealTime();
    benchmark::RegisterBenchmark("FileTransfer/upload_dsm", upload)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(3)
        ->UseRealTime();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::printf(
        "\nratio = fastest transfer / fastest library run on the same 256 MiB "
        "(target <= 1.3)\n");
    return 0;
}
