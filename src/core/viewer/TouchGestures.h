// Turns the fingers on the remote-screen surface into pointer, wheel, zoom and pan actions by
// the touch rules of InputTranslation.h: a tap clicks, two fingers lifted without moving make
// a right click, one finger resting kLongTapMs presses the left button (then moves drag), one
// finger moving before that pans the view, two fingers moving apart or together zoom and two
// fingers moving vertically send wheel steps in bursts. Positions are view units; times are
// the caller's milliseconds. Not thread-safe: one per window, UI thread only.
#pragma once

#include <cstdint>
#include <vector>

#include "core/viewer/InputTranslation.h"

namespace viewer {

struct TouchAction {
    enum class Kind { Press, Move, Release, Wheel, Zoom, Pan };
    Kind kind = Kind::Press;
    PointF pos;              // Press, Move, Release
    int32_t button = 0;      // Press, Release: kButtonLeft or kButtonRight
    int32_t wheelSteps = 0;  // Wheel: positive scrolls up, negative down
    double zoom = 1.0;       // Zoom: factor for the display scale
    PointF delta;            // Pan: how far the picture follows the finger
    bool operator==(const TouchAction&) const = default;
};
using TouchActions = std::vector<TouchAction>;

class TouchGestures {
public:
    // A finger moving this far before the long tap pans instead.
    static constexpr double kSlop = 8.0;
    // Two fingers whose distance changes by this ratio zoom.
    static constexpr double kZoomStep = 0.1;
    // The two fingers' midpoint moving this far vertically sends a wheel burst.
    static constexpr double kSwipeStep = 20.0;

    // The fingers now on the surface, in the order they came down; empty once the last one
    // has lifted.
    TouchActions update(const std::vector<PointF>& fingers, int64_t nowMs);
    // Call while waitingForLongTap(): the long tap's press once a resting finger is due.
    TouchActions tick(int64_t nowMs);
    bool waitingForLongTap() const { return m_mode == Mode::Resting; }
    // Fingers touching now.
    int32_t touchCount() const { return m_count; }

private:
    enum class Mode { Idle, Resting, Dragging, Panning, TwoFingers };
    static double distance(PointF a, PointF b);

    Mode m_mode = Mode::Idle;
    int32_t m_count = 0;
    PointF m_downPos;
    PointF m_lastPos;
    int64_t m_downMs = 0;
    bool m_twoFingerGesture = false;  // the two fingers zoomed or scrolled
    double m_zoomDistance = 0;
    double m_wheelY = 0;
    int64_t m_lastBurstMs = 0;
};

}  // namespace viewer
