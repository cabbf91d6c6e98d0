/*
 * Checks the translation of Qt key codes to Windows virtual-key codes with one table, each row
 * passing through the same call and comparison. The Qt code alone does not settle the result: the
 * keypad flag separates keys that share a code, and the native keysym separates left from right
 * modifiers.
 */
#include "app/QtKeys.h"

#include <gtest/gtest.h>

#include <Qt>
#include <cstdint>

TEST(QtKeysTest, MapsQtKeysToVirtualKeyCodes) {
    struct Case {
        const char* name;
        int qtKey;
        // Qt::Key_5 gives 53 from the main row but 101 with this set.
        bool keypad;
        // X11 keysym, or 0 where the row does not depend on it. Qt::Key_Shift with 0xFFE2 gives
        // 161, the right-hand code, while 0xFFE1 gives the general 16; left Alt, by contrast, has
        // its own 164.
        uint32_t native;
        // 0 is the expected answer for keys that have no virtual key here, such as dead accents
        // and "!".
        int32_t vk;
    };
    const Case cases[] = {
        {"A", Qt::Key_A, false, 0, 65},
        {"5", Qt::Key_5, false, 0, 53},
        {"keypad 5", Qt::Key_5, true, 0, 101},
        {"F5", Qt::Key_F5, false, 0, 116},
        {"F12", Qt::Key_F12, false, 0, 123},
        {"Left", Qt::Key_Left, false, 0, 37},
        {"Down", Qt::Key_Down, false, 0, 40},
        {"Home", Qt::Key_Home, false, 0, 36},
        {"Return", Qt::Key_Return, false, 0, 13},
        {"keypad Enter", Qt::Key_Enter, true, 0, 13},
        {"Backtab", Qt::Key_Backtab, false, 0, 9},
        {"Escape", Qt::Key_Escape, false, 0, 27},
        {"keypad /", Qt::Key_Slash, true, 0, 111},
        {"/", Qt::Key_Slash, false, 0, 191},
        {"keypad *", Qt::Key_Asterisk, true, 0, 106},
        {"keypad -", Qt::Key_Minus, true, 0, 109},
        {"-", Qt::Key_Minus, false, 0, 189},
        {"left Shift", Qt::Key_Shift, false, 0xFFE1, 16},
        {"right Shift", Qt::Key_Shift, false, 0xFFE2, 161},
        {"left Control", Qt::Key_Control, false, 0xFFE3, 17},
        {"right Control", Qt::Key_Control, false, 0xFFE4, 163},
        {"left Alt", Qt::Key_Alt, false, 0xFFE9, 164},
        {"right Alt", Qt::Key_Alt, false, 0xFFEA, 165},
        {"Alt as level-3 shift", Qt::Key_Alt, false, 0xFE03, 165},
        {"AltGr", Qt::Key_AltGr, false, 0, 165},
        {"Super_L", Qt::Key_Super_L, false, 0, 91},
        {"Meta right", Qt::Key_Meta, false, 0xFFEC, 92},
        {"Menu", Qt::Key_Menu, false, 0, 93},
        {"Caps Lock", Qt::Key_CapsLock, false, 0, 20},
        {"Volume up", Qt::Key_VolumeUp, false, 0, 175},
        {"dead acute", Qt::Key_Dead_Acute, false, 0, 0},
        {"É (character only)", Qt::Key_Eacute, false, 0, 0},
        {"!", Qt::Key_Exclam, false, 0, 0},
    };
    for (const Case& c : cases) {
        // Puts the row's name into a failure message, since the comparison below reports just
        // numbers and the loop goes on after a mismatch.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(app::virtualKeyFromQtKey(c.qtKey, c.keypad, c.native), c.vk);
    }
}
