// crypto::AesOfb, the cipher of the encrypted remote-screen stream, against OpenSSL's EVP OFB on
// the same 64 MiB buffer with 128- and 256-bit keys. Besides the usual table, the program prints
// our time divided by OpenSSL's for each key size (target: at most 1.25).
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <unistd.h>

#include "core/crypto/Aes.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Times in-place and copying OFB encryption by crypto::AesOfb and by OpenSSL and relates the two.
// main fills one set of random keys, IV and data, registers four benchmarks per key size whose
// lambdas refer to that set, and runs them through RatioReporter, which stores times by benchmark
// name. printRatio looks them up afterwards, so the names built at registration and at printing
// must be identical. The in-place benchmarks overwrite the shared data, and later ones start from
// the bytes they left.
constexpr size_t kBufferSize = size_t{64} << 20;

// Takes one draw per byte and keeps its low 8 bits. With a fixed seed the order of the calls
// decides the bytes, so a call added in between changes the later buffers.
Bytes randomBytes(std::mt19937& rng, size_t n) {
    Bytes out(n);
    for (uint8_t& b : out) b = static_cast<uint8_t>(rng());
    return out;
}

// The registered lambdas hold references into this object, so it has to outlive
// RunSpecifiedBenchmarks.
struct Inputs {
    Bytes key128;
    Bytes key256;
    Bytes iv;
    Bytes data;
};

// One stream object for all iterations, as in a connection: the key stream keeps running.
void lumoraInPlace(benchmark::State& state, const Bytes& key, const Bytes& iv, Bytes& data) {
    crypto::AesOfb ofb(key, iv);
    for (auto _ : state) {
        ofb.xorInPlace(data.data(), data.size());
        // These two calls make the compiler treat the buffer as read, so it cannot drop the writes
        // as unused.
        benchmark::DoNotOptimize(data.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
    // A second cipher object is built only to ask which implementation this key gets; after the
    // loop, it costs no measured time.
    state.SetLabel(crypto::Aes(key).usesHardware() ? "AES-NI" : "tables");
}

// The copying call: allocates and returns a new buffer each time, like a caller of encrypt().
void lumoraEncrypt(benchmark::State& state, const Bytes& key, const Bytes& iv, const Bytes& data) {
    crypto::AesOfb ofb(key, iv);
    for (auto _ : state) {
        Bytes out = ofb.encrypt(data);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// Returns a context ready to encrypt, or null after marking the benchmark as failed, so callers
// test the result before their loop. OpenSSL gets no key length here: the key must be as long as
// the cipher expects, 16 or 32 bytes.
CipherCtx openSslOfb(benchmark::State& state, const EVP_CIPHER* cipher, const Bytes& key,
                     const Bytes& iv) {
    CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    if (!ctx || EVP_EncryptInit_ex2(ctx.get(), cipher, key.data(), iv.data(), nullptr) != 1) {
        state.SkipWithError("EVP_EncryptInit_ex2 failed");
        ctx.reset();
    }
    return ctx;
}

// Encrypts the whole buffer in one call. The length is an int, which 64 MiB (67,108,864) fits. OFB
// writes as many bytes as it reads, so no final call follows, and out may be the input buffer
// itself.
bool openSslUpdate(benchmark::State& state, EVP_CIPHER_CTX* ctx, const Bytes& in, uint8_t* out) {
    int written = 0;
    if (EVP_EncryptUpdate(ctx, out, &written, in.data(), static_cast<int>(in.size())) != 1) {
        state.SkipWithError("EVP_EncryptUpdate failed");
        return false;
    }
    return true;
}

void openSslInPlace(benchmark::State& state, const EVP_CIPHER* cipher, const Bytes& key,
                    const Bytes& iv, Bytes& data) {
    const CipherCtx ctx = openSslOfb(state, cipher, key, iv);
    if (!ctx) return;
    for (auto _ : state) {
        if (!openSslUpdate(state, ctx.get(), data, data.data())) break;
        benchmark::DoNotOptimize(data.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}

// Counterpart of lumoraEncrypt: the result goes to a new buffer each time.
void openSslNewBuffer(benchmark::State& state, const EVP_CIPHER* cipher, const Bytes& key,
                      const Bytes& iv, const Bytes& data) {
    const CipherCtx ctx = openSslOfb(state, cipher, key, iv);
    if (!ctx) return;
    for (auto _ : state) {
        // Built inside the loop, so allocating, zero-filling and freeing the vector count in the
        // measured time.
        Bytes out(data.size());
        if (!openSslUpdate(state, ctx.get(), data, out.data())) break;
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}

// Console output as usual, plus the fastest time per iteration of every benchmark.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    // Colour only on a terminal, so that logged output stays readable.
    RatioReporter() : ConsoleReporter(isatty(STDOUT_FILENO) != 0 ? OO_Defaults : OO_Tabular) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            // Leaves out aggregate rows such as mean and median, failed runs, and a zero count
            // that would break the division below.
            if (run.run_type != Run::RT_Iteration || run.error_occurred || run.iterations == 0) {
                continue;
            }
            const double seconds = run.real_accumulated_time / static_cast<double>(run.iterations);
            const std::string name = run.benchmark_name();
            auto it = m_seconds.find(name);
            // With repetitions a name arrives several times: 0.12, 0.11 and 0.13 s leave 0.11.
            if (it == m_seconds.end() || seconds < it->second) m_seconds[name] = seconds;
        }
    }

    // Prints nothing when either time is absent, as after a filter on the command line or a failed
    // run. Times of 0.110 s and 0.100 s print as 110.00 ms / 100.00 ms = 1.100.
    void printRatio(const char* title, const std::string& ours, const std::string& theirs) const {
        const auto a = m_seconds.find(ours);
        const auto b = m_seconds.find(theirs);
        if (a == m_seconds.end() || b == m_seconds.end()) return;
        std::printf("%-40s %8.2f ms / %8.2f ms = %.3f\n", title, a->second * 1e3, b->second * 1e3,
                    a->second / b->second);
    }

private:
    std::map<std::string, double> m_seconds;
};

}  // namespace

int main(int argc, char** argv) {
    std::mt19937 rng(20240611);
    Inputs in;
    in.key128 = randomBytes(rng, 16);
    in.key256 = randomBytes(rng, 32);
    in.iv = randomBytes(rng, 16);
    in.data = randomBytes(rng, kBufferSize);

    struct KeySize {
        const char* bits;
        const Bytes* key;
        const EVP_CIPHER* cipher;
    };
    const KeySize sizes[] = {{"128", &in.key128, EVP_aes_128_ofb()},
                             {"256", &in.key256, EVP_aes_256_ofb()}};
    // k refers to an element of sizes, which lives until main returns, so the lambdas may keep the
    // reference after this loop ends.
    for (const KeySize& k : sizes) {
        const std::string prefix = std::string("OFB-AES") + k.bits + "/";
        // Options such as UseRealTime or Iterations would add a suffix to the reported name, and
        // printRatio would no longer find it.
        benchmark::RegisterBenchmark(
            (prefix + "TaesOFB_xorInPlace").c_str(),
            [&in, &k](benchmark::State& s) { lumoraInPlace(s, *k.key, in.iv, in.data); })
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(
            (prefix + "OpenSSL_inPlace").c_str(),
            [&in, &k](benchmark::State& s) { openSslInPlace(s, k.cipher, *k.key, in.iv, in.data); })
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(
            (prefix + "TaesOFB_encrypt").c_str(),
            [&in, &k](benchmark::State& s) { lumoraEncrypt(s, *k.key, in.iv, in.data); })
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark((prefix + "OpenSSL_newBuffer").c_str(),
                                     [&in, &k](benchmark::State& s) {
                                         openSslNewBuffer(s, k.cipher, *k.key, in.iv, in.data);
                                     })
            ->Unit(benchmark::kMillisecond);
    }

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    std::printf("\nTime ours / OpenSSL (fastest run each; target <= 1.25 in place):\n");
    for (const KeySize& k : sizes) {
        const std::string prefix = std::string("OFB-AES") + k.bits + "/";
        reporter.printRatio((std::string("AES-") + k.bits + " in place").c_str(),
                            prefix + "TaesOFB_xorInPlace", prefix + "OpenSSL_inPlace");
        reporter.printRatio((std::string("AES-") + k.bits + " new buffer each call").c_str(),
                            prefix + "TaesOFB_encrypt", prefix + "OpenSSL_newBuffer");
    }
    return 0;
}
