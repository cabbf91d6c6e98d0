// The encrypted remote-screen stream as the protocol loop reads it: 256 MiB over a loopback TCP
// connection, read through rfb::Transport in encrypted mode (AES-256-OFB), against plain reads of
// the same bytes with TcpClient::readExact and through rfb::Transport in plain mode, in reads of 1,
// 4 and 64 KiB. Besides the usual table, the program prints each time divided by the plain
// TcpClient time for the same read size, and the encrypted reads against the sum of plain reads
// and crypto::AesOfb decrypting the same bytes in memory (what is left is the transport's own
// cost).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/crypto/Aes.h"
#include "core/net/TcpClient.h"
#include "core/rfb/Transport.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr size_t kStreamSize = size_t{256} << 20;
constexpr size_t kPatternSize = 64 * 1024;  // the plaintext repeats this block
constexpr size_t kSendPiece = 1 << 20;
const char* const kDecryptOnly = "Decrypt256MiB/TaesOFB_xorInPlace";

// The plaintext block and the whole stream encrypted as one AES-256-OFB key stream from a zero
// vector, as the server side of the encryption layer sends it.
struct Stream {
    Bytes key;
    Bytes pattern;
    Bytes ciphertext;
};

Stream makeStream() {
    std::mt19937 rng(20240612);
    Stream s;
    s.key.resize(32);
    for (uint8_t& b : s.key) b = static_cast<uint8_t>(rng());
    s.pattern.resize(kPatternSize);
    for (uint8_t& b : s.pattern) b = static_cast<uint8_t>(rng());
    s.ciphertext.resize(kStreamSize);
    for (size_t at = 0; at < kStreamSize; at += kPatternSize) {
        std::memcpy(s.ciphertext.data() + at, s.pattern.data(), kPatternSize);
    }
    crypto::AesOfb(s.key, Bytes(16, 0)).xorInPlace(s.ciphertext.data(), s.ciphertext.size());
    return s;
}

// A loopback listener on a port the system picks.
class Listener {
public:
    Listener() {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (m_fd >= 0 && ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), size) == 0 &&
            ::listen(m_fd, 4) == 0 &&
            ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
            m_port = ntohs(address.sin_port);
        }
    }
    ~Listener() {
        if (m_fd >= 0) ::close(m_fd);
    }
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;
    int port() const { return m_port; }
    int accept() {
        pollfd entry{m_fd, POLLIN, 0};
        if (::poll(&entry, 1, 5000) != 1) return -1;
        return ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
    }

private:
    int m_fd = -1;
    int m_port = 0;
};

enum class Path { TcpClientPlain, DsmPlain, DsmEncrypted };

// One pass over the stream: a fresh connection, a thread sending the ciphertext, the reader
// timed from its first to its last byte.
double readOnce(benchmark::State& state, Listener& listener, const Stream& stream, Path path,
                size_t readSize) {
    net::TcpClient client;
    client.setHost("127.0.0.1");
    client.setPort(listener.port());
    client.setReadTimeoutMs(30000);
    client.connect();
    net::TcpClient server;
    const int fd = listener.accept();
    if (fd < 0) {
        state.SkipWithError("accept failed");
        return 0;
    }
    server.adopt(fd);

    rfb::Transport dsm(&client);
    if (path == Path::DsmEncrypted) {
        dsm.receiveCipher = std::make_unique<crypto::AesOfb>(stream.key, Bytes(16, 0));
        dsm.sendCipher = std::make_unique<crypto::AesOfb>(stream.key, Bytes(16, 0));
        dsm.isEncrypted = true;
    }
    std::jthread sender([&] {
        for (size_t at = 0; at < kStreamSize; at += kSendPiece) {
            server.write(stream.ciphertext.data() + at, kSendPiece);
        }
    });

    Bytes chunk(readSize);
    const auto started = std::chrono::steady_clock::now();
    for (size_t done = 0; done < kStreamSize; done += readSize) {
        if (path == Path::TcpClientPlain) {
            client.readExact(chunk.data(), readSize);
        } else {
            dsm.readBytes(chunk.data(), readSize);
        }
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    benchmark::DoNotOptimize(chunk.data());

    // The last read is the end of the stream: plaintext when decrypted, ciphertext otherwise.
    const uint8_t* expected = path == Path::DsmEncrypted
                                  ? stream.pattern.data() + kPatternSize - readSize
                                  : stream.ciphertext.data() + kStreamSize - readSize;
    if (std::memcmp(chunk.data(), expected, readSize) != 0) state.SkipWithError("wrong bytes");
    return seconds;
}

void readStream(benchmark::State& state, const Stream& stream, Path path, size_t readSize) {
    Listener listener;
    if (listener.port() == 0) {
        state.SkipWithError("no loopback listener");
        return;
    }
    for (auto _ : state) {
        state.SetIterationTime(readOnce(state, listener, stream, path, readSize));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kStreamSize));
}

// The decryption alone: the same key stream over the same 256 MiB in memory.
void decryptOnly(benchmark::State& state, const Stream& stream) {
    Bytes data = stream.ciphertext;
    crypto::AesOfb ofb(stream.key, Bytes(16, 0));
    for (auto _ : state) {
        const auto started = std::chrono::steady_clock::now();
        ofb.xorInPlace(data.data(), data.size());
        benchmark::DoNotOptimize(data.data());
        benchmark::ClobberMemory();
        state.SetIterationTime(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kStreamSize));
}

// Console output as usual, plus the fastest wall time per iteration of every benchmark (by its
// registered name) and the reading thread's processor time in that run. On a shared machine the
// processor time is the steadier figure.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    // Colour only on a terminal, so that logged output stays readable.
    RatioReporter() : ConsoleReporter(isatty(STDOUT_FILENO) != 0 ? OO_Defaults : OO_Tabular) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.run_type != Run::RT_Iteration || run.error_occurred || run.iterations == 0) {
                continue;
            }
            const double n = static_cast<double>(run.iterations);
            const Times times{run.real_accumulated_time / n, run.cpu_accumulated_time / n};
            auto it = m_times.find(run.run_name.function_name);
            if (it == m_times.end() || times.wall < it->second.wall) {
                m_times[run.run_name.function_name] = times;
            }
        }
    }

    // ours against the sum of the parts it is made of.
    void printAgainstSum(const std::string& title, const std::string& ours,
                         const std::string& part1, const std::string& part2) const {
        const auto a = m_times.find(ours);
        const auto b = m_times.find(part1);
        const auto c = m_times.find(part2);
        if (a == m_times.end() || b == m_times.end() || c == m_times.end()) return;
        const double sum = b->second.cpu + c->second.cpu;
        std::printf("%-32s cpu %6.1f / %6.1f ms = %5.2f\n", title.c_str(), a->second.cpu * 1e3,
                    sum * 1e3, a->second.cpu / sum);
    }

    void printRatio(const std::string& title, const std::string& ours,
                    const std::string& theirs) const {
        const auto a = m_times.find(ours);
        const auto b = m_times.find(theirs);
        if (a == m_times.end() || b == m_times.end()) return;
        std::printf("%-32s wall %6.1f / %6.1f ms = %5.2f   cpu %6.1f / %6.1f ms = %5.2f\n",
                    title.c_str(), a->second.wall * 1e3, b->second.wall * 1e3,
                    a->second.wall / b->second.wall, a->second.cpu * 1e3, b->second.cpu * 1e3,
                    a->second.cpu / b->second.cpu);
    }

private:
    struct Times {
        double wall;
        double cpu;
    };
    std::map<std::string, Times> m_times;
};

std::string benchmarkName(Path path, size_t readSize) {
    static const char* const names[] = {"TcpClient_plain", "UltraDSM_plain", "UltraDSM_encrypted"};
    return std::string("Read256MiB/") + names[static_cast<int>(path)] + "/" +
           std::to_string(readSize / 1024) + "KiB";
}

}  // namespace

int main(int argc, char** argv) {
    const Stream stream = makeStream();
    const size_t readSizes[] = {1024, 4 * 1024, 64 * 1024};
    const Path paths[] = {Path::TcpClientPlain, Path::DsmPlain, Path::DsmEncrypted};
    for (size_t readSize : readSizes) {
        for (Path path : paths) {
            benchmark::RegisterBenchmark(benchmarkName(path, readSize).c_str(),
                                         [&stream, path, readSize](benchmark::State& s) {
                                             readStream(s, stream, path, readSize);
                                         })
                ->Unit(benchmark::kMillisecond)
                ->UseManualTime()
                ->Iterations(4);
        }
    }

    benchmark::RegisterBenchmark(kDecryptOnly,
                                 [&stream](benchmark::State& s) { decryptOnly(s, stream); })
        ->Unit(benchmark::kMillisecond)
        ->UseManualTime()
        ->Iterations(4);

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    std::printf("\nTime / plain TcpClient reads of the same stream (fastest run each):\n");
    for (size_t readSize : readSizes) {
        const std::string size = std::to_string(readSize / 1024) + " KiB";
        const std::string base = benchmarkName(Path::TcpClientPlain, readSize);
        reporter.printRatio("UltraDSM encrypted, " + size,
                            benchmarkName(Path::DsmEncrypted, readSize), base);
        reporter.printRatio("UltraDSM plain, " + size, benchmarkName(Path::DsmPlain, readSize),
                            base);
    }
    std::printf("\nEncrypted reads / (plain TcpClient reads + decryption alone):\n");
    for (size_t readSize : readSizes) {
        reporter.printAgainstSum("UltraDSM encrypted, " + std::to_string(readSize / 1024) + " KiB",
                                 benchmarkName(Path::DsmEncrypted, readSize),
                                 benchmarkName(Path::TcpClientPlain, readSize), kDecryptOnly);
    }
    return 0;
}
