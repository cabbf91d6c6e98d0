// The remote-screen window's first size for a desktop: one framebuffer pixel per device pixel
// where the work area has room, else shrunk with the aspect ratio kept. Plain arithmetic on
// the numbers the window passes in; no state.
#pragma once

#include <cstdint>

namespace viewer {

// What the window knows when the desktop's size arrives. Lengths other than the framebuffer's
// are in the window system's units (device pixels divided by scale).
struct SizingInput {
    int32_t framebufferWidth = 0;
    int32_t framebufferHeight = 0;
    double scale = 1.0;         // device pixels per unit (the screen's scale factor)
    int32_t workAreaWidth = 0;  // the screen without panels and docks
    int32_t workAreaHeight = 0;
    int32_t marginHeight = 0;  // client height the picture does not get (key panel)
    int32_t borderWidth = 0;   // window frame: outer minus client size
    int32_t borderHeight = 0;
    bool fitToWindow = false;  // scale mode 2
};

struct ClientSize {
    int32_t width = 0;
    int32_t height = 0;  // the picture's height plus marginHeight
};

// The client size, by these rules: dx, dy = framebuffer size / scale (rounded); in fit mode or
// when dy does not fit the work area's height less the frame, dy becomes that height less the
// margin and dx follows the aspect ratio; when dx then exceeds the work area's width less 10,
// dx becomes that width and dy follows (never above the framebuffer's height).
ClientSize initialClientSize(const SizingInput& in);

}  // namespace viewer
