// Characters and keys on the X server's current keyboard layout (XKB group) and lock state.
#pragma once

#include <cstdint>

namespace wf_desktop {

// The scan code (no E0 prefix) of the key that types the UTF-16 unit with no modifier or with
// Shift alone, main block before keypad; 0 when none does (dead keys, AltGr levels, characters
// the layout lacks). *shift tells whether Shift is needed.
int CharKey(uint16_t unit, bool* shift);
// The one UTF-16 unit the key types with the given Shift state and the current Caps Lock; 0 for
// dead keys, keys without a character and characters outside the 16-bit plane.
uint16_t KeyChar(int scan, bool extended, bool shift);
bool CapsLockOn();

}  // namespace wf_desktop
