// Qt's key codes to the Windows virtual-key codes that the viewer's key translation works
// with, so that the core needs no Qt header. Free function; any thread.
#pragma once

#include <cstdint>

namespace app {

// Qt::Key value (as a plain int) to a Windows virtual-key code; 0 for keys without one (dead
// keys, most symbols: their character is sent instead). nativeVirtualKey is the X keysym Qt
// reports on X11; it tells left from right modifiers (0: unknown, taken as left). AltGr
// counts as right Alt.
int32_t virtualKeyFromQtKey(int qtKey, bool keypad, uint32_t nativeVirtualKey = 0);

}  // namespace app
