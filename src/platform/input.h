// Keyboard and mouse actions on the desktop, and the keyboard layout they are typed on.
#pragma once

#include <cstdint>
#include <span>
#include <utility>

namespace wayfern::platform {

enum class InputKind : std::int32_t {
  Move = 0,    // absolute pointer move to (X, Y)
  Button = 1,  // mouse Button pressed or released
  Wheel = 2,   // vertical wheel by Amount
  HWheel = 3,  // horizontal wheel by Amount
  Key = 4,     // physical key Scan (+Extended) pressed or released
  Char = 5,    // Char typed as a Unicode key event, pressed or released
};

struct InputEvent {
  InputKind Kind = InputKind::Move;
  std::int64_t X = 0;  // virtual-desktop pixels
  std::int64_t Y = 0;
  std::int64_t Button = 0;  // 0 left, 1 right, 2 middle, 3 and others the extra buttons
  bool Down = false;
  std::int64_t Amount = 0;  // wheel units, 120 per notch
  std::int64_t Scan = 0;    // set-1 scan code without the E0 prefix
  bool Extended = false;    // the key carries the E0 prefix
  char16_t Char = 0;        // one UTF-16 code unit

  bool operator==(const InputEvent&) const = default;
};

// All events in one native injection; an empty list does nothing.
void Inject(std::span<const InputEvent> events);

struct CharKeyResult {
  int Scan = 0;
  bool Shift = false;  // the key needs Shift to type the character
  bool Ok = false;     // a key on the current layout types the character
};

// The key that types the character on the current layout. Characters outside the Basic
// Multilingual Plane never have one.
CharKeyResult CharKey(char32_t character);
// The UTF-16 unit the key types on the current layout, 0 when nothing printable.
char16_t KeyChar(int scan, bool extended, bool shift);
bool CapsLock();
// Pointer position in desktop pixels.
std::pair<int, int> CursorPos();

}  // namespace wayfern::platform
