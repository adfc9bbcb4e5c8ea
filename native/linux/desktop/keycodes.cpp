#include "linux/desktop/keycodes.h"

#include <array>

namespace wf_desktop {
namespace {

struct ExtendedKey {
  uint8_t scan;
  uint8_t keycode;
};

// Keys with the E0 prefix, from the evdev keymap.
constexpr ExtendedKey kExtendedKeys[] = {
    {0x1C, 104},  // keypad Enter
    {0x1D, 105},  // right Ctrl
    {0x35, 106},  // keypad /
    {0x37, 107},  // Print Screen
    {0x38, 108},  // right Alt (AltGr)
    {0x45, 77},   // Num Lock (sent with the prefix by Windows)
    {0x46, 127},  // Pause (Ctrl+Break)
    {0x47, 110},  // Home
    {0x48, 111},  // Up
    {0x49, 112},  // Page Up
    {0x4B, 113},  // Left
    {0x4D, 114},  // Right
    {0x4F, 115},  // End
    {0x50, 116},  // Down
    {0x51, 117},  // Page Down
    {0x52, 118},  // Insert
    {0x53, 119},  // Delete
    {0x5B, 133},  // left Windows
    {0x5C, 134},  // right Windows
    {0x5D, 135},  // Menu
    {0x5E, 124},  // Power
    {0x5F, 150},  // Sleep
    {0x20, 121},  // Mute
    {0x2E, 122},  // Volume Down
    {0x30, 123},  // Volume Up
    {0x22, 172},  // Play/Pause
    {0x24, 174},  // Stop
    {0x10, 173},  // Previous track
    {0x19, 171},  // Next track
};

// Keys without the prefix outside the block where keycode = scan + 8.
constexpr ExtendedKey kOtherKeys[] = {
    {0x59, 125},                                                      // keypad =
    {0x64, 191}, {0x65, 192}, {0x66, 193}, {0x67, 194}, {0x68, 195},  // F13 to F17
    {0x69, 196}, {0x6A, 197}, {0x6B, 198}, {0x6C, 199}, {0x6D, 200},  // F18 to F22
    {0x6E, 201}, {0x76, 202},                                         // F23, F24
};

bool InDirectBlock(int scan) {
  return (scan >= 0x01 && scan <= 0x53) || (scan >= 0x56 && scan <= 0x58);
}

constexpr std::array<uint8_t, 0x53 + 3> MakeTypingOrder() {
  std::array<uint8_t, 0x53 + 3> order{};
  std::size_t next = 0;
  for (int scan = 0x01; scan <= 0x58; ++scan) {
    if ((scan >= 0x54 && scan <= 0x55) || scan == 0x37 || (scan >= 0x47 && scan <= 0x53)) continue;
    order[next++] = static_cast<uint8_t>(scan);
  }
  order[next++] = 0x37;
  for (int scan = 0x47; scan <= 0x53; ++scan) order[next++] = static_cast<uint8_t>(scan);
  return order;
}

constexpr auto kTypingOrder = MakeTypingOrder();

}  // namespace

int KeycodeForScan(int scan, bool extended) {
  if (extended) {
    for (const auto& key : kExtendedKeys) {
      if (key.scan == scan) return key.keycode;
    }
    return 0;
  }
  if (InDirectBlock(scan)) return scan + 8;
  for (const auto& key : kOtherKeys) {
    if (key.scan == scan) return key.keycode;
  }
  return 0;
}

std::span<const uint8_t> TypingScanOrder() { return kTypingOrder; }

bool KeycodeHasScan(int keycode) {
  if (InDirectBlock(keycode - 8)) return true;
  for (const auto& key : kExtendedKeys) {
    if (key.keycode == keycode) return true;
  }
  for (const auto& key : kOtherKeys) {
    if (key.keycode == keycode) return true;
  }
  return false;
}

}  // namespace wf_desktop
