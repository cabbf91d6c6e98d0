#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "core/rfb/MetaKey.h"
#include "core/viewer/InputTranslation.h"

namespace {

using viewer::InputContext;
using viewer::InputTranslator;
using viewer::KeyInput;
using viewer::PointF;
using viewer::RfbEvent;
using viewer::RfbEvents;

// Events as compact text: "k ffc2+ m4" (key, down, modifier bits), "p 10,20 b1 m0" (pointer),
// with "up" when the pointer event ends a click.
std::string show(const RfbEvents& events) {
    std::string out;
    // The longest pointer text, with three 11-character negative numbers, eight hex digits and "
    // up", takes 51 characters and its terminator, so nothing is cut off.
    char buf[64];
    for (const RfbEvent& e : events) {
        if (!out.empty()) out += ", ";
        if (e.kind == RfbEvent::Kind::Key) {
            std::snprintf(buf, sizeof buf, "k %x%c m%x", static_cast<unsigned>(e.keysym),
                          e.down ? '+' : '-', static_cast<unsigned>(e.metaState));
        } else {
            std::snprintf(buf, sizeof buf, "p %d,%d b%d m%x%s", e.x, e.y, e.mask,
                          static_cast<unsigned>(e.modifiers), e.buttonUp ? " up" : "");
        }
        out += buf;
    }
    return out;
}

// With neither desktopUnix nor desktopMac set, the desktop counts as Windows. The other two
// contexts build on this one, so they share its 800x600 size, and pointer tests clamp to 799 and
// 599.
InputContext windowsDesktop() {
    InputContext ctx;
    ctx.framebufferWidth = 800;
    ctx.framebufferHeight = 600;
    return ctx;
}
InputContext unixDesktop() {
    InputContext ctx = windowsDesktop();
    ctx.desktopUnix = true;
    return ctx;
}
InputContext macDesktop() {
    InputContext ctx = windowsDesktop();
    ctx.desktopMac = true;
    return ctx;
}

// The defaults describe a key without a character or modifiers. Code 0 with a character stands for
// input known only by its character, such as a composed letter.
KeyInput key(int32_t code, char32_t ch = 0, uint32_t shift = 0, bool keypad = false) {
    return KeyInput{code, ch, shift, keypad};
}

// These are the shift states the toolkit reports, which do not tell left from right. The bits
// after "m" in the expected text are another set, in hex: 1 and 2 are left and right Shift, 4 and
// 8 Ctrl, 10 and 20 Alt, 10000 Command or Super.
constexpr uint32_t kShift = viewer::kShiftState;
constexpr uint32_t kCtrl = viewer::kCtrlState;
constexpr uint32_t kAlt = viewer::kAltState;
constexpr uint32_t kCmd = viewer::kCommandState;

// A window's key handling: presses and releases in turn, collecting what is sent.
class KeyFixture : public ::testing::Test {
protected:
    // Moving the clock by 10 ms before each event keeps a sequence of keys in time order, yet
    // close enough together to fall within the scroll delay of the volume keys.
    std::string down(KeyInput in) { return record(t.keyDown(in, ctx, now += 10)); }
    std::string up(KeyInput in) { return record(t.onKeyUp(in, ctx, now += 10)); }
    std::string record(const viewer::KeyResult& r) {
        // The whole result is kept because the returned text holds only the events; tests read
        // flags such as copy, paste or hideMenu from here afterwards.
        last = r;
        return show(r.events);
    }

    InputTranslator t;
    InputContext ctx = windowsDesktop();
    viewer::KeyResult last;
    int64_t now = 100000;
};

TEST_F(KeyFixture, TranslatesSingleKeys) {
    struct Case {
        const char* name;
        KeyInput in;
        bool onUnix;
        const char* sent;  // down, then up
    };
    // Function keys count up from code 112 = 0xFFBE, so 116 gives 0xFFC2 and 123 gives 0xFFC9.
    // With Ctrl held, the letter comes from the key code: 67 is 'C', sent as 0x63 without Shift
    // and as 0x43 with it, and the control character 3 is not sent.
    const Case cases[] = {
        {"letter", key(65, U'a'), false, "k 61+ m0, k 61- m0"},
        {"shifted letter", key(65, U'A', kShift), false, "k 41+ m1, k 41- m1"},
        {"digit", key(53, U'5'), false, "k 35+ m0, k 35- m0"},
        {"F1", key(112), false, "k ffbe+ m0, k ffbe- m0"},
        {"F5", key(116), false, "k ffc2+ m0, k ffc2- m0"},
        {"F12", key(123), false, "k ffc9+ m0, k ffc9- m0"},
        {"left arrow", key(37), false, "k ff51+ m0, k ff51- m0"},
        {"page down", key(34), false, "k ff56+ m0, k ff56- m0"},
        {"delete", key(46), false, "k ffff+ m0, k ffff- m0"},
        {"return with its control character", key(13, U'\r'), false, "k ff0d+ m0, k ff0d- m0"},
        {"keypad digit", key(103, U'7', 0, true), false, "k 37+ m0, k 37- m0"},
        {"keypad divide", key(111, U'/', 0, true), false, "k ffaf+ m0, k ffaf- m0"},
        {"keypad minus", key(109, U'-', 0, true), false, "k ffad+ m0, k ffad- m0"},
        {"keypad plus", key(107, U'+', 0, true), false, "k ffab+ m0, k ffab- m0"},
        {"main minus", key(189, U'-'), false, "k 2d+ m0, k 2d- m0"},
        {"Ctrl+C without its character", key(67, 3, kCtrl), false, "k 63+ m4, k 63- m4"},
        {"Ctrl+Shift+C", key(67, 0, kCtrl | kShift), false, "k 43+ m5, k 43- m5"},
        {"left Ctrl", key(17, 0, kCtrl), false, "k ffe3+ m4, k ffe3- m4"},
        {"Shift, Windows", key(16, 0, kShift), false, "k ff67+ m1, k ff67- m1"},
        {"Shift, Unix", key(16, 0, kShift), true, "k ffe1+ m1, k ffe1- m1"},
        {"Caps Lock", key(20), false, ""},
        {"Num Lock", key(144), false, ""},
        {"right Ctrl goes as a bit", key(163, 0, kCtrl), false, "k ffe4- m8"},
        {"Alt+no-break space, Windows", key(0, 160, kAlt), false, "k 20+ m10, k 20- m10"},
        {"Alt+no-break space, Unix", key(0, 160, kAlt), true, "k a0+ m10, k a0- m10"},
        {"composed character", key(0, 0xE9), false, "k e9+ m0, k e9- m0"},
        {"dead key alone", key(0, 0), false, ""},
        {"Super", key(91, 0, kCmd), false, "k ffeb+ m10000, k ffeb- m10000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A key or modifier side left over from the case before would change the bits or add a
        // press, so the translator starts afresh.
        t = InputTranslator{};
        ctx = c.onUnix ? unixDesktop() : windowsDesktop();
        // Press and release are separate statements because the operands of + may be evaluated in
        // either order, and the translator must see the press first.
        std::string sent = down(c.in);
        // The release passes the same input as the press, including its shift state. That is why
        // left Ctrl still goes up with m4 here.
        const std::string released = up(c.in);
        // Some keys send nothing on one or both sides, such as right Ctrl on its press, so the
        // comma is added only between two non-empty texts.
        if (!sent.empty() && !released.empty()) sent += ", ";
        EXPECT_EQ(sent + released, c.sent);
    }
}

TEST_F(KeyFixture, ModifierSidesAndDesktopsGiveTheBits) {
    struct Case {
        const char* name;
        InputContext ctx;
        int32_t modifierKey;  // held first (0: none)
        uint32_t shift;       // the toolkit's shift state of the key event
        const char* sent;
    };
    const Case cases[] = {
        {"left Shift", windowsDesktop(), 16, kShift, "k ff53+ m1"},
        {"right Shift", windowsDesktop(), 161, kShift, "k ff53+ m2"},
        {"right Ctrl", windowsDesktop(), 163, kCtrl, "k ff53+ m8"},
        {"left Alt", windowsDesktop(), 164, kAlt, "k ff53+ m10"},
        {"Alt on a Mac is Command", macDesktop(), 164, kAlt, "k ff53+ m10000"},
        {"Command on a Mac is Alt_L", macDesktop(), 91, kCmd, "k ff53+ m10"},
        {"Super elsewhere", unixDesktop(), 91, kCmd, "k ff53+ m10000"},
        {"AltGr, Windows: Ctrl+Alt", windowsDesktop(), 165, 0, "k ff53+ m24"},
        {"AltGr, Unix: right Alt", unixDesktop(), 165, 0, "k ff53+ m20"},
        {"AltGr with a reported Ctrl", windowsDesktop(), 165, kCtrl | kAlt, "k ff53+ m24"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        t = InputTranslator{};
        ctx = c.ctx;
        down(key(c.modifierKey, 0, c.shift));
        EXPECT_EQ(down(key(39, 0, c.shift)), c.sent);  // right arrow: a key without a character
    }
}

// German AltGr characters as Qt delivers them under X: AltGr as its own key, then the
// character with neither Control nor Alt reported. The character goes alone, so the partner
// types it instead of taking it for a Ctrl or Alt shortcut.
TEST_F(KeyFixture, AltGrCharactersGoWithoutModifiers) {
    struct Case {
        const char* name;
        InputContext ctx;
        KeyInput in;
        const char* sent;  // down and up of the character
    };
    const Case cases[] = {
        {"AltGr+E, Unix", unixDesktop(), key(0, U'\u20AC'), "k 20ac+ m0, k 20ac- m0"},
        {"AltGr+E, Windows", windowsDesktop(), key(0, U'\u20AC'), "k 20ac+ m0, k 20ac- m0"},
        {"AltGr+<, Unix", unixDesktop(), key(220, U'|'), "k 7c+ m0, k 7c- m0"},
        {"AltGr+<, Windows", windowsDesktop(), key(220, U'|'), "k 7c+ m0, k 7c- m0"},
        {"AltGr+Q, Mac", macDesktop(), key(81, U'@'), "k 40+ m0, k 40- m0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        t = InputTranslator{};
        ctx = c.ctx;
        EXPECT_EQ(down(key(165)), "");  // its effect travels as a bit
        EXPECT_EQ(down(c.in) + ", " + up(c.in), c.sent);
        EXPECT_EQ(up(key(165)), "k ffea- m0");
        EXPECT_EQ(down(key(65, U'a')), "k 61+ m0");
    }
}

TEST_F(KeyFixture, ClipboardShortcutsFollowTheRemoteDesktop) {
    struct Case {
        const char* name;
        InputContext ctx;
        KeyInput in;
        bool copy, paste;
        const char* sent;
    };
    // Ctrl is the shortcut modifier except on a Mac, where Command takes its place and travels as
    // the left Alt bit, m10. An upper-case character without a key code is recognised too.
    const Case cases[] = {
        {"Ctrl+C, Windows", windowsDesktop(), key(67, 0, kCtrl), true, false, "k 63+ m4"},
        {"Ctrl+V, Windows", windowsDesktop(), key(86, 0, kCtrl), false, true, "k 76+ m4"},
        {"Ctrl+c by character", unixDesktop(), key(0, U'C', kCtrl), true, false, "k 43+ m4"},
        {"Command+C, Mac", macDesktop(), key(67, U'c', kCmd), true, false, "k 63+ m10"},
        {"Ctrl+C, Mac", macDesktop(), key(67, 0, kCtrl), false, false, "k 63+ m4"},
        {"Command+C, Windows", windowsDesktop(), key(67, U'c', kCmd), false, false, "k 63+ m10000"},
        {"plain c", windowsDesktop(), key(67, U'c'), false, false, "k 63+ m0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        t = InputTranslator{};
        ctx = c.ctx;
        // The shortcut is still sent as a key; copy and paste are flags beside the events and do
        // not replace them.
        EXPECT_EQ(down(c.in), c.sent);
        EXPECT_EQ(last.copy, c.copy);
        EXPECT_EQ(last.paste, c.paste);
    }
}

TEST_F(KeyFixture, ReleasingAnUnseenKeySendsItsPressFirst) {
    // F5 has no recorded press, so one is made up before the release; otherwise the remote desktop
    // would get a release without a press.
    EXPECT_EQ(up(key(116)), "k ffc2+ m0, k ffc2- m0");
    // Characters are not tracked: their release goes alone.
    EXPECT_EQ(up(key(65, U'a')), "k 61- m0");
}

TEST_F(KeyFixture, TracksTenKeysAndStartsOverWhenFull) {
    for (int32_t code = 112; code < 122; ++code) down(key(code));  // F1 … F10
    // Slots fill in order of the presses, so the tenth holds F10: 0xFFBE + 9 = 0xFFC7.
    EXPECT_EQ(t.lastKeyDowns[9], 0xFFC7);
    EXPECT_EQ(down(key(122)), "k ffc8+ m0");  // F11: all slots were in use
    // F1 was pressed first but no longer counts as held once an eleventh key has come, so its
    // release is treated like that of an unseen key and brings its press along.
    EXPECT_EQ(up(key(112)), "k ffbe+ m0, k ffbe- m0");
    EXPECT_EQ(up(key(122)), "k ffc8+ m0, k ffc8- m0");  // slots were cleared by the F1 miss
}

TEST_F(KeyFixture, FocusLossReleasesHeldKeysAndModifiers) {
    down(key(17, 0, kCtrl));
    down(key(116, 0, kCtrl));
    down(key(36, 0, kCtrl));
    down(key(36, 0, kCtrl));  // auto-repeat keeps one slot
    // F5 and Home are released in the order they were pressed, without modifier bits although Ctrl
    // is down. Ctrl gets no release of its own; the closing event with keysym 0 and no bits stands
    // for the modifiers.
    EXPECT_EQ(show(t.focusLost()), "k ffc2- m0, k ff50- m0, k 0- m0");
    // The slots are empty now, but the closing event is sent even when no key is held.
    EXPECT_EQ(show(t.focusLost()), "k 0- m0");
    // The Control side flag went with it.
    EXPECT_EQ(down(key(65, U'a', kShift)), "k 61+ m1");
}

TEST_F(KeyFixture, ShiftAltReleaseIsRepeatedAlone) {
    ctx = unixDesktop();
    down(key(16, 0, kShift));
    down(key(164, 0, kShift | kAlt));
    // The toolkit already reports Shift alone, yet the first release still carries Alt: 0x10 + 0x1
    // = 0x11. Alt is then pressed and released once more with no bits. The release of Shift below
    // is not repeated, as Alt is no longer held.
    EXPECT_EQ(up(key(164, 0, kShift)), "k ffe9- m11, k ffe9+ m0, k ffe9- m0");
    EXPECT_EQ(up(key(16, 0, 0)), "k ffe1- m0");
    // With Alt released its flag is gone.
    EXPECT_EQ(down(key(65, U'A', kShift)), "k 41+ m1");
}

TEST_F(KeyFixture, WindowStateDecidesWhetherKeysAreSent) {
    // Each block changes one thing in a context that sends keys, so an empty result can be put
    // down to that setting. The translator itself is kept throughout.
    ctx.remoteInput = false;
    EXPECT_EQ(down(key(116)), "");
    EXPECT_EQ(up(key(116)), "");

    ctx = windowsDesktop();
    ctx.menuShown = true;
    EXPECT_EQ(down(key(65, U'a')), "");
    // An empty result alone would not tell a dropped key from one meant for the menu; the flag
    // makes that difference.
    EXPECT_TRUE(last.leftToControls);

    ctx = windowsDesktop();
    EXPECT_EQ(down(key(137)), "");  // hardware Back
    EXPECT_TRUE(last.hideMenu);

    ctx.inNormalProtocol = false;
    EXPECT_EQ(down(key(116)), "");

    ctx = windowsDesktop();
    down(key(116));
    // One release is swallowed and F5 stays recorded as held. The second release therefore finds
    // its press and goes out alone, without a made-up one.
    t.ignoreNextKeyUp();
    EXPECT_EQ(up(key(116)), "");
    EXPECT_EQ(up(key(116)), "k ffc2- m0");

    // The text field sends each released key as a press and a release, unmodified.
    ctx.textFieldShown = true;
    EXPECT_EQ(up(key(37, 0, kShift)), "k ff51+ m0, k ff51- m0");
    EXPECT_EQ(up(key(66, U'b', kShift)), "");  // characters reach the field itself
    EXPECT_EQ(up(key(13)), "");
}

TEST_F(KeyFixture, VolumeKeysScrollTheWheel) {
    // A press sends one full wheel step and then holds the wheel button down; the key's release
    // lets go of it. Code 175 uses mask 8 and code 174 mask 16.
    EXPECT_EQ(down(key(175)), "p 0,0 b8 m0, p 0,0 b0 m0 up, p 0,0 b8 m0");
    EXPECT_EQ(up(key(175)), "p 0,0 b0 m0 up");
    // The same button again right away scrolls no more.
    EXPECT_EQ(down(key(175)), "p 0,0 b0 m0");
    // The earlier scroll was at 100010 and the next press comes at 101040, well past the delay
    // that blocked the press at 100030.
    now += 1000;
    EXPECT_EQ(down(key(174)), "p 0,0 b16 m0, p 0,0 b0 m0 up, p 0,0 b16 m0");
}

TEST(InputTranslationTest, MouseScrollIgnoresCallsWithinTheDelay) {
    InputTranslator t;
    EXPECT_EQ(show(t.MouseScroll(8, 200, 5000)), "p 0,0 b8 m0, p 0,0 b0 m0 up");
    // At 199 ms the call is refused, even for the other button, so one delay covers both. The
    // refused call does not restart the delay, or the next one at 5200 would come only 1 ms after
    // it.
    EXPECT_EQ(show(t.MouseScroll(16, 200, 5199)), "");
    EXPECT_EQ(show(t.MouseScroll(16, 200, 5200)), "p 0,0 b16 m0, p 0,0 b0 m0 up");
}

TEST(InputTranslationTest, PointerMasksAndClamping) {
    InputTranslator t;
    const InputContext ctx = windowsDesktop();
    std::string sent;
    const auto send = [&](int32_t x, int32_t y, int32_t action, int32_t mods, bool isDown,
                          int32_t button) {
        // Calls are separated by ";" and events within a call by ",", so the expected text also
        // shows that each call gave exactly one event.
        sent += show(t.processPointerEvent(x, y, action, mods, isDown, button, ctx)) + "; ";
    };
    // The actions used here are 0 for a press, 1 for a release and 2 for a move. A move keeps the
    // mask while the button is down and has mask 0 afterwards, but only the release itself is
    // marked "up".
    send(200, 100, 0, 0, true, viewer::kButtonLeft);
    send(210, 110, 2, 0, true, viewer::kButtonLeft);   // drag
    send(900, -3, 1, 0, false, viewer::kButtonLeft);   // beyond the framebuffer
    send(300, 300, 2, 0, false, viewer::kButtonLeft);  // move after the release
    send(50, 60, 0, viewer::kModCtrlL, true, viewer::kButtonRight);
    send(50, 60, 1, viewer::kModCtrlL, false, viewer::kButtonRight);
    EXPECT_EQ(sent,
              "p 200,100 b1 m0; p 210,110 b1 m0; p 799,0 b0 m0 up; p 300,300 b0 m0; "
              "p 50,60 b4 m4; p 50,60 b0 m4 up; ");

    InputContext handshaking = ctx;
    handshaking.inNormalProtocol = false;
    // Until the normal protocol has started, pointer input gives no events at all.
    EXPECT_EQ(show(t.processPointerEvent(1, 1, 0, 0, true, 1, handshaking)), "");
}

TEST(InputTranslationTest, MapsViewPositionsThroughScaleAndScroll) {
    struct Case {
        PointF view, scroll;
        double scale;
        viewer::Point fb;
    };
    // The scroll is added before dividing by the scale: (100 + 40) / 2 = 70 and (50 + 20) / 2 =
    // 35. Results are then rounded and clamped to the last pixel: (12 + 3988) / 5 = 800 becomes
    // 799.
    const Case cases[] = {
        {{100, 50}, {0, 0}, 0.5, {200, 100}},      {{100, 50}, {40, 20}, 2.0, {70, 35}},
        {{101, 3}, {0, 0}, 2.0, {51, 2}},  // halves round away from zero
        {{10, 10}, {0, 0}, 0.2, {50, 50}},         {{12, 13}, {0, 0}, 5.0, {2, 3}},
        {{12, 13}, {3988, 2987}, 5.0, {799, 599}}, {{500, 500}, {0, 0}, 0.5, {799, 599}},
        {{-4, -20}, {0, 0}, 1.0, {0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.view.x) + " at scale " + std::to_string(c.scale));
        EXPECT_EQ(viewer::mapToFramebuffer(c.view, c.scroll, c.scale, 800, 600), c.fb);
    }
    // A framebuffer without a size gives 0,0 and not the -1 that clamping to width - 1 would. The
    // parentheses keep the macro from splitting the braces at the comma.
    EXPECT_EQ(viewer::mapToFramebuffer({30, 30}, {0, 0}, 1.0, 0, 0), (viewer::Point{0, 0}));
}

TEST(InputTranslationTest, MovesAreThrottledTo100Ms) {
    EXPECT_FALSE(viewer::shouldSendMove(5000, 5000));
    // The limit is inclusive: 99 ms after the last move is too soon, 100 ms is enough.
    EXPECT_FALSE(viewer::shouldSendMove(5000, 5099));
    EXPECT_TRUE(viewer::shouldSendMove(5000, 5100));
    EXPECT_TRUE(viewer::shouldSendMove(0, 5000));
}

TEST(InputTranslationTest, DoubleClickReusesThePosition) {
    viewer::ClickTracker c;
    const int64_t t0 = 10000;
    // The first click has nothing to join, so its own position comes back.
    EXPECT_EQ(c.press({100, 100}, t0), (PointF{100, 100}));
    EXPECT_EQ(c.release({100, 100}, t0 + 100), (PointF{100, 100}));
    // Second click 15 units away: same spot for press and release.
    EXPECT_EQ(c.press({115, 90}, t0 + 400), (PointF{100, 100}));
    EXPECT_EQ(c.release({114, 91}, t0 + 500), (PointF{100, 100}));
    // The merged release forgot its time: a third click stands alone.
    EXPECT_EQ(c.press({105, 100}, t0 + 700), (PointF{105, 100}));
    EXPECT_EQ(c.release({105, 100}, t0 + 800), (PointF{105, 100}));
    // Near but too late, then in time but too far.
    EXPECT_EQ(c.press({110, 100}, t0 + 2800), (PointF{110, 100}));
    EXPECT_EQ(c.release({110, 100}, t0 + 2900), (PointF{110, 100}));
    EXPECT_EQ(c.press({131, 100}, t0 + 3000), (PointF{131, 100}));
}

TEST(InputTranslationTest, WheelStepsArePressReleasePairs) {
    InputTranslator t;
    const InputContext ctx = windowsDesktop();
    EXPECT_EQ(show(t.wheel(120, 40, 50, 0, ctx)), "p 40,50 b8 m0, p 40,50 b0 m0 up");
    EXPECT_EQ(show(t.wheel(-120, 40, 50, viewer::kModShiftL, ctx)),
              "p 40,50 b16 m1, p 40,50 b0 m1 up");
    // Only a positive delta scrolls with mask 8; zero is handled like a negative one and gives
    // mask 16.
    EXPECT_EQ(show(t.wheel(0, 40, 50, 0, ctx)), "p 40,50 b16 m0, p 40,50 b0 m0 up");
}

TEST(InputTranslationTest, MouseModifiersUseTheHeldSides) {
    InputTranslator t;
    InputContext ctx = windowsDesktop();
    // With no side seen yet, the left ones are assumed: 4 + 1 = 5. After the right-hand keys
    // below, the same shift state gives 8 + 2 = 10, in decimal here.
    EXPECT_EQ(t.mouseModifiers(kCtrl | kShift, ctx), 5);
    t.keyDown(key(163, 0, kCtrl), ctx, 1);
    t.keyDown(key(161, 0, kCtrl | kShift), ctx, 2);
    EXPECT_EQ(t.mouseModifiers(kCtrl | kShift, ctx), 10);
    ctx.desktopMac = true;
    // On a Mac the two swap: Alt gives 0x10000 and Command 0x10, as for keys.
    EXPECT_EQ(t.mouseModifiers(kAlt | kCmd, ctx), 0x10010);
}

TEST(InputTranslationTest, SendTextTypesEachCharacter) {
    // Line feed and carriage return together give a single Return, and the tab sends nothing.
    EXPECT_EQ(show(InputTranslator::sendText("Ab\n\r\t")),
              "k 41+ m0, k 41- m0, k 62+ m0, k 62- m0, k ff0d+ m0, k ff0d- m0");
    // The text is read as UTF-8: several bytes form one character, sent by its code point, so the
    // euro sign is 0x20AC.
    EXPECT_EQ(show(InputTranslator::sendText("é€")), "k e9+ m0, k e9- m0, k 20ac+ m0, k 20ac- m0");
    EXPECT_EQ(show(InputTranslator::sendText("")), "");
}

TEST(InputTranslationTest, SpecialKeyRoutine) {
    struct Case {
        const char* name;
        int32_t keyCode, keysym;
        viewer::SpecialKeyBoxes boxes;
        bool mac;
        const char* down;
        const char* up;
        bool copy, paste;
    };
    // Either the key code or the keysym is given and the other is 0. The boxes add up to the bits
    // of the press: 0x1 + 0x4 + 0x10 + 0x20 + 0x10000 = 0x10035. The release has none, but keeps
    // the keysym that was pressed, such as 0x41 for a shifted 'a'.
    const Case cases[] = {
        {"F5 with Ctrl",
         0,
         0xFFC2,
         {.cbCtrl = true},
         false,
         "k ffc2+ m4",
         "k ffc2- m0",
         false,
         false},
        {"Esc button", 27, 0, {}, false, "k ff1b+ m0", "k ff1b- m0", false, false},
        {"Shift upper-cases",
         0,
         'a',
         {.cbShift = true},
         false,
         "k 41+ m1",
         "k 41- m0",
         false,
         false},
        {"all boxes",
         46,
         0,
         {true, true, true, true, true},
         false,
         "k ffff+ m10035",
         "k ffff- m0",
         false,
         false},
        {"Ctrl+C copies", 0, 'c', {.cbCtrl = true}, false, "k 63+ m4", "k 63- m0", true, false},
        {"Ctrl+V pastes", 0, 'v', {.cbCtrl = true}, false, "k 76+ m4", "k 76- m0", false, true},
        {"Ctrl+Shift+C does not",
         0,
         'c',
         {.cbShift = true, .cbCtrl = true},
         false,
         "k 43+ m5",
         "k 43- m0",
         false,
         false},
        {"AltL+C copies on a Mac",
         0,
         'c',
         {.cbAltL = true},
         true,
         "k 63+ m10",
         "k 63- m0",
         true,
         false},
        {"Ctrl+C does not on a Mac",
         0,
         'c',
         {.cbCtrl = true},
         true,
         "k 63+ m4",
         "k 63- m0",
         false,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const viewer::SpecialKeyResult r = viewer::specialKey(c.keyCode, c.keysym, c.boxes, c.mac);
        EXPECT_EQ(show(r.down), c.down);
        EXPECT_EQ(show(r.up), c.up);
        EXPECT_EQ(r.copy, c.copy);
        EXPECT_EQ(r.paste, c.paste);
    }
}

TEST(InputTranslationTest, MetaKeysAreClickedOrTyped) {
    InputTranslator t;
    const InputContext ctx = windowsDesktop();
    // This move without a button only sets the pointer position; the mouse combination below
    // clicks where the pointer was last, at (30,40).
    t.processPointerEvent(30, 40, 2, 0, false, 0, ctx);
    // Ctrl and left Alt travel as bits, 0x4 + 0x10 = 0x14, on the press of Delete and not as keys
    // of their own.
    EXPECT_EQ(show(t.sendMetaKey(rfb::metaKeys().ctrlAltDel())), "k ffff+ m14, k ffff- m0");
    const rfb::MetaKeyCombination right(0, viewer::kModShiftL,
                                        *rfb::metaKeys().findByMouseButtons(4));
    // A click keeps its modifier on press and release alike, unlike the typed key above, whose
    // release has no bits.
    EXPECT_EQ(show(t.sendMetaKey(right)), "p 30,40 b4 m1, p 30,40 b0 m1 up");
}

TEST(InputTranslationTest, TouchRules) {
    EXPECT_EQ(viewer::buttonForTouchCount(1), viewer::kButtonLeft);
    EXPECT_EQ(viewer::buttonForTouchCount(2), viewer::kButtonRight);
    // A long tap needs more than 400 ms, so exactly 400 is not enough. When the last argument is
    // true, even 2000 ms do not count as one.
    EXPECT_FALSE(viewer::isLongTap(1000, 1400, false));
    EXPECT_TRUE(viewer::isLongTap(1000, 1401, false));
    EXPECT_FALSE(viewer::isLongTap(1000, 3000, true));
    // A start time of 0 makes a burst due at once, although 100 ms is less than the 250 ms needed
    // between the two other times.
    EXPECT_TRUE(viewer::wheelBurstDue(0, 100));
    EXPECT_FALSE(viewer::wheelBurstDue(1000, 1249));
    EXPECT_TRUE(viewer::wheelBurstDue(1000, 1250));
}

}  // namespace
