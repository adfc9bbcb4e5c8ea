/*
 * Answers which key types a character on the current X keyboard layout, which character a key
 * gives, and whether Caps Lock is on. Each query takes layout_mutex and asks the single
 * LayoutWatcher for a snapshot, which connects if needed, drains pending XKB events, recompiles a
 * stale keymap and fetches the live group and locks. CharKey and KeyChar then work on a temporary
 * xkb_state built from that snapshot. Scan codes become X keycodes through KeycodeForScan, and 0
 * stands for no answer in both directions.
 */
#include "linux/desktop/keyboard_layout.h"

#include <xcb/xcb.h>
// xcb/xkb.h names a member "explicit", a C++ keyword.
#define explicit explicit_
#include <xcb/xkb.h>
#undef explicit
#include <xkbcommon/xkbcommon-x11.h>
#include <xkbcommon/xkbcommon.h>

#include <cstdlib>
#include <mutex>
#include <string>

#include "linux/desktop/keycodes.h"
#include "linux/desktop/x_connection.h"
#include "wf.h"

namespace wf_desktop {
namespace {

// The layout of the X server's core keyboard, kept on an XCB connection of its own. The keymap is
// compiled again only after XKB reports a new keyboard or a changed key that has a scan code;
// the keys this backend remaps for typing characters are left out on purpose.
class LayoutWatcher {
 public:
  ~LayoutWatcher() { Drop(); }

  // The keymap pointer is borrowed from the watcher, which may release it in a later Current call,
  // so it must be used only while layout_mutex is still held.
  struct Snapshot {
    xkb_keymap* keymap = nullptr;
    xkb_layout_index_t group = 0;
    bool caps_lock = false;
  };

  // Fills the snapshot with the current keymap, group and Caps Lock; false without a server.
  bool Current(Snapshot* snapshot) {
    if (!Connect()) return false;
    // Must come before the stale_ test, since it is what sets the flag when the layout has
    // changed.
    TakeEvents();
    if (keymap_ == nullptr || stale_) {
      xkb_keymap* fresh = xkb_x11_keymap_new_from_device(context_, connection_, device_,
                                                         XKB_KEYMAP_COMPILE_NO_FLAGS);
      // On failure the old keymap and stale_ stay as they are, so the next call tries to compile
      // again.
      if (fresh == nullptr) return false;
      if (keymap_ != nullptr) xkb_keymap_unref(keymap_);
      keymap_ = fresh;
      stale_ = false;
    }
    // Asked from the server on every call, a round trip each time, because a group switch or Caps
    // Lock press alone does not make the keymap stale.
    xcb_xkb_get_state_reply_t* state = xcb_xkb_get_state_reply(
        connection_, xcb_xkb_get_state(connection_, static_cast<xcb_xkb_device_spec_t>(device_)),
        nullptr);
    if (state == nullptr) return false;
    snapshot->keymap = keymap_;
    snapshot->group = state->group;
    snapshot->caps_lock = (state->lockedMods & XCB_MOD_MASK_LOCK) != 0;
    std::free(state);
    return true;
  }

 private:
  bool Connect() {
    std::string name = DisplayName();
    if (connection_ != nullptr && (xcb_connection_has_error(connection_) || name != name_)) Drop();
    if (connection_ != nullptr) return true;
    if (context_ == nullptr) context_ = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
    if (context_ == nullptr) return false;
    xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(connection)) {
      // xcb_connect returns an object even when it fails, and that object still has to be
      // released.
      xcb_disconnect(connection);
      return false;
    }
    uint8_t event_base = 0;
    if (!xkb_x11_setup_xkb_extension(
            connection, XKB_X11_MIN_MAJOR_XKB_VERSION, XKB_X11_MIN_MINOR_XKB_VERSION,
            XKB_X11_SETUP_XKB_EXTENSION_NO_FLAGS, nullptr, nullptr, &event_base, nullptr)) {
      xcb_disconnect(connection);
      return false;
    }
    device_ = xkb_x11_get_core_keyboard_device_id(connection);
    if (device_ < 0) {
      xcb_disconnect(connection);
      return false;
    }
    const uint16_t events = XCB_XKB_EVENT_TYPE_NEW_KEYBOARD_NOTIFY | XCB_XKB_EVENT_TYPE_MAP_NOTIFY;
    const uint16_t map_parts = XCB_XKB_MAP_PART_KEY_TYPES | XCB_XKB_MAP_PART_KEY_SYMS |
                               XCB_XKB_MAP_PART_MODIFIER_MAP |
                               XCB_XKB_MAP_PART_EXPLICIT_COMPONENTS | XCB_XKB_MAP_PART_KEY_ACTIONS |
                               XCB_XKB_MAP_PART_VIRTUAL_MODS | XCB_XKB_MAP_PART_VIRTUAL_MOD_MAP;
    // One set of map parts serves as both the affected and the selected mask, so notices cover
    // exactly these parts.
    xcb_xkb_select_events(connection, static_cast<xcb_xkb_device_spec_t>(device_), events, 0,
                          events, map_parts, map_parts, nullptr);
    xcb_flush(connection);
    // The members are set only after every step has succeeded; until then each failure path closes
    // the local connection itself.
    connection_ = connection;
    event_base_ = event_base;
    name_ = name;
    stale_ = true;
    return true;
  }

  void TakeEvents() {
    while (xcb_generic_event_t* event = xcb_poll_for_event(connection_)) {
      // The mask strips the top bit, which marks events sent by another client. All XKB events
      // share this one code and differ in xkbType, which sits at the same offset in each, so it
      // can be read through the map notify struct.
      if ((event->response_type & 0x7f) == event_base_) {
        auto* any = reinterpret_cast<xcb_xkb_map_notify_event_t*>(event);
        if (any->xkbType == XCB_XKB_NEW_KEYBOARD_NOTIFY) stale_ = true;
        if (any->xkbType == XCB_XKB_MAP_NOTIFY && TouchesScanKeys(*any)) stale_ = true;
      }
      std::free(event);
    }
  }

  static bool TouchesScanKeys(const xcb_xkb_map_notify_event_t& map) {
    // A notice without symbols, actions or types concerns some other part, such as the modifier
    // map, and counts as a change to the layout.
    if (map.nKeySyms == 0 && map.nKeyActs == 0 && map.nTypes == 0) return true;
    for (int key = map.firstKeySym; key < map.firstKeySym + map.nKeySyms; ++key) {
      if (KeycodeHasScan(key)) return true;
    }
    for (int key = map.firstKeyAct; key < map.firstKeyAct + map.nKeyActs; ++key) {
      if (KeycodeHasScan(key)) return true;
    }
    return false;
  }

  // The context is kept for the next Connect, and the keymap goes with the connection because it
  // describes that server's keyboard.
  void Drop() {
    if (keymap_ != nullptr) xkb_keymap_unref(keymap_);
    keymap_ = nullptr;
    if (connection_ != nullptr) xcb_disconnect(connection_);
    connection_ = nullptr;
    name_.clear();
  }

  xkb_context* context_ = nullptr;
  xcb_connection_t* connection_ = nullptr;
  std::string name_;
  int32_t device_ = -1;
  uint8_t event_base_ = 0;
  xkb_keymap* keymap_ = nullptr;
  bool stale_ = true;
};

// Guards the watcher and the keymap lent out in its snapshots, so callers hold it until their
// lookup is finished.
std::mutex layout_mutex;
LayoutWatcher& Watcher() {
  static LayoutWatcher* watcher = new LayoutWatcher();  // lives as long as the process
  return *watcher;
}

// Turns a modifier's index into its bit, so index 1 gives 2. A modifier the keymap lacks gives 0,
// which adds nothing to a state.
xkb_mod_mask_t ModMask(xkb_keymap* keymap, const char* name) {
  xkb_mod_index_t index = xkb_keymap_mod_get_index(keymap, name);
  return index == XKB_MOD_INVALID ? 0 : xkb_mod_mask_t{1} << index;
}

// A state with exactly the given modifiers and group, unlike the server's, which also holds
// whatever keys are down right now.
xkb_state* StateWith(const LayoutWatcher::Snapshot& snapshot, xkb_mod_mask_t depressed,
                     xkb_mod_mask_t locked) {
  xkb_state* state = xkb_state_new(snapshot.keymap);
  if (state == nullptr) return nullptr;
  // The group goes in as the locked layout, with the depressed and latched ones at 0, so it alone
  // decides the effective layout.
  xkb_state_update_mask(state, depressed, 0, locked, 0, 0, snapshot.group);
  return state;
}

}  // namespace

// Returns the scan code that types the unit, or 0 if no key does so plainly or with Shift.
// Surrogate halves are refused at once, and shift is written only on success.
int CharKey(uint16_t unit, bool* shift) {
  if (unit == 0 || (unit >= 0xD800 && unit <= 0xDFFF)) return 0;
  std::lock_guard lock(layout_mutex);
  LayoutWatcher::Snapshot snapshot;
  if (!Watcher().Current(&snapshot)) return 0;
  const xkb_mod_mask_t shift_mask = ModMask(snapshot.keymap, XKB_MOD_NAME_SHIFT);
  // Serves only to resolve the layout per key, since a key may have fewer groups than the current
  // group number implies.
  xkb_state* state = StateWith(snapshot, 0, 0);
  if (state == nullptr) return 0;
  int found = 0;
  bool found_shift = false;
  for (uint8_t scan : TypingScanOrder()) {
    const xkb_keycode_t keycode = static_cast<xkb_keycode_t>(KeycodeForScan(scan, false));
    const xkb_layout_index_t layout = xkb_state_key_get_layout(state, keycode);
    if (layout == XKB_LAYOUT_INVALID) continue;
    const xkb_level_index_t levels =
        xkb_keymap_num_levels_for_key(snapshot.keymap, keycode, layout);
    for (xkb_level_index_t level = 0; level < levels && found == 0; ++level) {
      const xkb_keysym_t* syms = nullptr;
      // Levels with no symbol or with several are passed over, as they don't stand for one
      // character.
      if (xkb_keymap_key_get_syms_by_level(snapshot.keymap, keycode, layout, level, &syms) != 1) {
        continue;
      }
      // Dead keys have no character, so they never match.
      if (xkb_keysym_to_utf32(syms[0]) != unit) continue;
      xkb_mod_mask_t masks[16];
      const size_t count =
          xkb_keymap_key_get_mods_for_level(snapshot.keymap, keycode, layout, level, masks, 16);
      // A level can be reached by several modifier sets. An empty set wins and ends the loop,
      // while Shift is noted and the search goes on: for {Shift, none} the result is no Shift. For
      // a capital reached by {Shift, Lock}, Lock is skipped and Shift stays.
      for (size_t i = 0; i < count; ++i) {
        // Only no modifier or Shift alone: AltGr (level three) and others are typed by code.
        if (masks[i] != 0 && masks[i] != shift_mask) continue;
        found = scan;
        found_shift = masks[i] == shift_mask && shift_mask != 0;
        if (!found_shift) break;
      }
    }
    // The first match ends the search, so TypingScanOrder decides between keys that carry the same
    // character.
    if (found != 0) break;
  }
  xkb_state_unref(state);
  if (found != 0 && shift != nullptr) *shift = found_shift;
  return found;
}

// Caps Lock is applied as the server has it now, while Shift comes only from the argument,
// whatever keys are physically down.
uint16_t KeyChar(int scan, bool extended, bool shift) {
  const int keycode = KeycodeForScan(scan, extended);
  if (keycode == 0) return 0;
  std::lock_guard lock(layout_mutex);
  LayoutWatcher::Snapshot snapshot;
  if (!Watcher().Current(&snapshot)) return 0;
  const xkb_mod_mask_t depressed = shift ? ModMask(snapshot.keymap, XKB_MOD_NAME_SHIFT) : 0;
  const xkb_mod_mask_t locked =
      snapshot.caps_lock ? ModMask(snapshot.keymap, XKB_MOD_NAME_CAPS) : 0;
  xkb_state* state = StateWith(snapshot, depressed, locked);
  if (state == nullptr) return 0;
  const uint32_t code = xkb_state_key_get_utf32(state, static_cast<xkb_keycode_t>(keycode));
  xkb_state_unref(state);
  // The result must fit one UTF-16 unit, so U+1F600 gives 0, as does a key without a character.
  if (code == 0 || code > 0xFFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
  return static_cast<uint16_t>(code);
}

bool CapsLockOn() {
  std::lock_guard lock(layout_mutex);
  LayoutWatcher::Snapshot snapshot;
  return Watcher().Current(&snapshot) && snapshot.caps_lock;
}

}  // namespace wf_desktop

extern "C" {

int32_t wf_char_key(uint16_t ch, int32_t* shift) {
  bool needs_shift = false;
  const int scan = wf_desktop::CharKey(ch, &needs_shift);
  // When no key is found, the caller's shift value is left untouched.
  if (scan != 0 && shift != nullptr) *shift = needs_shift ? 1 : 0;
  return scan;
}

uint16_t wf_key_char(int32_t scan, int32_t extended, int32_t shift) {
  return wf_desktop::KeyChar(scan, extended != 0, shift != 0);
}

int32_t wf_caps_lock(void) { return wf_desktop::CapsLockOn() ? 1 : 0; }

}  // extern "C"
