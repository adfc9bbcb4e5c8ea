// PC keyboard scan codes (set 1 make codes, with the E0 prefix as a separate flag) and the X
// keycodes of the evdev keymap that the X server uses for the same physical keys.
#pragma once

#include <cstdint>
#include <span>

namespace wf_desktop {

// The X keycode of a key, 0 when the key has none.
int KeycodeForScan(int scan, bool extended);

// The scan codes without the E0 prefix whose keys can type characters, main block first and the
// keypad last, in the order in which a character is looked for.
std::span<const uint8_t> TypingScanOrder();

// True when the keycode belongs to one of the keys above or any other key of the table; keycodes
// outside the table are free for typing characters by their code.
bool KeycodeHasScan(int keycode);

}  // namespace wf_desktop
