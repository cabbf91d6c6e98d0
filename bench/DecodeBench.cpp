// The viewer's decoders on recordings of x11vnc serving a 1920x1080 desktop-like screen (text,
// a photo, then a scrolling text window), one recording per encoding, against the library work
// inside the same data in the same run: zlib inflate of the same compressed bytes (Zlib, ZRLE,
// Tight), TurboJPEG decoding of the same JPEG images into a framebuffer (Tight with JPEG), and
// memcpy of the same pixels (Raw). Prints updates and megapixels per second and the ratio of
// our time to the library's.
//
// What is timed, on both sides: exactly the decoding work of one whole recording. Ours is
// reading the recorded bytes, inflating, converting and writing the pixels into a framebuffer
// that exists already; the library's is the calls above on the same bytes with the same flags.
// Set up once, before the timed loop, on both sides: the framebuffer (neither side allocates,
// clears or copies out a framebuffer per iteration), the decoders' buffers and the TurboJPEG
// handle. Every iteration starts new zlib streams on both sides, as the recording starts a
// fresh connection. The walk that finds the library's chunks runs once, before timing; our
// side parses the messages inside the timed loop, as a decoder has to.
//
// Recordings come from LUMORA_RECORDINGS (a folder) or are made first into the build folder by
// scripts/make-recordings.sh (needs Xvfb and x11vnc).
#include <benchmark/benchmark.h>
#include <turbojpeg.h>
#include <zlib.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "BenchRecordings.h"
#include "core/viewer/HeadlessClient.h"
#include "core/viewer/Recording.h"

namespace {

namespace fs = std::filesystem;

// The library's share of one recording, found by walking its stream.
struct LibraryWork {
    struct ZChunk {
        int stream;
        bool reset;
        size_t offset, length;
    };
    struct Jpeg {
        size_t offset, length;
        int x, y;
    };
    struct Raw {
        size_t offset;
        int x, y, w, h;
    };
    std::vector<ZChunk> zlib;
    std::vector<Jpeg> jpeg;
    std::vector<Raw> raw;
};

class Walker {
public:
    Walker(const std::vector<uint8_t>& s, int bpp) : m_s(s), m_bpp(bpp) {}
    LibraryWork walk();

private:
    uint32_t u8() { return m_s.at(m_pos++); }
    uint32_t u16() { return u8() << 8 | u8(); }
    uint32_t u32() { return u16() << 16 | u16(); }
    size_t compactLen() {
        size_t b = u8(), len = b & 0x7F;
        if (b & 0x80) {
            b = u8();
            len |= (b & 0x7F) << 7;
            if (b & 0x80) len |= u8() << 14;
        }
        return len;
    }
    void skip(size_t n) {
        if (m_s.size() - m_pos < n) throw std::runtime_error("recording ends inside a rectangle");
        m_pos += n;
    }
    void tight(LibraryWork& work, int x, int y, int w, int h);

    const std::vector<uint8_t>& m_s;
    int m_bpp;
    size_t m_pos = 0;
    std::array<bool, 4> m_reset{};
};

LibraryWork Walker::walk() {
    LibraryWork work;
    while (m_pos < m_s.size()) {
        const uint32_t type = u8();
        if (type == 2 || type == 13) continue;
        if (type == 3) {
            skip(3);
            const int32_t len = static_cast<int32_t>(u32());
            skip(static_cast<size_t>(len < 0 ? -int64_t{len} : len));
            continue;
        }
        if (type != 0) throw std::runtime_error("unexpected message " + std::to_string(type));
        skip(1);
        const uint32_t n = u16();
        for (uint32_t i = 0; i < n; ++i) {
            const int x = static_cast<int>(u16()), y = static_cast<int>(u16());
            const int w = static_cast<int>(u16()), h = static_cast<int>(u16());
            const int32_t enc = static_cast<int32_t>(u32());
            const size_t mask = size_t((w + 7) / 8) * h;
            if (enc == -224) break;
            switch (enc) {
                case 0:
                    work.raw.push_back({m_pos, x, y, w, h});
                    skip(size_t(w) * h * m_bpp);
                    break;
                case 1: skip(4); break;
                case 6:
                case 16: {
                    const size_t len = u32();
                    work.zlib.push_back({0, false, m_pos, len});
                    skip(len);
                    break;
                }
                case 7: tight(work, x, y, w, h); break;
                case -239: skip(size_t(w) * h * m_bpp + mask); break;
                case -240: if (w * h > 0) skip(6 + 2 * mask); break;
                case -232:
                case -223: break;
                default:
                    throw std::runtime_error("no library baseline for encoding " +
                                             std::to_string(enc));
            }
        }
    }
    return work;
}

void Walker::tight(LibraryWork& work, int x, int y, int w, int h) {
    const uint32_t control = u8();
    for (int i = 0; i < 4; ++i) {
        if (control & (1u << i)) m_reset[i] = true;
    }
    const uint32_t comp = control >> 4;
    const int tpixel = m_bpp == 4 ? 3 : 1;
    if (comp == 8) {
        skip(tpixel);
        return;
    }
    if (comp == 9) {
        const size_t len = compactLen();
        work.jpeg.push_back({m_pos, len, x, y});
        skip(len);
        return;
    }
    const int stream = comp & 3;
    size_t size = size_t(w) * h * tpixel;
    if (comp & 4) {
        const uint32_t filter = u8();
        if (filter == 1) {
            const int colours = static_cast<int>(u8()) + 1;
            skip(size_t(colours) * tpixel);
            size = colours == 2 ? size_t((w + 7) / 8) * h : size_t(w) * h;
        }
    }
    if (size < 12) {
        skip(size);
        return;
    }
    const size_t len = compactLen();
    work.zlib.push_back({stream, m_reset[stream], m_pos, len});
    m_reset[stream] = false;
    skip(len);
}

struct Input {
    std::string name;
    std::unique_ptr<viewer::RecordingReader> recording;
    LibraryWork work;
    bool hasLibraryWork = false;
};

std::vector<Input>& inputs() {
    static std::vector<Input> all;
    return all;
}

// Only the library calls: inflate every chunk in stream order (resets where the stream asks
// for them), decompress every JPEG straight into a framebuffer, copy every raw rectangle into
// one.
void library(benchmark::State& state, Input* in) {
    const viewer::RecordingHeader& h = in->recording->header();
    const std::vector<uint8_t>& s = in->recording->stream();
    std::vector<uint8_t> fb(size_t(h.width) * h.height * 4);
    std::vector<uint8_t> out(1 << 16);
    tjhandle tj = tjInitDecompress();
    for (auto _ : state) {
        std::array<z_stream, 4> zs{};
        for (z_stream& z : zs) inflateInit(&z);
        for (const LibraryWork::ZChunk& c : in->work.zlib) {
            z_stream& z = zs[c.stream];
            if (c.reset) inflateReset(&z);
            z.next_in = const_cast<Bytef*>(s.data() + c.offset);
            z.avail_in = static_cast<uInt>(c.length);
            do {
                z.next_out = out.data();
                z.avail_out = static_cast<uInt>(out.size());
                if (inflate(&z, Z_SYNC_FLUSH) < 0) break;
            } while (z.avail_in > 0 || z.avail_out == 0);
        }
        for (z_stream& z : zs) inflateEnd(&z);
        for (const LibraryWork::Jpeg& j : in->work.jpeg) {
            int w = 0, hh = 0, sub = 0, cs = 0;
            tjDecompressHeader3(tj, s.data() + j.offset, j.length, &w, &hh, &sub, &cs);
            tjDecompress2(tj, s.data() + j.offset, j.length,
                          fb.data() + (size_t(j.y) * h.width + j.x) * 4, w, h.width * 4, hh,
                          TJPF_BGRX, 0);
        }
        for (const LibraryWork::Raw& r : in->work.raw) {
            for (int y = 0; y < r.h; ++y) {
                std::memcpy(fb.data() + (size_t(r.y + y) * h.width + r.x) * 4,
                            s.data() + r.offset + size_t(y) * r.w * 4, size_t(r.w) * 4);
            }
        }
        benchmark::DoNotOptimize(fb.data());
        benchmark::ClobberMemory();
    }
    tjDestroy(tj);
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    const fs::path dir = bench::recordingsFolder();
    for (const std::string& name : bench::kRecordingNames) {
        const fs::path file = dir / (name + ".rec");
        if (!fs::exists(file)) {
            std::fprintf(stderr, "DecodeBench: %s is missing\n", file.c_str());
            return 1;
        }
        Input in;
        in.name = name;
        in.recording = std::make_unique<viewer::RecordingReader>(file.string());
        if (name != "hextile") {
            in.work =
                Walker(in.recording->stream(), in.recording->header().colorModel == C24bit ? 4 : 1)
                    .walk();
            in.hasLibraryWork = true;
        }
        std::printf("%-10s %8.1f MiB, %zu zlib chunks, %zu JPEG images, %zu raw rectangles\n",
                    name.c_str(), in.recording->stream().size() / 1048576.0, in.work.zlib.size(),
                    in.work.jpeg.size(), in.work.raw.size());
        inputs().push_back(std::move(in));
    }
    for (Input& in : inputs()) {
        benchmark::RegisterBenchmark(("decode/" + in.name).c_str(), bench::decodeRecording,
                                     in.recording.get())
            ->Unit(benchmark::kMillisecond);
        if (in.hasLibraryWork) {
            benchmark::RegisterBenchmark(("library/" + in.name).c_str(), library, &in)
                ->Unit(benchmark::kMillisecond);
        }
    }
    bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf(
        "\nour decode time / library time on the same data (goals: raw, zrle and tight <= 1.3,"
        " tight-jpeg <= 1.10):\n");
    for (const Input& in : inputs()) {
        if (!in.hasLibraryWork) continue;
        const auto ours = reporter.times.find("decode/" + in.name);
        const auto lib = reporter.times.find("library/" + in.name);
        if (ours == reporter.times.end() || lib == reporter.times.end() || lib->second <= 0)
            continue;
        std::printf("  %-10s %6.2f  (%.2f ms vs %.2f ms)\n", in.name.c_str(),
                    ours->second / lib->second, ours->second * 1e3, lib->second * 1e3);
    }
    benchmark::Shutdown();
    return 0;
}
