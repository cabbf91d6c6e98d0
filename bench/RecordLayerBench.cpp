// Version 2 of the encryption layer: 64 KiB writes sealed by rfb::RecordWriter and opened by
// rfb::RecordReader (length, AES-256-GCM, tag, counted nonce), against OpenSSL's AES-256-GCM
// alone encrypting and decrypting the same buffers with a nonce and tag each. Besides the
// usual table, the program prints our time divided by OpenSSL's (target: at most 1.1).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/rfb/RecordLayer.h"

namespace {

using Bytes = std::vector<uint8_t>;

// 65536 bytes per write. The ratio line in printRatio spells out "64 KiB" as fixed text, so a
// change here needs a change there.
constexpr size_t kWriteSize = 64 * 1024;

Bytes randomBytes(std::mt19937& rng, size_t n) {
    Bytes out(n);
    for (uint8_t& b : out) b = static_cast<uint8_t>(rng());
    return out;
}

// Both benchmarks take this by const reference, so they work on the same key and the same
// plaintext.
struct Inputs {
    rfb::RecordKey key;
    Bytes data;
};

// One writer and one reader for all iterations, as in a connection: the counters keep running.
void records(benchmark::State& state, const Inputs& in) {
    // Writer and reader start from the same key and must advance in step, so each sealed record is
    // opened before the next one is sealed.
    rfb::RecordWriter writer(in.key);
    rfb::RecordReader reader(in.key);
    Bytes wire(rfb::RecordWriter::sealedSize(in.data.size()));
    for (auto _ : state) {
        const size_t n = writer.seal(in.data.data(), in.data.size(), wire.data());
        // The reader has to accept all n bytes and yield exactly one write of plaintext; anything
        // else ends the run as an error instead of giving a time.
        if (reader.take(wire.data(), n) != n || reader.readable() != in.data.size()) {
            state.SkipWithError("record did not open");
            break;
        }
        benchmark::DoNotOptimize(reader.plaintext());
        // Empties the reader, so the size check in the next iteration again sees a single write.
        reader.consume(reader.readable());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.data.size()));
}

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// The same work with OpenSSL only: encrypt into one buffer, decrypt into another.
void openSsl(benchmark::State& state, const Inputs& in) {
    CipherCtx enc(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    CipherCtx dec(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    // Cipher and key are set once, outside the timed loop; the null nonce is filled in per
    // iteration. AES-256 reads 32 bytes through the key pointer, so the key must be that long.
    if (!enc || !dec ||
        EVP_EncryptInit_ex(enc.get(), EVP_aes_256_gcm(), nullptr, in.key.key.data(), nullptr) !=
            1 ||
        EVP_DecryptInit_ex(dec.get(), EVP_aes_256_gcm(), nullptr, in.key.key.data(), nullptr) !=
            1) {
        state.SkipWithError("EVP init failed");
        return;
    }
    // GCM ciphertext is as long as its plaintext and the tag is kept apart, so neither buffer
    // needs extra room.
    Bytes wire(in.data.size()), out(in.data.size());
    uint8_t tag[16];
    uint8_t nonce[12] = {};
    uint64_t counter = 0;
    const int size = static_cast<int>(in.data.size());
    for (auto _ : state) {
        ++counter;
        // Writes the counter big-endian into bytes 4 to 11 and leaves the first four at zero:
        // counter 258 gives nonce[10] = 1 and nonce[11] = 2.
        for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<uint8_t>(counter >> (56 - 8 * i));
        int len = 0;
        // Null cipher and key keep those set before the loop and change only the nonce. The tag
        // can be read only after the final call.
        bool ok = EVP_EncryptInit_ex(enc.get(), nullptr, nullptr, nullptr, nonce) == 1 &&
                  EVP_EncryptUpdate(enc.get(), wire.data(), &len, in.data.data(), size) == 1 &&
                  EVP_EncryptFinal_ex(enc.get(), wire.data() + size, &len) == 1 &&
                  EVP_CIPHER_CTX_ctrl(enc.get(), EVP_CTRL_GCM_GET_TAG, 16, tag) == 1;
        // The expected tag must be set before the final call, which compares it and fails on a
        // mismatch.
        ok = ok && EVP_DecryptInit_ex(dec.get(), nullptr, nullptr, nullptr, nonce) == 1 &&
             EVP_DecryptUpdate(dec.get(), out.data(), &len, wire.data(), size) == 1 &&
             EVP_CIPHER_CTX_ctrl(dec.get(), EVP_CTRL_GCM_SET_TAG, 16, tag) == 1 &&
             EVP_DecryptFinal_ex(dec.get(), out.data() + size, &len) == 1;
        if (!ok) {
            state.SkipWithError("AES-GCM failed");
            break;
        }
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.data.size()));
}

// Console output as usual, plus the fastest time per iteration of every benchmark.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    RatioReporter() : ConsoleReporter(isatty(STDOUT_FILENO) != 0 ? OO_Defaults : OO_Tabular) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            // Skips aggregate rows such as mean and median, failed runs, and zero iterations,
            // which would divide by zero.
            if (run.run_type != Run::RT_Iteration || run.error_occurred || run.iterations == 0) {
                continue;
            }
            const double seconds = run.real_accumulated_time / static_cast<double>(run.iterations);
            auto it = m_seconds.find(run.benchmark_name());
            // With repetitions the minimum stays: 30, 28, then 29 us leaves 28.
            if (it == m_seconds.end() || seconds < it->second) {
                m_seconds[run.benchmark_name()] = seconds;
            }
        }
    }

    void printRatio(const std::string& ours, const std::string& theirs) const {
        const auto a = m_seconds.find(ours);
        const auto b = m_seconds.find(theirs);
        // A benchmark that was filtered out or failed has no entry, so no ratio is printed.
        if (a == m_seconds.end() || b == m_seconds.end()) return;
        std::printf("64 KiB write, seal + open: %8.2f us / %8.2f us = %.3f\n", a->second * 1e6,
                    b->second * 1e6, a->second / b->second);
    }

private:
    std::map<std::string, double> m_seconds;
};

}  // namespace

int main(int argc, char** argv) {
    // The fixed seed gives the same key and data on every run, as long as the order of the draws
    // stays the same.
    std::mt19937 rng(20270103);
    Inputs in;
    in.key.key = randomBytes(rng, 32);
    in.key.noncePrefix = {1, 2, 3, 4};
    in.data = randomBytes(rng, kWriteSize);

    benchmark::RegisterBenchmark("Records/RecordWriter_RecordReader", [&in](benchmark::State& s) {
        records(s, in);
    })->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("Records/OpenSSL_AES256GCM", [&in](benchmark::State& s) {
        openSsl(s, in);
    })->Unit(benchmark::kMicrosecond);

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    std::printf("\nTime ours / OpenSSL (fastest run each; target <= 1.1):\n");
    // Both names must match the registered ones exactly, or the lookup finds nothing.
    reporter.printRatio("Records/RecordWriter_RecordReader", "Records/OpenSSL_AES256GCM");
    return 0;
}
