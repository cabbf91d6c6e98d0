/*
 * Runs the video exporter with a temporary SIGINT handler. The handler only sets a flag; the
 * progress callback draws the bar and hands the flag to the exporter as its answer, where false
 * means stop. The previous handler is put back on the normal path and on an exception alike.
 */
#include "cli/ExportCommand.h"

#include <algorithm>
#include <atomic>
#include <csignal>

#include "core/video/VideoExport.h"

namespace cli {

namespace {

std::atomic<bool> g_interrupted{false};

extern "C" void onInterrupt(int) { g_interrupted = true; }

void drawBar(std::FILE* err, int percent) {
    constexpr int kWidth = 40;
    // 50 percent fills 20 of the 40 places; the clamp keeps both string lengths from going
    // negative.
    const int filled = std::clamp(percent, 0, 100) * kWidth / 100;
    std::fprintf(err, "\r[%s%s] %3d%%", std::string(filled, '#').c_str(),
                 std::string(kWidth - filled, ' ').c_str(), percent);
    std::fflush(err);
}

}  // namespace

int runExport(const std::string& recordingPath, const std::string& outPath, int32_t fps,
              std::FILE* out, std::FILE* err, bool progress) {
    // Ctrl-C asks the exporter to stop at its next progress call; it removes its file then.
    g_interrupted = false;
    struct sigaction action {};
    struct sigaction previous {};
    action.sa_handler = onInterrupt;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, &previous);
    // -1 means that no bar was drawn, so no newline is needed to end its line later.
    int shown = -1;
    video::ExportOptions options;
    options.fps = fps;
    video::ExportResult result;
    try {
        result = video::exportRecording(recordingPath, outPath, options, [&](double done) {
            const int percent = static_cast<int>(done * 100);
            // Redraws only when the whole percentage changes, however often the exporter calls.
            if (progress && percent != shown) {
                shown = percent;
                drawBar(err, percent);
            }
            return !g_interrupted.load();
        });
    } catch (...) {
        if (shown >= 0) std::fputc('\n', err);
        sigaction(SIGINT, &previous, nullptr);
        throw;
    }
    sigaction(SIGINT, &previous, nullptr);
    if (shown >= 0) std::fputc('\n', err);
    if (result.cancelled) {
        std::fprintf(err, "lumora-cli: export cancelled; %s was not written\n", outPath.c_str());
        // 128 plus the number of SIGINT, 2, as shells report it.
        return 130;
    }
    std::fprintf(out, "%s: %dx%d, %lld frames at %d fps, %.1f s, %s\n", outPath.c_str(),
                 result.width, result.height, static_cast<long long>(result.frames), fps,
                 result.durationMs / 1000.0, result.codec.c_str());
    return 0;
}

}  // namespace cli
