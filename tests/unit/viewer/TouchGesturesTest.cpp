// The touch rules on sequences of finger positions: taps, the two-finger right click, the long
// tap's press and drag, one-finger panning, pinch zoom and the wheel bursts of a two-finger
// swipe.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "core/viewer/TouchGestures.h"

namespace {

using viewer::PointF;
using viewer::TouchAction;
using viewer::TouchGestures;

// One step of a gesture: the fingers on the surface at a time, or a timer tick.
struct Step {
    int64_t ms;
    // All fingers still down at that time; empty means the last one was lifted. Not looked at for
    // a tick.
    std::vector<PointF> fingers;
    bool tick = false;
};

// The actions of all steps as compact text: "P1 10,20" press, "M1" move, "R1" release (the
// button mask after the letter), "W+4"/"W-4" wheel, "Z1.5" zoom, "pan 3,4".
std::string run(const std::vector<Step>& steps) {
    // A new recogniser for each run, so no finger or pending long tap carries over between cases.
    // Time comes only from the steps, which keeps the limits exact.
    TouchGestures g;
    std::ostringstream out;
    for (const Step& s : steps) {
        const viewer::TouchActions actions = s.tick ? g.tick(s.ms) : g.update(s.fingers, s.ms);
        for (const TouchAction& a : actions) {
            switch (a.kind) {
                case TouchAction::Kind::Press:
                    out << "P" << a.button << " " << a.pos.x << "," << a.pos.y << "; ";
                    break;
                case TouchAction::Kind::Move:
                    out << "M" << a.button << " " << a.pos.x << "," << a.pos.y << "; ";
                    break;
                case TouchAction::Kind::Release:
                    out << "R" << a.button << " " << a.pos.x << "," << a.pos.y << "; ";
                    break;
                case TouchAction::Kind::Wheel:
                    // A negative number prints its own sign, so only the plus has to be added.
                    out << "W" << (a.wheelSteps > 0 ? "+" : "") << a.wheelSteps << "; ";
                    break;
                case TouchAction::Kind::Zoom:
                    out << "Z" << a.zoom << "; ";
                    break;
                case TouchAction::Kind::Pan:
                    out << "pan " << a.delta.x << "," << a.delta.y << "; ";
                    break;
            }
        }
    }
    // Every action ends in "; ", the last one too, so the expected texts keep that trailing blank.
    return out.str();
}

TEST(TouchGesturesTest, GesturesGiveTheirPointerActions) {
    struct Case {
        const char* name;
        std::vector<Step> steps;
        std::string actions;
    };
    // The numbers sit close to the limits. A drift from (10,20) to (12,21) still counts as a tap
    // and clicks at the starting point. A tick at 400 ms does not press, one at 401 ms does. Pan
    // values are differences from the previous position: (10,10) to (30,10) gives 20,0. Zoom is
    // new over old distance, 150 / 100 = 1.5. In the scrolling case three moves of 30 down give
    // only two bursts, because the move at 100 ms comes 90 ms after the first.
    const Case cases[] = {
        {"tap clicks where the finger came down",
         {{0, {{10, 20}}}, {50, {{12, 21}}}, {100, {}}},
         "P1 10,20; R1 10,20; "},
        {"two fingers lifted without moving right-click at the first",
         {{0, {{10, 20}}}, {20, {{10, 20}, {60, 20}}}, {80, {{60, 20}}}, {90, {}}},
         "P4 10,20; R4 10,20; "},
        {"a resting finger presses after the long-tap time, then drags",
         {{0, {{10, 20}}}, {300, {}, true}, {401, {}, true}, {450, {{30, 40}}}, {500, {}}},
         "P1 10,20; M1 30,40; R1 30,40; "},
        {"exactly the long-tap time is not yet long",
         {{0, {{5, 5}}}, {400, {}, true}, {410, {}}},
         "P1 5,5; R1 5,5; "},
        {"a finger moving before the long tap pans and never presses",
         {{0, {{10, 10}}}, {50, {{30, 10}}}, {100, {{30, 25}}}, {500, {}, true}, {600, {}}},
         "pan 20,0; pan 0,15; "},
        {"fingers moving apart zoom by the ratio of their distances",
         {{0, {{0, 0}, {100, 0}}}, {50, {{0, 0}, {150, 0}}}, {90, {}}},
         "Z1.5; "},
        {"two fingers moving down scroll up, at most one burst per quarter second",
         {{0, {{0, 0}, {100, 0}}},
          {10, {{0, 30}, {100, 30}}},
          {100, {{0, 60}, {100, 60}}},
          {260, {{0, 60}, {100, 60}}},
          {300, {{0, 90}, {100, 90}}},
          {400, {}}},
         "W+4; W+4; "},
        {"two fingers moving up scroll down",
         {{0, {{0, 100}, {100, 100}}}, {10, {{0, 70}, {100, 70}}}, {20, {}}},
         "W-4; "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(run(c.steps), c.actions);
    }
}

TEST(TouchGesturesTest, WaitsForTheLongTapOnlyWhileOneFingerRests) {
    TouchGestures g;
    EXPECT_FALSE(g.waitingForLongTap());
    g.update({{1, 1}}, 0);
    EXPECT_TRUE(g.waitingForLongTap());
    EXPECT_EQ(g.touchCount(), 1);
    // The second finger ends the wait for good: the tick at 1000 ms is far beyond the long-tap
    // time and still presses nothing.
    g.update({{1, 1}, {50, 1}}, 10);
    EXPECT_FALSE(g.waitingForLongTap());
    EXPECT_TRUE(g.tick(1000).empty());
    EXPECT_EQ(g.touchCount(), 2);
}

}  // namespace
