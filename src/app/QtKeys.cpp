/*
 * Turns a Qt key into a Windows virtual-key code without keeping any state. Digits, letters and
 * function keys are ranges and are computed; the remaining keys go through one switch. The keypad
 * flag picks between the two codes of keys that exist twice, and the native keysym picks the side
 * of a modifier.
 */
#include "app/QtKeys.h"

#include <Qt>

namespace app {

namespace {

// X keysyms Qt reports as native virtual keys of the right-hand modifiers.
constexpr uint32_t kXkShiftR = 0xFFE2;
constexpr uint32_t kXkControlR = 0xFFE4;
constexpr uint32_t kXkMetaR = 0xFFE8;
constexpr uint32_t kXkAltR = 0xFFEA;
constexpr uint32_t kXkSuperR = 0xFFEC;
constexpr uint32_t kXkIsoLevel3Shift = 0xFE03;  // AltGr

}  // namespace

int32_t virtualKeyFromQtKey(int qtKey, bool keypad, uint32_t nativeVirtualKey) {
    // Qt's digit keys have their ASCII values, as do the Windows codes: 7 on the main row stays
    // 55, on the keypad it becomes 96 + 7 = 103.
    if (qtKey >= '0' && qtKey <= '9') return keypad ? 96 + (qtKey - '0') : qtKey;
    if (qtKey >= 'A' && qtKey <= 'Z') return qtKey;
    // F1 gives 112, F5 gives 116 and F24 gives 135.
    if (qtKey >= Qt::Key_F1 && qtKey <= Qt::Key_F24) return 112 + (qtKey - Qt::Key_F1);
    switch (qtKey) {
        case ' ':
            return 32;
        case '*':
            return 106;
        case '+':
            return keypad ? 107 : 187;
        case '-':
        case '_':
            return keypad ? 109 : 189;
        case '/':
            return keypad ? 111 : 191;
        case '.':
            return keypad ? 110 : 190;
        case ',':
            return keypad ? 108 : 188;
        // Qt reports the character a key produces, Windows the key itself. Both characters of a
        // key on the US layout therefore share one code, here 186; Shift travels separately.
        case ';':
        case ':':
            return 186;
        case '=':
            return 187;
        case '<':
            return 188;
        case '>':
            return 190;
        case '?':
            return 191;
        case '`':
        case '~':
            return 192;
        case '[':
        case '{':
            return 219;
        case '\\':
        case '|':
            return 220;
        case ']':
        case '}':
            return 221;
        case '\'':
        case '"':
            return 222;
        case Qt::Key_Escape:
            return 27;
        case Qt::Key_Tab:
        // Qt reports Shift+Tab as Backtab, but it is the same key.
        case Qt::Key_Backtab:
            return 9;
        case Qt::Key_Backspace:
            return 8;
        case Qt::Key_Return:
        // Enter is the keypad's key in Qt; Windows has one code for both.
        case Qt::Key_Enter:
            return 13;
        case Qt::Key_Insert:
            return 45;
        case Qt::Key_Delete:
            return 46;
        case Qt::Key_Pause:
            return 19;
        case Qt::Key_Print:
        case Qt::Key_SysReq:
            return 44;
        case Qt::Key_Home:
            return 36;
        case Qt::Key_End:
            return 35;
        case Qt::Key_Left:
            return 37;
        case Qt::Key_Up:
            return 38;
        case Qt::Key_Right:
            return 39;
        case Qt::Key_Down:
            return 40;
        case Qt::Key_PageUp:
            return 33;
        case Qt::Key_PageDown:
            return 34;
        case Qt::Key_CapsLock:
            return 20;
        case Qt::Key_NumLock:
            return 144;
        case Qt::Key_ScrollLock:
            return 145;
        case Qt::Key_Menu:
            return 93;
        case Qt::Key_Back:
            return 137;
        case Qt::Key_Camera:
            return 136;
        case Qt::Key_VolumeDown:
            return 174;
        case Qt::Key_VolumeUp:
            return 175;
        // Modifiers: the generic code for the left key (the key tables know it), the sided
        // code for the right one, whose effect travels as a modifier bit.
        case Qt::Key_Shift:
            // An unknown keysym (0) falls to the generic 16.
            return nativeVirtualKey == kXkShiftR ? 161 : 16;
        case Qt::Key_Control:
            return nativeVirtualKey == kXkControlR ? 163 : 17;
        case Qt::Key_Alt:
            // Alt has a sided code either way: 165 for the right key or AltGr, otherwise 164.
            return nativeVirtualKey == kXkAltR || nativeVirtualKey == kXkIsoLevel3Shift ? 165 : 164;
        case Qt::Key_AltGr:
            return 165;
        case Qt::Key_Super_L:
            return 91;
        case Qt::Key_Super_R:
            return 92;
        case Qt::Key_Meta:
            return nativeVirtualKey == kXkSuperR || nativeVirtualKey == kXkMetaR ? 92 : 91;
        default:
            return 0;
    }
}

}  // namespace app
