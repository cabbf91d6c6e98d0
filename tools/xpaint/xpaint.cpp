// lumora-test-xpaint: a small X client for the tests and benchmarks against x11vnc on Xvfb.
//   paint [--seed N]                      shows the test picture on the root window (kept after
//                                         exit as the root window's background)
//   scroll --seconds S [--step N] [--fps F]  scrolls the window area up, new text rows below
//   dump --out FILE.ppm                   writes the root window's pixels as a binary PPM
//   clock [--seconds S]                   an analogue clock over the test picture, redrawn
//                                         every second, for S seconds or until killed (S 0)
//   keys --seconds S                      a window over the screen that holds the keyboard
//                                         focus for S seconds; prints "ready", then one line
//                                         "press KEYSYM STATE" (hex) for each key press
// The display comes from DISPLAY (and XAUTHORITY).
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "TestPicture.h"

namespace {

struct DisplayCloser {
    void operator()(Display* d) const { XCloseDisplay(d); }
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;
// XDestroyImage frees the pixel buffer along with the image, which is why makeImage allocates that
// buffer with malloc.
struct ImageDestroyer {
    void operator()(XImage* i) const { XDestroyImage(i); }
};
using ImagePtr = std::unique_ptr<XImage, ImageDestroyer>;

int usage() {
    std::fprintf(stderr,
                 "usage: lumora-test-xpaint paint [--seed N]\n"
                 "       lumora-test-xpaint scroll --seconds S [--step N] [--fps F]\n"
                 "       lumora-test-xpaint dump --out FILE.ppm\n"
                 "       lumora-test-xpaint clock [--seconds S]\n"
                 "       lumora-test-xpaint keys --seconds S\n");
    // Exit code 2 marks a wrong command line; failures while running give 1.
    return 2;
}

// Bit position of the lowest set bit and the component's width, for a visual's colour mask.
struct Channel {
    int shift = 0;
    int bits = 0;
    // For the mask 0xF800 the first loop shifts 11 times and the second counts 5 ones, giving
    // shift 11 and bits 5. The test for zero keeps an empty mask from looping forever.
    explicit Channel(unsigned long mask) {
        while (mask != 0 && !(mask & 1)) {
            mask >>= 1;
            ++shift;
        }
        while (mask & 1) {
            mask >>= 1;
            ++bits;
        }
    }
    // Takes 0 to 255 and keeps the upper bits if the channel is narrower. With shift 11 and 5
    // bits, 255 becomes 31 and then 0xF800; with 10 bits it is widened to 1020 before the shift.
    unsigned long encode(uint32_t v8) const {
        return (bits >= 8 ? v8 << (bits - 8) : v8 >> (8 - bits)) << shift;
    }
    // Narrow channels are scaled so that their maximum reaches 255: of 5 bits, 31 gives 255 and 16
    // gives 131. Encoding and decoding again can therefore change a value slightly.
    uint32_t decode(unsigned long pixel) const {
        const uint32_t v = static_cast<uint32_t>(pixel >> shift) & ((1u << bits) - 1);
        return bits >= 8 ? v >> (bits - 8) : v * 255 / ((1u << bits) - 1);
    }
};

// The connection and the properties of its default screen. The IDs and the visual are usable only
// while dpy is open, and it closes when the Screen goes out of scope.
struct Screen {
    DisplayPtr dpy;
    int screen = 0;
    Window root = 0;
    Visual* visual = nullptr;
    int depth = 0;
    int width = 0;
    int height = 0;
};

// Ends the process on failure, so callers can use the result without checking it.
Screen openScreen() {
    Screen s;
    s.dpy.reset(XOpenDisplay(nullptr));
    if (!s.dpy) {
        const char* name = std::getenv("DISPLAY");
        std::fprintf(stderr, "lumora-test-xpaint: cannot open display %s\n",
                     name ? name : "(unset)");
        std::exit(1);
    }
    s.screen = DefaultScreen(s.dpy.get());
    s.root = RootWindow(s.dpy.get(), s.screen);
    s.visual = DefaultVisual(s.dpy.get(), s.screen);
    s.depth = DefaultDepth(s.dpy.get(), s.screen);
    s.width = DisplayWidth(s.dpy.get(), s.screen);
    s.height = DisplayHeight(s.dpy.get(), s.screen);
    // Channel reads colours straight out of the pixel value by the visual's masks, which a palette
    // visual would not allow.
    if (s.visual->c_class != TrueColor) {
        std::fprintf(stderr, "lumora-test-xpaint: the default visual is not TrueColor\n");
        std::exit(1);
    }
    return s;
}

ImagePtr makeImage(const Screen& s, const uint32_t* rgb, int w, int h) {
    // Created without a buffer first, because Xlib works out bytes_per_line from the depth and the
    // 32-bit padding: 3 pixels of 16 bits take 6 bytes, padded to 8.
    ImagePtr img(XCreateImage(s.dpy.get(), s.visual, s.depth, ZPixmap, 0, nullptr, w, h, 32, 0));
    img->data = static_cast<char*>(std::malloc(static_cast<size_t>(img->bytes_per_line) * h));
    const Channel r(s.visual->red_mask), g(s.visual->green_mask), b(s.visual->blue_mask);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const uint32_t c = rgb[y * w + x];
            // XPutPixel takes care of the server's byte order and pixel size, so the buffer is not
            // written directly.
            XPutPixel(img.get(), x, y,
                      r.encode(c >> 16 & 0xFF) | g.encode(c >> 8 & 0xFF) | b.encode(c & 0xFF));
        }
    }
    return img;
}

int paint(uint32_t seed) {
    Screen s = openScreen();
    const std::vector<uint32_t> picture = xpaint::makeTestPicture(s.width, s.height, seed);
    ImagePtr img = makeImage(s, picture.data(), s.width, s.height);
    // A background pixmap kept after this client exits: the picture survives exposures and
    // x11vnc reads it from the screen like any other content.
    Pixmap pm = XCreatePixmap(s.dpy.get(), s.root, s.width, s.height, s.depth);
    GC gc = XCreateGC(s.dpy.get(), pm, 0, nullptr);
    XPutImage(s.dpy.get(), pm, gc, img.get(), 0, 0, 0, 0, s.width, s.height);
    XSetWindowBackgroundPixmap(s.dpy.get(), s.root, pm);
    // Setting the background changes nothing on the screen by itself; clearing the window paints
    // it.
    XClearWindow(s.dpy.get(), s.root);
    XFreeGC(s.dpy.get(), gc);
    // The server normally frees a client's resources when its connection closes. This mode keeps
    // the pixmap, and it applies to this connection alone.
    XSetCloseDownMode(s.dpy.get(), RetainPermanent);
    XSync(s.dpy.get(), False);
    return 0;
}

int scroll(double seconds, int step, int fps) {
    Screen s = openScreen();
    GC gc = XCreateGC(s.dpy.get(), s.root, 0, nullptr);
    // Drawing on the root window is normally clipped by the windows on top of it; this mode copies
    // and draws across them.
    XSetSubwindowMode(s.dpy.get(), gc, IncludeInferiors);
    // Otherwise each XCopyArea would bring back an event, and this loop reads none, so they would
    // pile up in the queue.
    XSetGraphicsExposures(s.dpy.get(), gc, False);
    // The scrolled area: the left window of the test picture, like a text view scrolling.
    const int x0 = s.width / 16, y0 = s.height / 12 + std::max(6, s.height / 30);
    const int w = s.width / 2, h = s.height - std::max(8, s.height / 20) - s.height / 12 - y0;
    std::vector<uint32_t> rows(static_cast<size_t>(w) * step);
    const auto frame = std::chrono::microseconds(1'000'000 / std::max(1, fps));
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    int rowNumber = 0;
    // next moves on by exactly one frame however long the drawing took. After a slow frame the
    // sleep returns at once, so the loop catches up and the rate holds on average.
    for (auto next = std::chrono::steady_clock::now(); next < end; next += frame) {
        // With step 4 and h 540, rows 4 to 539 move to 0 to 535, and the new text then fills rows
        // 536 to 539.
        XCopyArea(s.dpy.get(), s.root, s.root, gc, x0, y0 + step, w, h - step, x0, y0);
        for (int i = 0; i < step; ++i) xpaint::makeScrollRow(&rows[i * w], w, rowNumber++);
        ImagePtr img = makeImage(s, rows.data(), w, step);
        XPutImage(s.dpy.get(), s.root, gc, img.get(), 0, 0, x0, y0 + h - step, w, step);
        // Waits until the server has handled the frame, so that requests do not queue up faster
        // than it draws.
        XSync(s.dpy.get(), False);
        std::this_thread::sleep_until(next + frame);
    }
    XFreeGC(s.dpy.get(), gc);
    return 0;
}

// Something that moves for the local demo: the hands of a clock showing the local time.
int clock(double seconds) {
    Screen s = openScreen();
    // Opens and closes a connection of its own, so the permanent retention set there does not
    // extend to the pixmap created below.
    paint(1);
    // On a 1280 x 720 screen the clock is 240 pixels wide and stands 30 pixels from the top and
    // right edges.
    const int size = std::max(40, std::min(s.width, s.height) / 3);
    const int x0 = s.width - size - size / 8, y0 = size / 8;
    // Each frame is drawn here and copied to the root window in one go, so no half-drawn clock is
    // seen.
    Pixmap pm = XCreatePixmap(s.dpy.get(), s.root, size, size, s.depth);
    GC gc = XCreateGC(s.dpy.get(), pm, 0, nullptr);
    const Channel r(s.visual->red_mask), g(s.visual->green_mask), b(s.visual->blue_mask);
    auto colour = [&](uint32_t c) {
        return r.encode(c >> 16 & 0xFF) | g.encode(c >> 8 & 0xFF) | b.encode(c & 0xFF);
    };
    const double centre = size / 2.0;
    // turns is the share of a full circle, clockwise from twelve; length is a share of the radius.
    // The cosine is subtracted because y grows downwards: 0.25 turns gives sine 1 and cosine 0,
    // which points right, to three o'clock.
    auto hand = [&](double turns, double length, int width, uint32_t c) {
        const double angle = turns * 2 * M_PI;
        XSetForeground(s.dpy.get(), gc, colour(c));
        XSetLineAttributes(s.dpy.get(), gc, width, LineSolid, CapRound, JoinRound);
        XDrawLine(s.dpy.get(), pm, gc, int(centre), int(centre),
                  int(centre + std::sin(angle) * length * centre),
                  int(centre - std::cos(angle) * length * centre));
    };
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    // With seconds at 0 or below the loop has no end, and the clean-up after it is not reached.
    while (seconds <= 0 || std::chrono::steady_clock::now() < end) {
        const std::time_t now = std::time(nullptr);
        std::tm t{};
        localtime_r(&now, &t);
        XSetForeground(s.dpy.get(), gc, colour(0x203040));
        XFillRectangle(s.dpy.get(), pm, gc, 0, 0, size, size);
        XSetForeground(s.dpy.get(), gc, colour(0xF4F4F0));
        // X measures arcs in 64ths of a degree, so 360 * 64 is the full circle.
        XFillArc(s.dpy.get(), pm, gc, 2, 2, size - 4, size - 4, 0, 360 * 64);
        // The hour marks are twelve hands from the centre, 30 degrees apart. The smaller disc
        // drawn next covers their inner part and leaves the piece from 0.75 to 0.9 of the radius,
        // so the real hands have to come after it.
        for (int i = 0; i < 12; ++i) hand(i / 12.0, 0.9, std::max(2, size / 60), 0x203040);
        XSetForeground(s.dpy.get(), gc, colour(0xF4F4F0));
        XFillArc(s.dpy.get(), pm, gc, size / 8, size / 8, size * 3 / 4, size * 3 / 4, 0, 360 * 64);
        // The minutes move the hour hand on between the marks: 15:30 gives (3 + 0.5) / 12, about
        // 0.29 turns or 105 degrees.
        hand((t.tm_hour % 12 + t.tm_min / 60.0) / 12.0, 0.5, std::max(3, size / 25), 0x203040);
        hand((t.tm_min + t.tm_sec / 60.0) / 60.0, 0.75, std::max(2, size / 40), 0x203040);
        hand(t.tm_sec / 60.0, 0.85, std::max(1, size / 80), 0xD03020);
        XCopyArea(s.dpy.get(), pm, s.root, gc, 0, 0, size, size, x0, y0);
        XSync(s.dpy.get(), False);
        // Wakes just after the next full second.
        const auto wall = std::chrono::system_clock::now().time_since_epoch();
        // The remainder is taken before the subtraction: at 250 ms into a second it sleeps 760 ms
        // and wakes 10 ms into the next one. The margin keeps std::time from still returning the
        // old second.
        std::this_thread::sleep_for(std::chrono::milliseconds(1010) -
                                    std::chrono::duration_cast<std::chrono::milliseconds>(wall) %
                                        1000);
    }
    XFreeGC(s.dpy.get(), gc);
    XFreePixmap(s.dpy.get(), pm);
    return 0;
}

int dump(const std::string& out) {
    Screen s = openScreen();
    ImagePtr img(XGetImage(s.dpy.get(), s.root, 0, 0, s.width, s.height, AllPlanes, ZPixmap));
    if (!img) {
        std::fprintf(stderr, "lumora-test-xpaint: XGetImage failed\n");
        return 1;
    }
    const Channel r(s.visual->red_mask), g(s.visual->green_mask), b(s.visual->blue_mask);
    // Three bytes per pixel in the order red, green, blue, as the binary PPM expects them.
    std::vector<unsigned char> data(static_cast<size_t>(s.width) * s.height * 3);
    size_t i = 0;
    for (int y = 0; y < s.height; ++y) {
        for (int x = 0; x < s.width; ++x) {
            const unsigned long p = XGetPixel(img.get(), x, y);
            data[i++] = static_cast<unsigned char>(r.decode(p));
            data[i++] = static_cast<unsigned char>(g.decode(p));
            data[i++] = static_cast<unsigned char>(b.decode(p));
        }
    }
    // Opened only once the pixels are there, so a failed capture does not empty an existing file.
    FILE* f = std::fopen(out.c_str(), "wb");
    if (!f) {
        std::fprintf(stderr, "lumora-test-xpaint: cannot write %s\n", out.c_str());
        return 1;
    }
    std::fprintf(f, "P6\n%d %d\n255\n", s.width, s.height);
    const bool ok = std::fwrite(data.data(), 1, data.size(), f) == data.size();
    // The file is closed even after a short write. Buffered bytes may fail only at the close, so
    // both results decide the exit code.
    return std::fclose(f) == 0 && ok ? 0 : 1;
}

// The keysym is what the display's keymap gives the key at the event's modifier state, so a
// test sees what an application on that desktop would type.
int keys(double seconds) {
    Screen s = openScreen();
    Display* d = s.dpy.get();
    const Window w = XCreateSimpleWindow(d, s.root, 0, 0, static_cast<unsigned>(s.width),
                                         static_cast<unsigned>(s.height), 0, 0, 0);
    // Selected before the window is mapped; otherwise the MapNotify awaited below could be missed.
    XSelectInput(d, w, KeyPressMask | StructureNotifyMask);
    XMapWindow(d, w);
    // The server refuses the focus to a window that is not yet viewable, so the mapping is awaited
    // first.
    for (XEvent e;;) {
        XNextEvent(d, &e);
        if (e.type == MapNotify) break;
    }
    XSetInputFocus(d, w, RevertToParent, CurrentTime);
    XSync(d, False);
    // Printed only after the sync, when the server has handled the focus request, so a test can
    // send keys as soon as it reads the line. The flush matters because output to a pipe is
    // buffered.
    std::printf("ready\n");
    std::fflush(stdout);
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
        // XNextEvent would block past the end time if no key came, so the queue is polled every 5
        // ms instead.
        if (XPending(d) == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            continue;
        }
        XEvent e;
        XNextEvent(d, &e);
        if (e.type != KeyPress) continue;
        char text[16];
        KeySym keysym = 0;
        // Only the keysym is used; the text buffer is there for the call. Shift and A on a US
        // layout print "press 41 1": keysym 0x41 and the Shift bit of the state.
        XLookupString(&e.xkey, text, sizeof text, &keysym, nullptr);
        std::printf("press %lx %x\n", static_cast<unsigned long>(keysym), e.xkey.state);
        std::fflush(stdout);
    }
    XDestroyWindow(d, w);
    return 0;
}

}  // namespace

// Reads the options as pairs of name and value, then picks the command. Options are the same for
// every command, and one that a command does not use is accepted and ignored.
int main(int argc, char** argv) {
    if (argc < 2) return usage();
    const std::string cmd = argv[1];
    uint32_t seed = 1;
    double seconds = 0;
    int step = 4, fps = 30;
    std::string out;
    for (int i = 2; i < argc; ++i) {
        const std::string a = argv[i];
        // An option without a value after it is refused here, so the read of the next argument
        // stays within argv.
        if (i + 1 >= argc) return usage();
        const char* v = argv[++i];
        // Text that is not a number reads as 0: step and fps are then raised to 1, while seconds
        // stays 0, which clock takes as endless and scroll and keys answer with the usage.
        if (a == "--seed") seed = static_cast<uint32_t>(std::strtoul(v, nullptr, 10));
        else if (a == "--seconds") seconds = std::strtod(v, nullptr);
        else if (a == "--step") step = std::max(1, std::atoi(v));
        else if (a == "--fps") fps = std::max(1, std::atoi(v));
        else if (a == "--out") out = v;
        else return usage();
    }
    if (cmd == "paint") return paint(seed);
    if (cmd == "scroll" && seconds > 0) return scroll(seconds, step, fps);
    if (cmd == "dump" && !out.empty()) return dump(out);
    if (cmd == "clock") return clock(seconds);
    if (cmd == "keys" && seconds > 0) return keys(seconds);
    return usage();
}
