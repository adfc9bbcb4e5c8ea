/*
 * Turns input events and keyboard layout questions into calls on the native wf layer, and its
 * integer flags back into bools. Inject hands a whole list over in one call, while the other
 * functions are single lookups that keep no state.
 */
#include "platform/input.h"

#include <vector>

#include "platform/native_call.h"
#include "wf.h"

namespace wayfern::platform {

void Inject(std::span<const InputEvent> events) {
  if (events.empty()) return;
  std::vector<wf_input> native;
  native.reserve(events.size());
  for (const InputEvent& event : events) {
    // Kind crosses as its plain number, so the InputKind values must match those the native side
    // uses.
    native.push_back(wf_input{.kind = static_cast<std::int32_t>(event.Kind),
                              .x = detail::Narrow(event.X),
                              .y = detail::Narrow(event.Y),
                              .button = detail::Narrow(event.Button),
                              .down = event.Down ? 1 : 0,
                              .amount = detail::Narrow(event.Amount),
                              .scan = detail::Narrow(event.Scan),
                              .extended = event.Extended ? 1 : 0,
                              .ch = event.Char});
  }
  wf_inject(native.data(), static_cast<std::int32_t>(native.size()));
}

CharKeyResult CharKey(char32_t character) {
  // The native call takes 16 bits, so without this test U+1F600 would be cut to 0xF600 and looked
  // up as another character.
  if (character > 0xFFFF) return {};
  std::int32_t shift = 0;
  const std::int32_t scan = wf_char_key(static_cast<std::uint16_t>(character), &shift);
  return CharKeyResult{.Scan = scan, .Shift = shift != 0, .Ok = scan != 0};
}

char16_t KeyChar(int scan, bool extended, bool shift) {
  return wf_key_char(scan, extended ? 1 : 0, shift ? 1 : 0);
}

bool CapsLock() { return wf_caps_lock() != 0; }

std::pair<int, int> CursorPos() {
  std::int32_t x = 0;
  std::int32_t y = 0;
  wf_cursor_pos(&x, &y);
  return {x, y};
}

}  // namespace wayfern::platform
