// Seeking in a long recording with the playback player (viewer::RecordingPlayer): the
// background pass that keeps the keyframes (for a recording without keyframe blocks), seeks to
// spread-out positions backward and forward once it is done, the first seek right after
// opening (to the end, and to spread-out positions), against decoding the whole recording once
// (Replayer::run).
// The recording is LUMORA_PLAYBACK_RECORDING, e.g. ten minutes of x11vnc at 1920x1080 made
// with lumora-cli record (scripts/make-recordings.sh shows how).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "core/util/Clock.h"
#include "core/viewer/HeadlessClient.h"
#include "core/viewer/Recording.h"
#include "core/viewer/RecordingPlayer.h"

namespace {

std::string recordingPath() {
    const char* env = std::getenv("LUMORA_PLAYBACK_RECORDING");
    return env != nullptr ? env : "";
}

util::SystemClock g_clock;

std::unique_ptr<viewer::RecordingPlayer> openPlayer() {
    return std::make_unique<viewer::RecordingPlayer>(
        std::make_unique<viewer::RecordingReader>(recordingPath()), g_clock);
}

void decodeWhole(benchmark::State& state) {
    viewer::RecordingReader recording(recordingPath());
    viewer::Replayer replayer(recording);
    for (auto _ : state) benchmark::DoNotOptimize(replayer.run().updates);
}

// From opening to the keyframes of the whole recording.
void indexWhole(benchmark::State& state) {
    for (auto _ : state) {
        auto player = openPlayer();
        player->waitForIndex();
        state.counters["keyframes"] = static_cast<double>(player->keyframeCount());
        state.counters["keyframe MiB"] = player->keyframeBytes() / 1048576.0;
    }
}

// A fresh player's first seek to the end, before the background pass has kept keyframes.
void firstSeekToTheEnd(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        auto player = openPlayer();
        state.ResumeTiming();
        player->seek(player->durationMs());
        benchmark::DoNotOptimize(player->positionMs());
        state.PauseTiming();
        state.counters["keyframes"] = static_cast<double>(player->keyframeCount());
        player.reset();
        state.ResumeTiming();
    }
}

// A fresh player's first seek to positions spread over the recording: with keyframe blocks
// in the file it starts from them; without, from whatever the background pass has kept.
void firstSeekAnywhere(benchmark::State& state) {
    uint64_t step = 0;
    double worstMs = 0;
    int64_t mostMessages = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto player = openPlayer();
        const auto target =
            static_cast<uint32_t>((step * 7919 % 1000) * uint64_t{player->durationMs()} / 1000);
        ++step;
        const int64_t before = player->messagesDecoded();
        state.ResumeTiming();
        const int64_t start = g_clock.nowMs();
        player->seek(target);
        worstMs = std::max(worstMs, static_cast<double>(g_clock.nowMs() - start));
        state.PauseTiming();
        if (!player->failure().empty()) state.SkipWithError(player->failure().c_str());
        mostMessages = std::max(mostMessages, player->messagesDecoded() - before);
        player.reset();
        state.ResumeTiming();
    }
    state.counters["worst ms"] = worstMs;
    state.counters["most messages"] = static_cast<double>(mostMessages);
}

// Once the end has been reached: seeks that jump back and forth across the recording.
void seekAnywhere(benchmark::State& state) {
    auto player = openPlayer();
    player->waitForIndex();
    const uint32_t duration = player->durationMs();
    uint64_t step = 0;
    double worstMs = 0;
    for (auto _ : state) {
        // Positions spread over the whole recording in a scrambled order.
        const auto target = static_cast<uint32_t>((step * 7919 % 1000) * duration / 1000);
        ++step;
        const int64_t start = g_clock.nowMs();
        player->seek(target);
        worstMs = std::max(worstMs, static_cast<double>(g_clock.nowMs() - start));
        if (!player->failure().empty()) state.SkipWithError(player->failure().c_str());
    }
    state.counters["worst ms"] = worstMs;
    state.counters["keyframes"] = static_cast<double>(player->keyframeCount());
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (recordingPath().empty()) {
        std::fprintf(stderr, "PlaybackSeekBench: set LUMORA_PLAYBACK_RECORDING to a recording\n");
        return 1;
    }
    {
        viewer::RecordingReader recording(recordingPath());
        std::printf("%s: %dx%d, %.1f s, %zu blocks, %.1f MiB\n", recordingPath().c_str(),
                    recording.header().width, recording.header().height,
                    recording.durationMs() / 1000.0, recording.blocks().size(),
                    recording.stream().size() / 1048576.0);
        size_t packed = 0;
        for (const auto& keyframe : recording.keyframes()) packed += keyframe->packedPixels.size();
        std::printf("keyframe blocks: %zu, pictures %.1f MiB\n", recording.keyframes().size(),
                    packed / 1048576.0);
    }
    benchmark::RegisterBenchmark("decode/whole", decodeWhole)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("index/whole", indexWhole)->Unit(benchmark::kMillisecond)->Iterations(1);
    benchmark::RegisterBenchmark("seek/first-to-end", firstSeekToTheEnd)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(3);
    benchmark::RegisterBenchmark("seek/first-anywhere", firstSeekAnywhere)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(20);
    benchmark::RegisterBenchmark("seek/anywhere", seekAnywhere)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(200);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
