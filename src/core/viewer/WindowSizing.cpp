/*
 * Works out the window's opening size, limiting height first and width last, so the width step can
 * recompute the height.
 */
#include "core/viewer/WindowSizing.h"

#include <algorithm>
#include <cmath>

namespace viewer {

namespace {

int32_t roundToInt(double v) { return static_cast<int32_t>(std::lround(v)); }

}  // namespace

ClientSize initialClientSize(const SizingInput& in) {
    const double scale = in.scale > 0 ? in.scale : 1.0;
    // At least 1, so neither aspect ratio below divides by zero.
    const double fbw = std::max(1, in.framebufferWidth);
    const double fbh = std::max(1, in.framebufferHeight);
    int32_t dx = roundToInt(fbw / scale);
    int32_t dy = roundToInt(fbh / scale);
    if (in.fitToWindow || dy > in.workAreaHeight - in.borderHeight) {
        dy = std::min(dy, in.workAreaHeight - in.borderHeight) - in.marginHeight;
        // For 1920 x 1080 at scale 1 with dy cut to 870, dx becomes 1547.
        dx = std::min(dx, roundToInt(fbw / fbh * dy));
    }
    if (dx > in.workAreaWidth - 10) {
        dx = in.workAreaWidth - 10;
        dy = std::min(roundToInt(fbh / fbw * dx), in.framebufferHeight);
    }
    // A tiny work area can leave dx or dy negative.
    return {std::max(1, dx), std::max(1, dy) + in.marginHeight};
}

}  // namespace viewer
