// Turns local pointer, wheel, keyboard and touch input of the remote-screen window into the
// RFB KeyEvent and PointerEvent calls of rfb::Connection (writeKeyEvent, writePointerEvent). No
// toolkit types: the window describes each event with the neutral structs below (Windows
// virtual-key numbering, produced character, modifier flags) and sends the returned events.
// Nothing here does I/O or reads a clock; times are the caller's milliseconds.
// Not thread-safe: one InputTranslator per window, used on the UI thread only.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

namespace rfb {
class MetaKeyCombination;
}  // namespace rfb

namespace viewer {

// One call to make on rfb::Connection.
struct RfbEvent {
    enum class Kind { Key, Pointer };
    Kind kind = Kind::Key;
    // Key: writeKeyEvent(keysym, metaState, down); keysym may be a Unicode code point.
    int32_t keysym = 0;
    int32_t metaState = 0;
    bool down = false;
    // Pointer: writePointerEvent(x, y, modifiers, mask, buttonUp).
    int32_t x = 0;
    int32_t y = 0;
    int32_t modifiers = 0;
    int32_t mask = 0;
    bool buttonUp = false;

    static RfbEvent key(int32_t keysym, int32_t metaState, bool down);
    static RfbEvent pointer(int32_t x, int32_t y, int32_t modifiers, int32_t mask, bool buttonUp);
    bool operator==(const RfbEvent&) const = default;
};
using RfbEvents = std::vector<RfbEvent>;

// RFB button-mask bits.
inline constexpr int32_t kButtonLeft = 1;
inline constexpr int32_t kButtonMiddle = 2;
inline constexpr int32_t kButtonRight = 4;
inline constexpr int32_t kWheelUp = 8;
inline constexpr int32_t kWheelDown = 16;

// Modifier bits as rfb::Connection reports them.
inline constexpr int32_t kModShiftL = 1;
inline constexpr int32_t kModShiftR = 2;
inline constexpr int32_t kModCtrlL = 4;
inline constexpr int32_t kModCtrlR = 8;
inline constexpr int32_t kModAltL = 16;
inline constexpr int32_t kModAltR = 32;
inline constexpr int32_t kModCommand = 0x10000;

// The toolkit's shift state of an event (which modifiers it carries, sides unknown).
// Command is the Super/Meta key on Linux, the Command key on a Mac.
inline constexpr uint32_t kShiftState = 1;
inline constexpr uint32_t kCtrlState = 2;
inline constexpr uint32_t kAltState = 4;
inline constexpr uint32_t kCommandState = 8;

// One key press or release. A key that types a printable character is sent as that
// character; its key code counts only on the keypad and for keys without one.
struct KeyInput {
    int32_t keyCode = 0;   // Windows virtual-key code (virtualKeyFromQtKey in the Qt layer); 0 when
                           // the key has none
    char32_t keyChar = 0;  // the character it types; control characters count as none
    uint32_t shift = 0;    // k…State bits carried by the event
    bool keypad = false;   // the key is on the numeric keypad
};

// What the window knows about itself when an event arrives.
struct InputContext {
    bool inNormalProtocol = true;     // the session is past the handshake
    bool remoteInput = true;          // remoteInputEnabled and no file transfer running
    bool otherWindowInFront = false;  // the chat or file-transfer window is in front
    bool menuShown = false;
    bool textFieldShown = false;
    bool desktopUnix = false;
    bool desktopMac = false;
    int32_t framebufferWidth = 0;
    int32_t framebufferHeight = 0;
};

struct KeyResult {
    RfbEvents events;
    bool copy = false;            // run onCtrlC
    bool paste = false;           // run onCtrlV
    bool hideMenu = false;        // the hardware Back key: hide the menu panel
    bool leftToControls = false;  // the menu or text field takes the key; do not consume it
};

// The keysym for a key code (step 4 of the key translation): the special-key table, else
// keyChar, else the code's own character (lower case unless metaState holds Shift).
int32_t keysymForKeyCode(char32_t keyChar, int32_t keyCode, int32_t metaState);

// Framebuffer pixel under a view position: (position + scroll) / scale, rounded, clamped to
// the framebuffer (0 when it has no pixels).
struct Point {
    int32_t x = 0;
    int32_t y = 0;
    bool operator==(const Point&) const = default;
};
struct PointF {
    double x = 0;
    double y = 0;
    bool operator==(const PointF&) const = default;
};
Point mapToFramebuffer(PointF view, PointF scroll, double scale, int32_t fbWidth, int32_t fbHeight);

// Pointer moves are sent at most every kMoveIntervalMs.
inline constexpr int64_t kMoveIntervalMs = 100;
bool shouldSendMove(int64_t lastMoveMs, int64_t nowMs);

enum class MouseButton { Left, Middle, Right };
int32_t buttonMask(MouseButton button);

// Double clicks: a press or release within kDoubleClickMs of the last release and within
// kDoubleClickDistance view units (both axes) reuses the earlier position, so both clicks
// land on the same framebuffer pixel.
class ClickTracker {
public:
    static constexpr int64_t kDoubleClickMs = 2000;
    static constexpr double kDoubleClickDistance = 20;

    // The position the press acts at (FMousePosDown); FMousePos becomes it.
    PointF press(PointF pos, int64_t nowMs);
    // The position the release acts at (FMousePos). A merged release resets the release time
    // so that a third click is not merged too.
    PointF release(PointF pos, int64_t nowMs);
    // A move while following the local pointer.
    void move(PointF pos) { FMousePos = pos; }
    PointF position() const { return FMousePos; }

private:
    PointF FMousePos;
    PointF FMousePosDown;
    int64_t FLastMouseUpTime = 0;  // 0: none yet
};

// Touch rules: two fingers make the next press a right press; one finger held still for
// kLongTapMs presses; two-finger vertical swipes send wheel steps in bursts.
inline constexpr int64_t kLongTapMs = 400;
inline constexpr int32_t kWheelBurstSteps = 4;
inline constexpr int64_t kWheelBurstIntervalMs = 250;
int32_t buttonForTouchCount(int32_t touchCount);
bool isLongTap(int64_t touchDownMs, int64_t nowMs, bool panned);
bool wheelBurstDue(int64_t lastBurstMs, int64_t nowMs);

// The check boxes of the special-key panel.
struct SpecialKeyBoxes {
    bool cbShift = false;
    bool cbCtrl = false;
    bool cbAltL = false;
    bool cbAltR = false;
    bool cbSuper = false;
};
struct SpecialKeyResult {
    RfbEvents down;  // send, wait 25 ms, then send up
    RfbEvents up;
    bool copy = false;
    bool paste = false;
};
// The special-key routine: keyCode of a key button, or keysymOrChar of the key chooser (0:
// the meta key with keyCode). The release carries no modifiers, so it also releases them.
SpecialKeyResult specialKey(int32_t keyCode, int32_t keysymOrChar, const SpecialKeyBoxes& boxes,
                            bool desktopMac);

// Key and pointer state of one remote-screen window.
class InputTranslator {
public:
    // Key events. Events with neither a key code nor a character are ignored.
    KeyResult keyDown(KeyInput in, const InputContext& ctx, int64_t nowMs);
    KeyResult onKeyUp(KeyInput in, const InputContext& ctx, int64_t nowMs);
    // A message dialog took the key-down: ignore the next key-up.
    void ignoreNextKeyUp() { m_ignoreNextKeyUp = true; }
    // The window lost focus: releases every tracked key and all modifiers, forgets which
    // modifier keys are held.
    RfbEvents focusLost();

    // Modifier bits for a mouse event with the toolkit's shift state, using the sides of the
    // modifier keys seen held.
    int32_t mouseModifiers(uint32_t shift, const InputContext& ctx) const;
    // action 0 press, 1 release, 2 move; x, y in framebuffer pixels (clamped here).
    RfbEvents processPointerEvent(int32_t x, int32_t y, int32_t action, int32_t modifiers,
                                  bool mouseIsDown, int32_t mouseButton, const InputContext& ctx);
    // One wheel step: a press and release of kWheelUp (delta > 0) or kWheelDown.
    RfbEvents wheel(int32_t delta, int32_t x, int32_t y, int32_t modifiers,
                    const InputContext& ctx);
    // Press and release of scrollButton at the last position, unless the last accepted call
    // was less than delayMs ago.
    RfbEvents MouseScroll(int32_t scrollButton, int64_t delayMs, int64_t nowMs);

    // keyChar, keyCode as in KeyInput; evt_action 1 down, 2 up. Empty when not handled.
    RfbEvents processLocalKeyEvent(char32_t keyChar, int32_t keyCode, int32_t evt_action,
                                   int32_t meta_state, const InputContext& ctx, int64_t nowMs);
    // Text as typed keys, UTF-8: control characters skipped, carriage return as Return.
    static RfbEvents sendText(std::string_view s);
    // A meta key: its click or key, down then up (the up without modifiers).
    RfbEvents sendMetaKey(const rfb::MetaKeyCombination& meta) const;

    int32_t pointerMask = 0;
    int32_t mouseX = 0;
    int32_t mouseY = 0;
    bool cameraButtonDown = false;
    int32_t FLastKeyDown = 0;
    // Keysyms reported down and not yet up; 0 marks a free slot.
    std::array<int32_t, 10> lastKeyDowns{};

private:
    // Rebuilds the shift state of every key event from the modifier keys held; it
    // may turn Alt + no-break space into a plain space (not for Unix desktops).
    uint32_t shiftStateForKey(KeyInput& in, const InputContext& ctx);
    int32_t modifierBits(uint32_t shift, const InputContext& ctx) const;
    void noteModifierKey(int32_t keyCode, bool down);
    void track(int32_t keysym, bool down, RfbEvents& out, int32_t metaState);

    // Which modifier keys are physically held, from the key events themselves.
    struct Held {
        bool shiftL = false, shiftR = false, ctrlL = false, ctrlR = false, altL = false,
             altR = false;
    } m_held;
    bool FShiftR = false, FCtrlL = false, FCtrlR = false, FAltL = false, FAltR = false;
    bool FNumpadDivide = false, FNumpadMultiply = false, FNumpadMinus = false, FNumpadAdd = false;
    bool m_ignoreNextKeyUp = false;
    int64_t MouseScrollLastTime = 0;  // 0: never
    int32_t MouseScrollButton = 0;
};

}  // namespace viewer
