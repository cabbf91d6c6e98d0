// What the recording benchmarks share: the folder of the x11vnc recordings (LUMORA_RECORDINGS,
// or made first into the build folder by scripts/make-recordings.sh, which needs Xvfb and
// x11vnc), the recordings' names, the timed decoding of a recording, and a console reporter
// that keeps each run's mean time for the ratio tables. The program defines LUMORA_SOURCE_DIR and LUMORA_BUILD_DIR.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "core/viewer/HeadlessClient.h"
#include "core/viewer/Recording.h"

namespace bench {

// One recording per encoding, each of a 1920x1080 screen.
inline const std::vector<std::string> kRecordingNames = {"raw",  "hextile", "zlib",
                                                         "zrle", "tight",   "tight-jpeg"};

// The folder holding <name>.rec for every name; empty when making them failed.
inline std::filesystem::path recordingsFolder() {
    if (const char* env = std::getenv("LUMORA_RECORDINGS")) return env;
    const std::filesystem::path dir =
        std::filesystem::path(LUMORA_BUILD_DIR) / "bench" / "recordings";
    if (!std::filesystem::exists(dir / "tight-jpeg.rec")) {
        const std::string cmd = std::string(LUMORA_SOURCE_DIR) + "/scripts/make-recordings.sh '" +
                                LUMORA_BUILD_DIR + "' '" + dir.string() + "'";
        std::fprintf(stderr, "making recordings: %s\n", cmd.c_str());
        if (std::system(cmd.c_str()) != 0) return {};
    }
    return dir;
}

// The viewer's decoding of one whole recording per iteration (decode/<name> in both programs),
// with updates and megapixels per second.
inline void decodeRecording(benchmark::State& state, viewer::RecordingReader* recording) {
    viewer::Replayer replayer(*recording);
    viewer::ReplayResult last;
    for (auto _ : state) {
        last = replayer.run();
        benchmark::DoNotOptimize(last.pixels);
    }
    state.counters["updates/s"] =
        benchmark::Counter(double(last.updates), benchmark::Counter::kIsIterationInvariantRate);
    state.counters["Mpixels/s"] =
        benchmark::Counter(last.pixels / 1e6, benchmark::Counter::kIsIterationInvariantRate);
}

// Keeps the mean time per iteration of each run, in seconds, by benchmark name.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) {
            if (r.run_type == Run::RT_Iteration && r.iterations > 0) {
                times[r.benchmark_name()] = r.real_accumulated_time / double(r.iterations);
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> times;
};

}  // namespace bench
