/*
 * Turns local key, mouse, wheel and touch input into RFB key and pointer events; nothing is sent
 * here, the methods return the events in the order they must go out. A key passes through keyDown
 * or onKeyUp, which clean the input, note the held modifiers and work out the modifier bits, and
 * then through processLocalKeyEvent, which picks the keysym and remembers pressed keys so that
 * focusLost can release them. Pointer, wheel and scroll methods share the last position and button
 * mask. Times are passed in by the caller, so the results depend on the arguments and the kept
 * state alone.
 */
#include "core/viewer/InputTranslation.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "core/rfb/MetaKey.h"

namespace viewer {

namespace {

struct CodeKeysym {
    int32_t code;
    int32_t keysym;
};
// Several codes may share a keysym, and the keypad relies on it: its "-" is pressed as 109 and
// released as 189, and both give 0xFFAD, so the release finds the press in lastKeyDowns.
constexpr CodeKeysym kKeysymByCode[] = {
    {8, 0xFF08},   {9, 0xFF09},   {13, 0xFF0D},  {16, 0xFFE1},  {17, 0xFFE3},  {162, 0xFFE3},
    {18, 0xFFE9},  {164, 0xFFE9}, {19, 0xFF6B},  {20, 0xFFE5},  {27, 0xFF1B},  {137, 0xFF1B},
    {33, 0xFF55},  {34, 0xFF56},  {35, 0xFF57},  {36, 0xFF50},  {37, 0xFF51},  {38, 0xFF52},
    {39, 0xFF53},  {40, 0xFF54},  {44, 0xFF61},  {124, 0xFF61}, {45, 0xFF63},  {46, 0xFFFF},
    {91, 0xFFEB},  {92, 0xFFEB},  {93, 0xFF67},  {106, 0xFFAA}, {107, 0xFFAB}, {109, 0xFFAD},
    {189, 0xFFAD}, {111, 0xFFAF}, {144, 0xFF7F}, {145, 0xFF14}, {161, 0xFFE2}, {163, 0xFFE4},
    {165, 0xFFEA},
};

bool isCtrlKey(int32_t code) { return code == 17 || code == 162 || code == 163; }
bool isAltKey(int32_t code) { return code == 18 || code == 164 || code == 165; }

// Keys whose press is remembered in lastKeyDowns: those without a character, except the
// modifiers, whose state travels as modifier bits.
bool isTracked(char32_t keyChar, int32_t keyCode) {
    // Characters are not remembered, so focusLost sends no release for them.
    if (keyChar != 0) return false;
    switch (keyCode) {
        case 16:
        case 17:
        case 18:
        case 91:
        case 92:
        case 161:
        case 162:
        case 163:
        case 164:
        case 165:
            return false;
        default:
            return true;
    }
}

// A key that types a character is sent as that character, without its key code (except on
// the keypad), so that the main keyboard's "-" (189) is not taken for the keypad's. Control
// characters (Return, Tab, Ctrl+letter) count as none: their key code stands for them.
void normalise(KeyInput& in) {
    if (in.keyChar < 32 || in.keyChar == 127) in.keyChar = 0;
    // Needs the control characters cleared first: Ctrl+C with character 3 and code 67 keeps its
    // code, while "a" with code 65 goes on as the character alone. Later tests for code 0
    // therefore mean "a typed character".
    if (in.keyChar != 0 && !in.keypad) in.keyCode = 0;
}

char32_t lower(char32_t c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; }

// Keypad "/", "*", "-", "+": the key code the key is sent as and its remembered flag.
struct NumpadKey {
    char32_t ch;
    int32_t downCode;
    int32_t upCode;
};
constexpr NumpadKey kNumpadKeys[] = {
    {'/', 111, 111}, {'*', 106, 106}, {'-', 109, 189}, {'+', 107, 107}};

// Code points of a UTF-8 text; a malformed byte stands for itself (Latin-1).
std::vector<char32_t> codePoints(std::string_view s) {
    std::vector<char32_t> out;
    for (size_t i = 0; i < s.size();) {
        const auto b = static_cast<unsigned char>(s[i]);
        // The lead byte tells how many continuation bytes follow, and the mask below keeps its
        // payload bits. "€" is E2 82 AC: extra is 2, E2 & 0x0F gives 2, then 2 << 6 | 2 = 0x82 and
        // 0x82 << 6 | 0x2C = 0x20AC.
        int extra = b >= 0xF0 && b < 0xF8 ? 3 : b >= 0xE0 ? 2 : b >= 0xC0 ? 1 : 0;
        if (b >= 0xF8) extra = 0;
        char32_t cp = extra == 0 ? b : b & (0x3F >> extra);
        // A sequence cut off by the end of the text fails here, before the loop could read past
        // it.
        bool ok = i + extra < s.size() || extra == 0;
        for (int k = 1; ok && k <= extra; ++k) {
            const auto c = static_cast<unsigned char>(s[i + k]);
            ok = (c & 0xC0) == 0x80;
            cp = cp << 6 | (c & 0x3F);
        }
        // Only the lead byte is consumed after a failure, so decoding resumes at the very next
        // byte and a valid character there is not lost.
        if (!ok) {
            cp = b;
            extra = 0;
        }
        out.push_back(cp);
        i += 1 + extra;
    }
    return out;
}

}  // namespace

RfbEvent RfbEvent::key(int32_t keysym, int32_t metaState, bool down) {
    RfbEvent e;
    e.kind = Kind::Key;
    e.keysym = keysym;
    e.metaState = metaState;
    e.down = down;
    return e;
}

RfbEvent RfbEvent::pointer(int32_t x, int32_t y, int32_t modifiers, int32_t mask, bool buttonUp) {
    RfbEvent e;
    e.kind = Kind::Pointer;
    e.x = x;
    e.y = y;
    e.modifiers = modifiers;
    e.mask = mask;
    e.buttonUp = buttonUp;
    return e;
}

// The key code wins over the character where the table knows it, which is how a keypad key with a
// character still gets its keypad keysym. A code without a table entry or character is taken as an
// ASCII letter or digit: 67 gives "c", or "C" with a Shift bit in metaState. With neither code nor
// character the result is 0.
int32_t keysymForKeyCode(char32_t keyChar, int32_t keyCode, int32_t metaState) {
    // The function keys are consecutive in both numberings: 116 gives 0xFFBE + 4 = 0xFFC2, F5.
    if (keyCode >= 112 && keyCode <= 123) return 0xFFBE + (keyCode - 112);  // F1 … F12
    for (const CodeKeysym& e : kKeysymByCode) {
        if (e.code == keyCode) return e.keysym;
    }
    if (keyChar != 0 || keyCode == 0) return static_cast<int32_t>(keyChar);
    const auto c = static_cast<char32_t>(keyCode);
    const bool shifted = (metaState & (kModShiftL | kModShiftR)) != 0;
    return static_cast<int32_t>(shifted ? c : lower(c));
}

// Adds the scroll offset to the view position, divides by the scale and clamps to the framebuffer.
// At scale 2, position 150 with scroll 50 gives 100; in a framebuffer 100 wide that becomes 99,
// the last column. An empty framebuffer gives 0.
Point mapToFramebuffer(PointF view, PointF scroll, double scale, int32_t fbWidth,
                       int32_t fbHeight) {
    // Written as a negation so that NaN is replaced too, along with zero and negative scales.
    if (!(scale > 0)) scale = 1;
    const auto axis = [scale](double pos, double off, int32_t size) {
        const double v = std::round((pos + off) / scale);
        if (size <= 0 || v < 0) return int32_t{0};
        // Compared as double before the cast, since converting a value too large for int32_t would
        // be undefined.
        return v > size - 1 ? size - 1 : static_cast<int32_t>(v);
    };
    return {axis(view.x, scroll.x, fbWidth), axis(view.y, scroll.y, fbHeight)};
}

bool shouldSendMove(int64_t lastMoveMs, int64_t nowMs) {
    return nowMs - lastMoveMs >= kMoveIntervalMs;
}

int32_t buttonMask(MouseButton button) {
    switch (button) {
        case MouseButton::Left:
            return kButtonLeft;
        case MouseButton::Middle:
            return kButtonMiddle;
        case MouseButton::Right:
            return kButtonRight;
    }
    // A value without a case above sets no button bit.
    return 0;
}

namespace {
// The distance is taken per axis, so the area is a square around b, edges included.
bool nearTo(PointF a, PointF b) {
    return std::abs(a.x - b.x) <= ClickTracker::kDoubleClickDistance &&
           std::abs(a.y - b.y) <= ClickTracker::kDoubleClickDistance;
}
}  // namespace

// Moves the second press of a double click onto the position of the first, so that a small hand
// movement between them does not give the remote side two separate clicks. A last release time of
// 0 means there is no click to join.
PointF ClickTracker::press(PointF pos, int64_t nowMs) {
    const bool merge = FLastMouseUpTime != 0 && nowMs - FLastMouseUpTime < kDoubleClickMs &&
                       nearTo(pos, FMousePosDown);
    if (!merge) FMousePosDown = pos;
    FMousePos = FMousePosDown;
    return FMousePosDown;
}

// The second release of a double click returns the position that press stored, and sets the time
// to 0 so that a third click starts afresh. Any other release returns its own position, which a
// drag needs in order to end where the button was let go.
PointF ClickTracker::release(PointF pos, int64_t nowMs) {
    if (FLastMouseUpTime != 0 && nowMs - FLastMouseUpTime < kDoubleClickMs &&
        nearTo(pos, FMousePos)) {
        FLastMouseUpTime = 0;
    } else {
        FMousePos = pos;
        FLastMouseUpTime = nowMs;
    }
    return FMousePos;
}

// Every count other than two, including zero and three, gives the left button.
int32_t buttonForTouchCount(int32_t touchCount) {
    return touchCount == 2 ? kButtonRight : kButtonLeft;
}

bool isLongTap(int64_t touchDownMs, int64_t nowMs, bool panned) {
    return !panned && nowMs - touchDownMs > kLongTapMs;
}

bool wheelBurstDue(int64_t lastBurstMs, int64_t nowMs) {
    // 0 stands for "no burst yet" and lets the first one through at once.
    return lastBurstMs == 0 || nowMs - lastBurstMs >= kWheelBurstIntervalMs;
}

// Builds the press and the release of one key with the ticked modifiers. The press carries the
// bits and the release carries none. keysymOrChar is used if it is not 0, otherwise the keysym is
// looked up by keyCode; a code the table does not know leaves keysym 0.
SpecialKeyResult specialKey(int32_t keyCode, int32_t keysymOrChar, const SpecialKeyBoxes& boxes,
                            bool desktopMac) {
    SpecialKeyResult r;
    int32_t bits = 0;
    int32_t key = keysymOrChar;
    if (boxes.cbShift) {
        bits |= kModShiftL;
        if (key >= 'a' && key <= 'z') key -= 'a' - 'A';
    }
    if (boxes.cbCtrl) bits |= kModCtrlL;
    if (boxes.cbAltL) bits |= kModAltL;
    if (boxes.cbAltR) bits |= kModAltR;
    if (boxes.cbSuper) bits |= kModCommand;

    // The comparison is for equality, so Ctrl+Shift+C is not a copy. On a Mac desktop the left Alt
    // bit is tested because modifierBits sends the Command key as that bit.
    if (bits == (desktopMac ? kModAltL : kModCtrlL)) {
        r.copy = key == 'c' || key == 'C';
        r.paste = key == 'v' || key == 'V';
    }
    if (key == 0) {
        const rfb::MetaKey* base = rfb::metaKeys().findByKeyEvent(keyCode);
        key = base != nullptr ? base->keySym : 0;
    }
    r.down.push_back(RfbEvent::key(key, bits, true));
    r.up.push_back(RfbEvent::key(key, 0, false));
    return r;
}

// --- InputTranslator: keyboard ------------------------------------------------------------

void InputTranslator::noteModifierKey(int32_t keyCode, bool down) {
    switch (keyCode) {
        case 16:
            m_held.shiftL = down;
            break;
        case 161:
            m_held.shiftR = down;
            break;
        case 17:
        case 162:
            m_held.ctrlL = down;
            break;
        case 163:
            m_held.ctrlR = down;
            break;
        case 18:
        case 164:
            m_held.altL = down;
            break;
        case 165:
            m_held.altR = down;
            break;
        default:
            break;
    }
}

// Combines the modifier state reported with the event and the keys noted in m_held. The side flags
// stay set across events until the reported state is 0 or onKeyUp clears them. It may also rewrite
// in, so callers must read the key code and character after this call.
uint32_t InputTranslator::shiftStateForKey(KeyInput& in, const InputContext& ctx) {
    const uint32_t s = in.shift;
    if (s == 0) FCtrlL = FCtrlR = FAltL = FAltR = false;
    FCtrlL = FCtrlL || m_held.ctrlL;
    FCtrlR = FCtrlR || m_held.ctrlR;
    FAltL = FAltL || m_held.altL;
    FAltR = FAltR || m_held.altR;
    FShiftR = m_held.shiftR;
    if (in.keyCode == 17 && s == kCtrlState && !FAltR) FCtrlL = true;

    uint32_t out = 0;
    // With the right Alt key held, a reported Control is dropped at first, because it may be just
    // a part of AltGr; the block below adds it again where it is wanted.
    if (((s & kCtrlState) != 0 || FCtrlL) && !FAltR) out |= kCtrlState;
    if ((s & kShiftState) != 0) out |= kShiftState;
    if ((s & kAltState) != 0 || FAltL) out |= kAltState;
    // AltGr: Alt, and on Windows and Mac desktops Control as well (their AltGr is Ctrl+Alt).
    // A character typed through AltGr ("€", "|") goes without them: it holds AltGr's effect
    // already, the server picks the keys for it, and with Control or Alt down the partner
    // takes it for a shortcut and types nothing.
    const bool typedThroughAltGr = in.keyChar != 0 && in.keyChar != 160;
    if (FAltR && !typedThroughAltGr) {
        if (!isAltKey(in.keyCode)) out |= kAltState;
        if (!ctx.desktopUnix && !isCtrlKey(in.keyCode)) out |= kCtrlState;
    }
    out |= s & kCommandState;

    // Alt with Space can arrive as a no-break space (160). It is turned back into the Space key,
    // code 32 without a character, so that the partner gets Alt+Space.
    if (!ctx.desktopUnix && in.keyChar == 160 && (out & kAltState) != 0) {
        in.keyCode = 32;
        in.keyChar = 0;
    }
    return out;
}

// Turns the modifier state into event bits, with the side taken from the flags of
// shiftStateForKey. On a Mac desktop Alt and Command change places: Command+C goes out with the
// left Alt bit, Option with the Command bit.
int32_t InputTranslator::modifierBits(uint32_t shift, const InputContext& ctx) const {
    int32_t bits = 0;
    if ((shift & kShiftState) != 0) bits |= FShiftR ? kModShiftR : kModShiftL;
    if ((shift & kAltState) != 0)
        bits |= ctx.desktopMac ? kModCommand : FAltR ? kModAltR : kModAltL;
    if ((shift & kCtrlState) != 0) bits |= FCtrlR ? kModCtrlR : kModCtrlL;
    if ((shift & kCommandState) != 0) bits |= ctx.desktopMac ? kModAltL : kModCommand;
    return bits;
}

int32_t InputTranslator::mouseModifiers(uint32_t shift, const InputContext& ctx) const {
    return modifierBits(shift, ctx);
}

// The modifier state is updated before the tests that may drop the key, so it stays right while
// remote input is off or another window is in front.
KeyResult InputTranslator::keyDown(KeyInput in, const InputContext& ctx, int64_t nowMs) {
    KeyResult r;
    normalise(in);
    if (in.keyCode == 0 && in.keyChar == 0) return r;
    noteModifierKey(in.keyCode, true);
    const uint32_t shift = shiftStateForKey(in, ctx);
    m_ignoreNextKeyUp = false;
    if (!ctx.remoteInput || ctx.otherWindowInFront) return r;

    int32_t code = in.keyCode;
    if (code == 16 && !ctx.desktopUnix) code = 93;
    if (code == 20 || code == 144) return r;
    if (code == 137) {
        r.hideMenu = true;
        return r;
    }
    // The right-hand modifiers send no press of their own; they reach the partner as modifier bits
    // of the keys that follow.
    if (code == 161 || code == 163 || code == 165) return r;
    if (ctx.menuShown || (ctx.textFieldShown && code != 0)) {
        r.leftToControls = true;
        return r;
    }

    const uint32_t clipModifier = ctx.desktopMac ? kCommandState : kCtrlState;
    if ((shift & clipModifier) != 0) {
        // Both tests are needed: Ctrl+C usually comes as a control character, which normalise
        // drops, so its code 67 matches, while Command+C with the character "c" has lost its code
        // and matches by character.
        r.copy = code == 67 || lower(in.keyChar) == 'c';
        r.paste = code == 86 || lower(in.keyChar) == 'v';
    }

    char32_t keyChar = in.keyChar;
    if (in.keypad) {
        // The flag set here tells onKeyUp that the release of this character belongs to the
        // keypad, since the release is not tested for in.keypad.
        for (const NumpadKey& k : kNumpadKeys) {
            if (keyChar != k.ch) continue;
            code = k.downCode;
            keyChar = 0;
            (k.ch == '/'   ? FNumpadDivide
             : k.ch == '*' ? FNumpadMultiply
             : k.ch == '-' ? FNumpadMinus
                           : FNumpadAdd) = true;
        }
    }
    r.events = processLocalKeyEvent(keyChar, code, 1, modifierBits(shift, ctx), ctx, nowMs);
    FLastKeyDown = code;
    return r;
}

// Mirrors keyDown, but goes through to the end even if nothing is sent, because the side flags
// must be cleared in any case.
KeyResult InputTranslator::onKeyUp(KeyInput in, const InputContext& ctx, int64_t nowMs) {
    KeyResult r;
    normalise(in);
    if (in.keyCode == 0 && in.keyChar == 0) return r;
    noteModifierKey(in.keyCode, false);
    const uint32_t shift = shiftStateForKey(in, ctx);
    const int32_t origCode = in.keyCode;

    // At most one release is swallowed: the mark is used up here, and a new press cancels it as
    // well.
    const bool ignored = m_ignoreNextKeyUp;
    m_ignoreNextKeyUp = false;
    int32_t code = in.keyCode;
    char32_t keyChar = in.keyChar;
    if (code == 16 && !ctx.desktopUnix) code = 93;
    const bool send = ctx.remoteInput && !ignored && code != 20 && code != 144;
    if (send) {
        for (const NumpadKey& k : kNumpadKeys) {
            bool& flag = k.ch == '/'   ? FNumpadDivide
                         : k.ch == '*' ? FNumpadMultiply
                         : k.ch == '-' ? FNumpadMinus
                                       : FNumpadAdd;
            if (keyChar != k.ch || !flag) continue;
            code = k.upCode;
            keyChar = 0;
            flag = false;
            break;
        }
        if (ctx.textFieldShown) {
            // The press of such a key was left to the text field, so press and release are both
            // made now, without modifiers. The press must be translated first: it puts the keysym
            // into lastKeyDowns, where the release looks for it. Return (13) is left out.
            if (code != 0 && code != 13) {
                RfbEvents down = processLocalKeyEvent(keyChar, code, 1, 0, ctx, nowMs);
                RfbEvents up = processLocalKeyEvent(keyChar, code, 2, 0, ctx, nowMs);
                r.events = std::move(down);
                r.events.insert(r.events.end(), up.begin(), up.end());
            }
        } else if (!ctx.otherWindowInFront && !ctx.menuShown) {
            r.events = processLocalKeyEvent(keyChar, code, 2, modifierBits(shift, ctx), ctx, nowMs);
            // Shift+Alt and Shift+Ctrl switch the keyboard layout on Windows: repeat the
            // released key alone so that the remote side sees the combination end.
            if (!FAltR && in.shift == kShiftState && (code == 164 || code == 17)) {
                for (int32_t action : {1, 2}) {
                    RfbEvents more = processLocalKeyEvent(keyChar, code, action, 0, ctx, nowMs);
                    r.events.insert(r.events.end(), more.begin(), more.end());
                }
            }
        }
    }

    // Cleared only after the events are built, because modifierBits above still needs the flags to
    // choose between left and right. Releasing the right Alt key also clears the left Control
    // flag, which AltGr may have set.
    if ((origCode == 17 && FCtrlL) || origCode == 162) FCtrlL = false;
    if ((origCode == 17 && FCtrlR) || origCode == 163) FCtrlR = false;
    if ((origCode == 18 && FAltL) || origCode == 164) FAltL = false;
    if ((origCode == 18 && FAltR) || origCode == 165) FAltR = FCtrlL = false;
    return r;
}

RfbEvents InputTranslator::focusLost() {
    RfbEvents out;
    // A slot holding 0 is free; each other slot is a keysym whose release has not been seen.
    for (int32_t& k : lastKeyDowns) {
        if (k != 0) out.push_back(RfbEvent::key(k, 0, false));
        k = 0;
    }
    // An up event without keysym and modifiers releases every modifier still reported down.
    out.push_back(RfbEvent::key(0, 0, false));
    m_held = Held{};
    FShiftR = FCtrlL = FCtrlR = FAltL = FAltR = false;
    FNumpadDivide = FNumpadMultiply = FNumpadMinus = FNumpadAdd = false;
    cameraButtonDown = false;
    return out;
}

// Keeps lastKeyDowns in step with the events. A repeated press, as from a held key, finds its old
// slot again and so takes up just one.
void InputTranslator::track(int32_t keysym, bool down, RfbEvents& out, int32_t metaState) {
    if (down) {
        auto slot = std::find(lastKeyDowns.begin(), lastKeyDowns.end(), keysym);
        if (slot == lastKeyDowns.end())
            slot = std::find(lastKeyDowns.begin(), lastKeyDowns.end(), 0);
        // With all slots taken, the remembered keys are forgotten and the new one gets the first
        // slot.
        if (slot == lastKeyDowns.end()) {
            lastKeyDowns.fill(0);
            slot = lastKeyDowns.begin();
        }
        *slot = keysym;
        return;
    }
    auto slot = std::find(lastKeyDowns.begin(), lastKeyDowns.end(), keysym);
    if (slot != lastKeyDowns.end()) {
        *slot = 0;
    } else {
        // The press was never seen (it went to another window): send it first.
        out.push_back(RfbEvent::key(keysym, metaState, true));
        lastKeyDowns.fill(0);
    }
}

// The common last step for keys: evt_action 1 is a press, 2 a release. It returns the events and
// updates lastKeyDowns, pointerMask and cameraButtonDown.
RfbEvents InputTranslator::processLocalKeyEvent(char32_t keyChar, int32_t keyCode,
                                                int32_t evt_action, int32_t meta_state,
                                                const InputContext& ctx, int64_t nowMs) {
    RfbEvents out;
    const bool down = evt_action == 1;
    // These two codes become wheel buttons at the last pointer position and produce no key event.
    if (keyCode == 174 || keyCode == 175) {
        const int32_t button = keyCode == 174 ? kWheelDown : kWheelUp;
        if (down) {
            if (button != MouseScrollButton) {
                pointerMask |= button;
                out = MouseScroll(button, 200, nowMs);
            }
        } else {
            pointerMask &= ~button;
        }
        out.push_back(RfbEvent::pointer(mouseX, mouseY, meta_state, pointerMask, !down));
        return out;
    }
    // Noted before the protocol test, so the state is kept up even while no key events can be
    // made.
    if (keyCode == 136) cameraButtonDown = down;
    if (!ctx.inNormalProtocol) return out;

    const int32_t keysym = keysymForKeyCode(keyChar, keyCode, meta_state);
    // Has to come before the key's own event is added, because for a release track may first put
    // the missing press into out.
    if (isTracked(keyChar, keyCode)) track(keysym, down, out, meta_state);
    out.push_back(RfbEvent::key(keysym, meta_state, down));
    return out;
}

// Types each character as a press and release without modifiers. A carriage return becomes the
// Return key and other characters below 32 are skipped, so "a\r\nb" gives a, Return, b: six
// events.
RfbEvents InputTranslator::sendText(std::string_view s) {
    RfbEvents out;
    for (char32_t c : codePoints(s)) {
        int32_t keysym = static_cast<int32_t>(c);
        if (c == 13) {
            keysym = rfb::metaKeys().findByKeyEvent(13)->keySym;
        } else if (c < 32) {
            continue;
        }
        out.push_back(RfbEvent::key(keysym, 0, true));
        out.push_back(RfbEvent::key(keysym, 0, false));
    }
    return out;
}

// A mouse combination clicks at the last pointer position, with its buttons in the first event and
// mask 0 in the second. Modifier flags go with both, whereas for a key the release has none.
RfbEvents InputTranslator::sendMetaKey(const rfb::MetaKeyCombination& meta) const {
    if (meta.isMouseClick()) {
        return {
            RfbEvent::pointer(mouseX, mouseY, meta.getMetaFlags(), meta.getMouseButtons(), false),
            RfbEvent::pointer(mouseX, mouseY, meta.getMetaFlags(), 0, true)};
    }
    return {RfbEvent::key(meta.getKeySym(), meta.getMetaFlags(), true),
            RfbEvent::key(meta.getKeySym(), 0, false)};
}

// --- InputTranslator: pointer -------------------------------------------------------------

RfbEvents InputTranslator::processPointerEvent(int32_t x, int32_t y, int32_t action,
                                               int32_t modifiers, bool mouseIsDown,
                                               int32_t mouseButton, const InputContext& ctx) {
    if (!ctx.inNormalProtocol) return {};
    if (action == 0 || (action == 2 && mouseIsDown)) pointerMask = mouseButton;
    if (action == 1) pointerMask = 0;
    // The inner max keeps the upper bound from falling below 0 for an empty framebuffer, which
    // std::clamp does not allow.
    mouseX = std::clamp(x, 0, std::max(0, ctx.framebufferWidth - 1));
    mouseY = std::clamp(y, 0, std::max(0, ctx.framebufferHeight - 1));
    return {RfbEvent::pointer(mouseX, mouseY, modifiers, pointerMask, action == 1)};
}

// One call is one wheel step, a press and a release of the wheel button, whatever the size of
// delta; just its sign matters.
RfbEvents InputTranslator::wheel(int32_t delta, int32_t x, int32_t y, int32_t modifiers,
                                 const InputContext& ctx) {
    const int32_t button = delta > 0 ? kWheelUp : kWheelDown;
    RfbEvents out = processPointerEvent(x, y, 0, modifiers, true, button, ctx);
    RfbEvents up = processPointerEvent(x, y, 1, modifiers, false, button, ctx);
    out.insert(out.end(), up.begin(), up.end());
    return out;
}

// Makes one wheel step unless the last one was less than delayMs ago. With a delay of 200, a step
// at 1000 blocks a call at 1150 and lets one at 1200 through. A blocked call leaves the stored
// time alone, so repeated calls do not extend the wait.
RfbEvents InputTranslator::MouseScroll(int32_t scrollButton, int64_t delayMs, int64_t nowMs) {
    if (MouseScrollLastTime != 0 && nowMs - MouseScrollLastTime < delayMs) return {};
    MouseScrollLastTime = nowMs;
    MouseScrollButton = scrollButton;
    return {RfbEvent::pointer(mouseX, mouseY, 0, scrollButton, false),
            RfbEvent::pointer(mouseX, mouseY, 0, 0, true)};
}

}  // namespace viewer
