/*
 * Draws a synthetic desktop, and single rows of scrolling text, straight into 0x00RRGGBB arrays.
 * Filled rectangles go down first, then text, then the noisy photo region, each overwriting what
 * lies below. One stroke rule shapes the letters in both the full picture and the scroll rows.
 * Random choices come from generators seeded locally in each call, so no state survives between
 * calls and the order of draws within a call decides the pixels.
 */
#include "TestPicture.h"

#include <algorithm>
#include <cmath>

namespace xpaint {

namespace {

// Small deterministic generator: the picture must not depend on the C library's rand().
struct Lcg {
    uint32_t state;
    uint32_t next() {
        // Unsigned overflow wraps, giving arithmetic modulo 2^32. The low bits of such a generator
        // repeat quickly, so next() drops eight of them.
        state = state * 1664525u + 1013904223u;
        return state >> 8;
    }
};

uint32_t rgb(int r, int g, int b) {
    auto clamp = [](int v) { return static_cast<uint32_t>(std::clamp(v, 0, 255)); };
    return clamp(r) << 16 | clamp(g) << 8 | clamp(b);
}

// A 5x7 "glyph" from the bits of a hash: vertical and horizontal strokes like letters.
bool glyphBit(uint32_t glyph, int gx, int gy) {
    // Six low bits of the hash each switch one stroke: 5 sets bits 0 and 2, giving a left stem and
    // a top bar.
    const bool stem = (gx == 0 && (glyph & 1)) || (gx == 4 && (glyph & 2));
    const bool bar =
        (gy == 0 && (glyph & 4)) || (gy == 3 && (glyph & 8)) || (gy == 6 && (glyph & 16));
    const bool dot = gx == 2 && gy == 5 && (glyph & 32);
    return stem || bar || dot;
}

// Text lines: glyph cells 6 x 10 pixels, words separated by gaps.
void drawText(std::vector<uint32_t>& px, int width, int x0, int y0, int x1, int y1, uint32_t ink,
              uint32_t seed) {
    Lcg lcg{seed};
    for (int line = y0; line + 10 <= y1; line += 12) {
        int x = x0 + 2;
        // Ragged right edge: up to a third of the width is cut off. For x0 = 75 and x1 = 675,
        // lines end between 474 and 673.
        const int lineEnd = x1 - 2 - static_cast<int>(lcg.next() % std::max(1, (x1 - x0) / 3));
        while (x + 6 <= lineEnd) {
            const int wordLength = 2 + static_cast<int>(lcg.next() % 7);
            for (int c = 0; c < wordLength && x + 6 <= lineEnd; ++c, x += 6) {
                const uint32_t glyph = lcg.next();
                for (int gy = 0; gy < 7; ++gy) {
                    for (int gx = 0; gx < 5; ++gx) {
                        if (glyphBit(glyph, gx, gy)) px[(line + 1 + gy) * width + x + gx] = ink;
                    }
                }
            }
            x += 6;
        }
    }
}

// The right and bottom edges are exclusive. Nothing is clipped, so callers must pass coordinates
// inside the picture.
void fill(std::vector<uint32_t>& px, int width, int x0, int y0, int x1, int y1, uint32_t c) {
    for (int y = y0; y < y1; ++y) std::fill(&px[y * width + x0], &px[y * width + x1], c);
}

}  // namespace

std::vector<uint32_t> makeTestPicture(int width, int height, uint32_t seed) {
    std::vector<uint32_t> px(static_cast<size_t>(width) * height, rgb(0x3A, 0x6E, 0xA5));
    // Desktop-like layout: a task bar, a window with a title bar and a text area, a "photo".
    const int bar = std::max(8, height / 20);
    fill(px, width, 0, height - bar, width, height, rgb(0x20, 0x20, 0x28));
    for (int i = 0; i < 6; ++i) {
        const int bx = 4 + i * (bar + 4);
        if (bx + bar > width) break;
        fill(px, width, bx, height - bar + 2, bx + bar - 4, height - 2,
             rgb(60 + 30 * i, 200 - 25 * i, 90 + 20 * i));
    }

    const int wx0 = width / 16, wy0 = height / 12;
    const int wx1 = width / 2 + width / 16, wy1 = height - bar - height / 12;
    const int title = std::max(6, height / 30);
    fill(px, width, wx0, wy0, wx1, wy0 + title, rgb(0x1F, 0x4E, 0x99));
    fill(px, width, wx0, wy0 + title, wx1, wy1, rgb(0xFF, 0xFF, 0xFF));
    fill(px, width, wx1 - title, wy0 + 1, wx1 - 1, wy0 + title - 1, rgb(0xE0, 0x30, 0x30));
    drawText(px, width, wx0, wy0 + title + 2, wx1, wy1, rgb(0, 0, 0), seed);
    // A title bar under 10 pixels high gets no text, as drawText needs 10 rows for a line.
    drawText(px, width, wx0 + 4, wy0, wx1 - title, wy0 + title, rgb(0xFF, 0xFF, 0xFF), seed + 7);

    // Photographic region: two smooth gradients, soft circular shapes and fine noise.
    const int px0 = width / 2 + width / 10, py0 = height / 10;
    const int px1 = width - width / 20, py1 = height - bar - height / 10;
    Lcg noise{seed * 2654435761u};
    for (int y = py0; y < py1; ++y) {
        for (int x = px0; x < px1; ++x) {
            const double u = double(x - px0) / std::max(1, px1 - px0);
            const double v = double(y - py0) / std::max(1, py1 - py0);
            const double d = std::hypot(u - 0.6, v - 0.4);
            // The glow is 1 at the centre and about 0.05 at distance 0.5.
            const double glow = std::exp(-d * d * 12.0);
            // One value from -8 to 8 is shared by the three channels, so the grain changes
            // brightness rather than hue.
            const int n = static_cast<int>(noise.next() % 17) - 8;
            const int r = static_cast<int>(40 + 180 * v + 60 * glow + 15 * std::sin(u * 19.0)) + n;
            const int g = static_cast<int>(90 + 120 * u * (1 - v) + 70 * glow) + n;
            const int b = static_cast<int>(160 - 110 * v + 40 * std::cos(v * 13.0 + u * 5.0)) + n;
            px[y * width + x] = rgb(r, g, b);
        }
    }
    return px;
}

void makeScrollRow(uint32_t* row, int width, int rowNumber) {
    std::fill(row, row + width, rgb(0xF4, 0xF4, 0xEE));
    const int inLine = rowNumber % 12;
    if (inLine < 1 || inLine > 7) return;
    Lcg lcg{static_cast<uint32_t>(rowNumber / 12) * 7919u + 3};
    int x = 8;
    while (x + 6 < width - 8) {
        const int wordLength = 2 + static_cast<int>(lcg.next() % 7);
        for (int c = 0; c < wordLength && x + 6 < width - 8; ++c, x += 6) {
            const uint32_t glyph = lcg.next();
            for (int gx = 0; gx < 5; ++gx) {
                if (glyphBit(glyph, gx, inLine - 1)) row[x + gx] = rgb(0x10, 0x10, 0x10);
            }
        }
        x += 6;
    }
}

}  // namespace xpaint
