// lumora-cli against a real peer: x11vnc serving an Xvfb screen that shows the known test
// picture. Snapshots in every lossless encoding and in the 24-bit and 256-colour models must
// equal the X server's own screen contents; Tight with JPEG must stay close; a recording must
// replay to the same screen; a port without a server must fail clearly.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/ChildProcess.h"
#include "support/TestRfbServer.h"
#include "support/TestSupport.h"
#include "support/X11vncServer.h"
#include "support/XvfbDisplay.h"

namespace {

using testing_support::RunResult;
using testing_support::TempDir;

constexpr int kWidth = 320;
constexpr int kHeight = 240;

struct Image {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> rgb;  // width x height x 3
};

// Binary PPM (P6, maxval 255), as lumora-test-xpaint and QImage write it.
Image readPpm(const std::string& path) {
    const std::string data = testing_support::readFile(path);
    Image img;
    size_t pos = 0;
    std::vector<std::string> tokens;
    while (tokens.size() < 4 && pos < data.size()) {
        if (std::isspace(static_cast<unsigned char>(data[pos]))) {
            ++pos;
        } else if (data[pos] == '#') {
            pos = data.find('\n', pos);
        } else {
            const size_t end = data.find_first_of(" \t\r\n", pos);
            tokens.push_back(data.substr(pos, end - pos));
            pos = end;
        }
    }
    if (tokens.size() < 4 || tokens[0] != "P6" || tokens[3] != "255") return img;
    img.width = std::stoi(tokens[1]);
    img.height = std::stoi(tokens[2]);
    ++pos;  // the single blank after maxval
    if (data.size() - pos < size_t(img.width) * img.height * 3) return Image{};
    img.rgb.assign(data.begin() + pos, data.begin() + pos + size_t(img.width) * img.height * 3);
    return img;
}

// 8-bit RGB or RGBA, non-interlaced PNG: enough for what QImage writes for an RGB32 image.
Image readPng(const std::string& path) {
    const std::string data = testing_support::readFile(path);
    Image img;
    if (data.size() < 8 || data.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0) return img;
    auto be32 = [&](size_t p) {
        return uint32_t(uint8_t(data[p])) << 24 | uint32_t(uint8_t(data[p + 1])) << 16 |
               uint32_t(uint8_t(data[p + 2])) << 8 | uint8_t(data[p + 3]);
    };
    std::string idat;
    int channels = 0;
    for (size_t p = 8; p + 8 <= data.size();) {
        const uint32_t len = be32(p);
        const std::string type = data.substr(p + 4, 4);
        if (type == "IHDR") {
            img.width = int(be32(p + 8));
            img.height = int(be32(p + 12));
            const int depth = uint8_t(data[p + 16]), colour = uint8_t(data[p + 17]);
            if (depth != 8 || (colour != 2 && colour != 6) || data[p + 20] != 0) return Image{};
            channels = colour == 2 ? 3 : 4;
        } else if (type == "IDAT") {
            idat += data.substr(p + 8, len);
        }
        p += 12 + len;
    }
    const size_t stride = size_t(img.width) * channels;
    std::vector<uint8_t> raw((stride + 1) * img.height);
    uLongf rawLen = raw.size();
    if (channels == 0 ||
        uncompress(raw.data(), &rawLen, reinterpret_cast<const Bytef*>(idat.data()), idat.size()) !=
            Z_OK ||
        rawLen != raw.size()) {
        return Image{};
    }
    std::vector<uint8_t> prev(stride, 0), cur(stride);
    img.rgb.resize(size_t(img.width) * img.height * 3);
    for (int y = 0; y < img.height; ++y) {
        const uint8_t filter = raw[y * (stride + 1)];
        const uint8_t* in = &raw[y * (stride + 1) + 1];
        for (size_t i = 0; i < stride; ++i) {
            const int a = i >= size_t(channels) ? cur[i - channels] : 0;
            const int b = prev[i];
            const int c = i >= size_t(channels) ? prev[i - channels] : 0;
            int pred = 0;
            if (filter == 1) pred = a;
            if (filter == 2) pred = b;
            if (filter == 3) pred = (a + b) / 2;
            if (filter == 4) {
                const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b),
                          pc = std::abs(p - c);
                pred = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
            }
            cur[i] = uint8_t(in[i] + pred);
        }
        for (int x = 0; x < img.width; ++x) {
            std::memcpy(&img.rgb[(size_t(y) * img.width + x) * 3], &cur[size_t(x) * channels], 3);
        }
        prev = cur;
    }
    return img;
}

// The 256-colour model (BGR233: red bits 0-2, green 3-5, blue 6-7), as the server reduces a
// 24-bit colour (each component scaled to its maximum and rounded) and as the palette shows
// the result again (levels round(v * 255 / 7) and v * 85).
uint8_t toLevel3(uint8_t v) { return uint8_t(std::lround(((v * 7 + 127) / 255) * 255.0 / 7)); }
uint8_t toLevel2(uint8_t v) { return uint8_t(((v * 3 + 127) / 255) * 85); }

Image through256Colours(const Image& in) {
    Image out = in;
    for (size_t i = 0; i < out.rgb.size(); i += 3) {
        out.rgb[i] = toLevel3(in.rgb[i]);
        out.rgb[i + 1] = toLevel3(in.rgb[i + 1]);
        out.rgb[i + 2] = toLevel2(in.rgb[i + 2]);
    }
    return out;
}

// "" when equal, else the count of differing pixels and the first of them.
std::string compareImages(const Image& got, const Image& want) {
    if (got.width != want.width || got.height != want.height) {
        return "size " + std::to_string(got.width) + "x" + std::to_string(got.height) + " != " +
               std::to_string(want.width) + "x" + std::to_string(want.height);
    }
    size_t bad = 0, first = 0;
    for (size_t i = 0; i < got.rgb.size(); i += 3) {
        if (std::memcmp(&got.rgb[i], &want.rgb[i], 3) != 0 && bad++ == 0) first = i / 3;
    }
    if (bad == 0) return "";
    return std::to_string(bad) + " pixels differ, first at (" + std::to_string(first % got.width) +
           "," + std::to_string(first / got.width) + ")";
}

double meanAbsoluteError(const Image& a, const Image& b) {
    if (a.rgb.size() != b.rgb.size() || a.rgb.empty()) return 1e9;
    double sum = 0;
    for (size_t i = 0; i < a.rgb.size(); ++i) sum += std::abs(int(a.rgb[i]) - int(b.rgb[i]));
    return sum / a.rgb.size();
}

// The line of text that starts with prefix, without its line break; "" when there is none.
std::string lineStarting(const std::string& text, const std::string& prefix) {
    for (size_t pos = 0; pos < text.size();) {
        const size_t end = std::min(text.find('\n', pos), text.size());
        if (text.compare(pos, prefix.size(), prefix) == 0) return text.substr(pos, end - pos);
        pos = end + 1;
    }
    return "";
}

// One Xvfb screen showing the picture, served by x11vnc, shared by the tests of this process.
class CliSnapshotTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir = std::make_unique<TempDir>();
        display = std::make_unique<testing_support::XvfbDisplay>(kWidth, kHeight);
        server = std::make_unique<testing_support::X11vncServer>(*display);
        // x11vnc takes content painted before it started as its (black) starting point, so
        // the picture is painted once it runs.
        const RunResult painted = runX(LUMORA_XPAINT_PATH, {"paint"});
        ASSERT_EQ(painted.status, 0) << painted.err;
        const RunResult dumped = runX(LUMORA_XPAINT_PATH, {"dump", "--out", path("screen.ppm")});
        ASSERT_EQ(dumped.status, 0) << dumped.err;
        screen = readPpm(path("screen.ppm"));
        ASSERT_EQ(screen.width, kWidth);
        // x11vnc copies the screen by polling: wait until it serves the painted picture.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        std::string last;
        do {
            const RunResult r = snapshot({"--encoding", "raw"}, path("settle.ppm"));
            last = r.status == 0 ? compareImages(readPpm(path("settle.ppm")), screen) : r.err;
            if (last.empty()) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        } while (std::chrono::steady_clock::now() < deadline);
        FAIL() << "x11vnc never served the painted screen: " << last << "\n" << server->log();
    }
    static void TearDownTestSuite() {
        server.reset();
        display.reset();
        dir.reset();
    }

    static std::string path(const std::string& name) { return (dir->path() / name).string(); }
    static RunResult runX(const std::string& program, const std::vector<std::string>& args) {
        return testing_support::runProgram(program, args, display->clientEnv(), 60000);
    }
    static RunResult snapshot(std::vector<std::string> options, const std::string& out) {
        std::vector<std::string> args = {"snapshot", "127.0.0.1:" + std::to_string(server->port()),
                                         "--out", out, "--timeout", "20"};
        args.insert(args.end(), options.begin(), options.end());
        return testing_support::runProgram(LUMORA_CLI_PATH, args, {}, 60000);
    }

    static inline std::unique_ptr<TempDir> dir;
    static inline std::unique_ptr<testing_support::XvfbDisplay> display;
    static inline std::unique_ptr<testing_support::X11vncServer> server;
    static inline Image screen;
};

TEST_F(CliSnapshotTest, LosslessEncodingsMatchTheScreen) {
    const char* encodings[] = {"raw",     "copyrect", "rre",  "corre",
                               "hextile", "zlib",     "zrle", "tight"};
    const Image screen256 = through256Colours(screen);
    for (const char* color : {"full", "256"}) {
        for (const char* encoding : encodings) {
            SCOPED_TRACE(std::string(encoding) + " / " + color);
            // Tight must stay lossless here: no JPEG quality level is offered.
            const RunResult r = snapshot(
                {"--encoding", encoding, "--color", color, "--jpeg-quality", "off"}, path("s.ppm"));
            ASSERT_EQ(r.status, 0) << r.err;
            const Image got = readPpm(path("s.ppm"));
            EXPECT_EQ(compareImages(got, std::string(color) == "full" ? screen : screen256), "");
        }
    }
}

// x11vnc, like every server tried, ignores the grey-scale flag and sends colour pixels: the
// grey models still show grey (several levels) and Black & White only black and white.
TEST_F(CliSnapshotTest, GreyModelsShowNoColour) {
    for (const char* color : {"gray", "bw"}) {
        SCOPED_TRACE(color);
        const RunResult r = snapshot({"--encoding", "zrle", "--color", color}, path("g.ppm"));
        ASSERT_EQ(r.status, 0) << r.err;
        const Image got = readPpm(path("g.ppm"));
        ASSERT_EQ(got.width, kWidth);
        size_t coloured = 0;
        bool levels[256] = {};
        for (size_t i = 0; i < got.rgb.size(); i += 3) {
            if (got.rgb[i] != got.rgb[i + 1] || got.rgb[i] != got.rgb[i + 2]) ++coloured;
            levels[got.rgb[i]] = true;
        }
        EXPECT_EQ(coloured, 0u);
        const int levelCount =
            static_cast<int>(std::count(std::begin(levels), std::end(levels), true));
        if (std::string(color) == "bw") {
            EXPECT_EQ(levelCount, 2);
            EXPECT_TRUE(levels[0] && levels[255]);
        } else {
            EXPECT_GT(levelCount, 2);
        }
    }
}

TEST_F(CliSnapshotTest, PngOutputHoldsTheScreen) {
    const RunResult r = snapshot({"--encoding", "zrle"}, path("s.png"));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(compareImages(readPng(path("s.png")), screen), "");
}

// --stats: the session's figures, then the peak memory. The snapshot is one update that
// answered one request, mostly ZRLE bytes (the cursor shape may come along).
TEST_F(CliSnapshotTest, SnapshotStatsPrintsTheFigures) {
    const RunResult r = snapshot({"--encoding", "zrle", "--stats"}, path("s.ppm"));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(lineStarting(r.err, "Updates received:"), "Updates received: 1.0/s (1 in all)")
        << r.err;
    EXPECT_EQ(lineStarting(r.err, "Encodings, in all: ZRLE ").empty(), false) << r.err;
    EXPECT_EQ(lineStarting(r.err, "Frames painted:"), "Frames painted: 0.0/s (0 in all)");
    for (const char* figure : {"Bytes in:", "Bytes out:", "Decode time:", "Round trip:"}) {
        const std::string line = lineStarting(r.err, figure);
        EXPECT_FALSE(line.empty()) << figure << "\n" << r.err;
        EXPECT_EQ(line.find(" - "), std::string::npos) << "measured: " << line;
        EXPECT_EQ(line.find(" 0 B"), std::string::npos) << "bytes moved: " << line;
    }
    EXPECT_FALSE(lineStarting(r.err, "peak memory: ").empty()) << r.err;
}

// JPEG is lossy: at quality level 5 on this picture (flat areas, text, a noisy photo) the mean
// absolute error per colour component measures about 2.3; more than 6 means wrong colours or
// misplaced blocks, not compression.
TEST_F(CliSnapshotTest, TightJpegStaysCloseToTheScreen) {
    for (const char* quality : {"5", "9"}) {
        SCOPED_TRACE(quality);
        const RunResult r = snapshot(
            {"--encoding", "tight", "--color", "full", "--jpeg-quality", quality}, path("j.ppm"));
        ASSERT_EQ(r.status, 0) << r.err;
        const double error = meanAbsoluteError(readPpm(path("j.ppm")), screen);
        EXPECT_LT(error, 6.0);
    }
}

TEST_F(CliSnapshotTest, RecordingReplaysToTheScreen) {
    for (const char* color : {"full", "256"}) {
        SCOPED_TRACE(color);
        const std::string rec = path(std::string("rec-") + color);
        const RunResult recorded = testing_support::runProgram(
            LUMORA_CLI_PATH,
            {"record", "127.0.0.1:" + std::to_string(server->port()), "--encoding", "zrle",
             "--color", color, "--out", rec, "--seconds", "0.5"},
            {}, 60000);
        ASSERT_EQ(recorded.status, 0) << recorded.err;
        const RunResult replayed =
            testing_support::runProgram(LUMORA_CLI_PATH, {"replay", rec, "--out", path("r.ppm")});
        ASSERT_EQ(replayed.status, 0) << replayed.err;
        EXPECT_NE(replayed.out.find("encoding 16:"), std::string::npos) << replayed.out;
        // The figures: every recorded update was received, ZRLE carried the pixels, and a
        // replay sends no requests.
        const std::string updates = replayed.out.substr(0, replayed.out.find(' '));
        EXPECT_NE(lineStarting(replayed.out, "Updates received:").find("(" + updates + " in all)"),
                  std::string::npos)
            << replayed.out;
        EXPECT_FALSE(lineStarting(replayed.out, "Encodings, in all: ZRLE ").empty());
        EXPECT_EQ(lineStarting(replayed.out, "Round trip:"), "Round trip: -");
        EXPECT_EQ(lineStarting(replayed.out, "Bytes out:"), "Bytes out: 0 B/s (0 B in all)");
        const Image want = std::string(color) == "full" ? screen : through256Colours(screen);
        EXPECT_EQ(compareImages(readPpm(path("r.ppm")), want), "");
    }
}

TEST(CliBadInputTest, FailsClearly) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string message;
    };
    TempDir dir;
    const std::string out = (dir.path() / "s.png").string();
    const std::string port = std::to_string(testing_support::freeLoopbackPort());
    // A server's refusal reason is its own text: its control characters must not reach the
    // terminal.
    testing_support::RfbServerScript refusing;
    refusing.securityTypes = {};
    refusing.failureReason = "no\x1b[2J\x1b]0;owned\x07";
    testing_support::TestRfbServer refuser(refusing);
    const std::string refuserPort = std::to_string(refuser.port());
    const Case cases[] = {
        {{"snapshot", "127.0.0.1:" + port, "--out", out, "--timeout", "5"}, 1,
         "lumora-cli: VNC connection failed! Connection refused"},
        {{"snapshot", "127.0.0.1:" + port}, 2, "lumora-cli: --out is required"},
        {{"snapshot", "127.0.0.1:" + port, "--out", out, "--encoding", "jpeg"}, 2,
         "lumora-cli: invalid --encoding 'jpeg'"},
        {{"replay", out}, 1, "lumora-cli: Cannot read " + out},
        {{"snapshot", "127.0.0.1:" + refuserPort, "--out", out, "--timeout", "5"}, 1,
         "lumora-cli: VNC connection failed! no^[[2J^[]0;owned^G"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args.back());
        const RunResult r = testing_support::runProgram(LUMORA_CLI_PATH, c.args, {}, 30000);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err.substr(0, r.err.find('\n')), c.message);
    }
}

}  // namespace
