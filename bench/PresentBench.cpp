// The cost of showing decoded updates in the remote-screen window, against the decoding itself
// in the same run. For each 1920x1080 recording of the decode benchmark, the recording is
// decoded as DecodeBench times it (decode/<name>), and again with every framebuffer update
// presented the way the window presents it (present-1to1/<name>, present-fit/<name>): the
// dirty area taken from the framebuffer, mapped through the display scale and repainted at
// once (QWidget::repaint, a synchronous paint) on a shown surface widget whose paint event draws
// through the window's own painting code (FramebufferPainting). At 1:1 the surface is
// 1920x1080; at fit scale it is 1280x720 with smooth scaling. Prints, per recording, the
// present time (decode+present minus decode) divided by the decode time.
//
// Runs on Qt's offscreen platform unless QT_QPA_PLATFORM says otherwise. Every paint is
// counted: a run whose updates were not all painted is reported as an error, so a figure
// never comes from paints that did not happen.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QDeadlineTimer>
#include <QPaintEvent>
#include <QPainter>
#include <QWidget>
#include <QWindow>
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "BenchRecordings.h"
#include "app/FramebufferPainting.h"
#include "core/viewer/Framebuffer.h"
#include "core/viewer/HeadlessClient.h"
#include "core/viewer/Recording.h"

namespace {

namespace fs = std::filesystem;

// The remote screen's surface: paints like the window's surface, rectangle by rectangle of
// the paint event, from the framebuffer given last.
class PresentSurface : public QWidget {
public:
    explicit PresentSurface(double scale) : m_scale(scale) {
        setAttribute(Qt::WA_OpaquePaintEvent);
    }
    void setFramebuffer(viewer::Framebuffer& fb) { m_fb = &fb; }
    double scale() const { return m_scale; }
    int64_t paintedPixels = 0;

protected:
    void paintEvent(QPaintEvent* event) override {
        QPainter painter(this);
        for (const QRect& area : event->region()) {
            paintedPixels += int64_t{area.width()} * area.height();
            if (m_fb == nullptr) {
                painter.fillRect(area, Qt::black);
                continue;
            }
            const viewer::Framebuffer::View view = m_fb->view(false);
            paintFramebuffer(painter, area, view, m_scale);
        }
    }

private:
    double m_scale;
    viewer::Framebuffer* m_fb = nullptr;  // not owned; the replayer's, set before each run
};

struct Input {
    std::string name;
    std::unique_ptr<viewer::RecordingReader> recording;
};

std::vector<Input>& inputs() {
    static std::vector<Input> all;
    return all;
}

// Decodes with every update presented on a surface of the given size.
void present(benchmark::State& state, Input* in, QSize size) {
    const viewer::RecordingHeader& h = in->recording->header();
    PresentSurface surface(double(size.width()) / h.width);
    surface.resize(size);
    surface.show();
    // Paints run only on an exposed window; the first paint of the whole surface is not timed.
    const QDeadlineTimer deadline(5000);
    while ((!surface.windowHandle() || !surface.windowHandle()->isExposed()) &&
           !deadline.hasExpired()) {
        QApplication::processEvents();
    }
    QApplication::processEvents();
    if (surface.size() != size || surface.paintedPixels == 0) {
        state.SkipWithError("the surface was not shown at its size");
        return;
    }
    surface.paintedPixels = 0;

    viewer::Replayer replayer(*in->recording);
    int64_t asked = 0;
    replayer.setAfterUpdate([&surface, &asked](viewer::Framebuffer& fb) {
        surface.setFramebuffer(fb);
        viewer::PixelRect dirty;
        {
            const viewer::Framebuffer::View view = fb.view();
            dirty = view.dirty;
        }
        const QRect area = surfaceRectFor(dirty, surface.scale()) & surface.rect();
        if (area.isEmpty()) return;
        asked += int64_t{area.width()} * area.height();
        surface.repaint(area);
    });
    viewer::ReplayResult last;
    for (auto _ : state) {
        last = replayer.run();
        benchmark::DoNotOptimize(last.pixels);
    }
    if (surface.paintedPixels < asked || asked == 0) {
        state.SkipWithError("the surface did not paint every update");
    }
    state.counters["updates/s"] =
        benchmark::Counter(double(last.updates), benchmark::Counter::kIsIterationInvariantRate);
    state.counters["painted Mpx/update"] =
        double(surface.paintedPixels) / 1e6 / double(std::max<int64_t>(1, last.updates)) /
        double(std::max<benchmark::IterationCount>(1, state.iterations()));
    surface.hide();
}

}  // namespace

int main(int argc, char** argv) {
    if (std::getenv("QT_QPA_PLATFORM") == nullptr) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    benchmark::Initialize(&argc, argv);
    QApplication app(argc, argv);
    const fs::path dir = bench::recordingsFolder();
    for (const std::string& name : bench::kRecordingNames) {
        const fs::path file = dir / (name + ".rec");
        if (!fs::exists(file)) {
            std::fprintf(stderr, "PresentBench: %s is missing\n", file.c_str());
            return 1;
        }
        Input in;
        in.name = name;
        in.recording = std::make_unique<viewer::RecordingReader>(file.string());
        const viewer::RecordingHeader& h = in.recording->header();
        std::printf("%-10s %dx%d, %8.1f MiB\n", name.c_str(), h.width, h.height,
                    in.recording->stream().size() / 1048576.0);
        inputs().push_back(std::move(in));
    }
    for (Input& in : inputs()) {
        const int w = in.recording->header().width;
        const int h = in.recording->header().height;
        benchmark::RegisterBenchmark(("decode/" + in.name).c_str(), bench::decodeRecording,
                                     in.recording.get())
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("present-1to1/" + in.name).c_str(), present, &in, QSize(w, h))
            ->Unit(benchmark::kMillisecond);
        // 1920x1080 into 1280x720: two thirds.
        benchmark::RegisterBenchmark(("present-fit/" + in.name).c_str(), present, &in,
                                     QSize(w * 2 / 3, h * 2 / 3))
            ->Unit(benchmark::kMillisecond);
    }
    bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf(
        "\npresent time / decode time (present = decode+present - decode; goal at fit"
        " scale <= 1.0):\n");
    std::printf("  %-10s %8s %8s   %s\n", "", "1:1", "fit", "(decode, decode+present 1:1, fit)");
    for (const Input& in : inputs()) {
        const auto dec = reporter.times.find("decode/" + in.name);
        const auto one = reporter.times.find("present-1to1/" + in.name);
        const auto fit = reporter.times.find("present-fit/" + in.name);
        if (dec == reporter.times.end() || one == reporter.times.end() ||
            fit == reporter.times.end() || dec->second <= 0)
            continue;
        std::printf("  %-10s %8.2f %8.2f   (%.2f ms, %.2f ms, %.2f ms)\n", in.name.c_str(),
                    (one->second - dec->second) / dec->second,
                    (fit->second - dec->second) / dec->second, dec->second * 1e3, one->second * 1e3,
                    fit->second * 1e3);
    }
    benchmark::Shutdown();
    return 0;
}
