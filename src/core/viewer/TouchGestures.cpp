/*
 * Runs a small state machine over the list of fingers: update() handles each change of that list,
 * and tick() supplies the passing of time, because a finger held still may bring no change. A
 * touch starts in Resting, then turns into a pan by distance, a drag by time or a two-finger
 * gesture by a second finger. Only an empty list leads back to Idle. Clicks are therefore decided
 * at the last lift, while a drag's press comes from tick() and its release from update().
 */
#include "core/viewer/TouchGestures.h"

#include <cmath>

namespace viewer {

namespace {

TouchAction pointerAction(TouchAction::Kind kind, PointF pos, int32_t button) {
    TouchAction a;
    a.kind = kind;
    a.pos = pos;
    a.button = button;
    return a;
}

}  // namespace

double TouchGestures::distance(PointF a, PointF b) { return std::hypot(a.x - b.x, a.y - b.y); }

TouchActions TouchGestures::update(const std::vector<PointF>& fingers, int64_t nowMs) {
    TouchActions out;
    const auto count = static_cast<int32_t>(fingers.size());
    const int32_t before = m_count;
    m_count = count;
    if (count == 0) {
        switch (m_mode) {
            case Mode::Resting:  // a plain tap
                out.push_back(pointerAction(TouchAction::Kind::Press, m_downPos, kButtonLeft));
                out.push_back(pointerAction(TouchAction::Kind::Release, m_downPos, kButtonLeft));
                break;
            case Mode::Dragging:
                // An empty list carries no position, so the release goes where the finger was last
                // seen.
                out.push_back(pointerAction(TouchAction::Kind::Release, m_lastPos, kButtonLeft));
                break;
            case Mode::TwoFingers:
                // Once a zoom or wheel step went out, lifting the fingers must not click as well.
                if (!m_twoFingerGesture) {
                    const int32_t button = buttonForTouchCount(2);
                    out.push_back(pointerAction(TouchAction::Kind::Press, m_downPos, button));
                    out.push_back(pointerAction(TouchAction::Kind::Release, m_downPos, button));
                }
                break;
            // Panning pressed no button, so there is nothing to release, and a repeated empty list
            // sends nothing.
            case Mode::Idle:
            case Mode::Panning:
                break;
        }
        m_mode = Mode::Idle;
        return out;
    }

    if (m_mode == Mode::Idle) {
        m_mode = Mode::Resting;
        m_downPos = m_lastPos = fingers[0];
        m_downMs = nowMs;
    }
    // A dragging finger keeps its press; fingers added later are not part of the drag.
    if (count >= 2 && m_mode != Mode::Dragging) {
        // A second finger that returns gets new reference values, or the jump would count as a
        // zoom or scroll. The gesture flag survives, so lifting and replacing a finger after a
        // zoom still ends without a click.
        if (m_mode != Mode::TwoFingers || before < 2) {
            if (m_mode != Mode::TwoFingers) m_twoFingerGesture = false;
            m_mode = Mode::TwoFingers;
            m_zoomDistance = distance(fingers[0], fingers[1]);
            m_wheelY = (fingers[0].y + fingers[1].y) / 2;
        }
        const double spread = distance(fingers[0], fingers[1]);
        const double midY = (fingers[0].y + fingers[1].y) / 2;
        // The ratio is taken from the last zoom sent, so the factors multiply: 200 to 230 units
        // sends 1.15, and the next change is measured from 230. Two fingers starting on the same
        // point have distance 0 and give no ratio.
        if (m_zoomDistance > 0 && std::abs(spread / m_zoomDistance - 1.0) >= kZoomStep) {
            TouchAction zoom;
            zoom.kind = TouchAction::Kind::Zoom;
            zoom.zoom = spread / m_zoomDistance;
            out.push_back(zoom);
            m_zoomDistance = spread;
            m_wheelY = midY;
            m_twoFingerGesture = true;
        } else if (std::abs(midY - m_wheelY) >= kSwipeStep && wheelBurstDue(m_lastBurstMs, nowMs)) {
            // Fingers moving down pull the picture down: the view scrolls up.
            TouchAction wheel;
            wheel.kind = TouchAction::Kind::Wheel;
            wheel.wheelSteps = midY > m_wheelY ? kWheelBurstSteps : -kWheelBurstSteps;
            out.push_back(wheel);
            // Only a sent burst moves this reference (a zoom resets it too), so travel made while
            // wheelBurstDue() refuses still counts.
            m_wheelY = midY;
            m_lastBurstMs = nowMs;
            m_twoFingerGesture = true;
        }
        return out;
    }
    if (m_mode == Mode::TwoFingers) return out;  // one of the two lifted: wait for the other

    const PointF pos = fingers[0];
    // m_lastPos follows the finger even while it rests, so movement within the slop is not made up
    // later: x going 100, 105, 110 starts panning at 110 with a delta of 5, not 10.
    if (m_mode == Mode::Resting && distance(pos, m_downPos) > kSlop) m_mode = Mode::Panning;
    if (m_mode == Mode::Panning) {
        TouchAction pan;
        pan.kind = TouchAction::Kind::Pan;
        pan.delta = {pos.x - m_lastPos.x, pos.y - m_lastPos.y};
        out.push_back(pan);
    } else if (m_mode == Mode::Dragging && !(pos == m_lastPos)) {
        out.push_back(pointerAction(TouchAction::Kind::Move, pos, kButtonLeft));
    }
    m_lastPos = pos;
    return out;
}

TouchActions TouchGestures::tick(int64_t nowMs) {
    // Leaving Resting here makes the press go out once, however often tick() is called.
    if (m_mode != Mode::Resting || m_count != 1 || !isLongTap(m_downMs, nowMs, false)) return {};
    m_mode = Mode::Dragging;
    return {pointerAction(TouchAction::Kind::Press, m_downPos, kButtonLeft)};
}

}  // namespace viewer
