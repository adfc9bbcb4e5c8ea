// wf_inject, wf_cursor_pos and wf_wake_display over XTest.
#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "linux/desktop/keycodes.h"
#include "linux/desktop/x_connection.h"
#include "wf.h"

namespace wf_desktop {
namespace {

// Wheel notches per record at most: a hostile amount must not keep the server busy for minutes.
constexpr int kMaxNotches = 100;
constexpr int kWheelStep = 120;
// The least time between two different characters on one spare keycode.
constexpr std::chrono::milliseconds kReuseDelay(25);
// The least time between a key event and the remapping of a spare keycode after it.
constexpr std::chrono::milliseconds kKeySettle(15);
// A spare keycode unused for this long is given back (emptied); typing is done by then, and
// the receiving clients have long looked its symbol up.
constexpr std::chrono::milliseconds kGiveBackAfter(1000);
// The root window property that lists the spare keycodes bound to characters, so that the next
// run can take back what a crashed one left bound.
constexpr const char* kBoundKeysProperty = "_WAYFERN_TYPING_KEYS";

// X buttons for the native button numbers 0 to 4 and the wheel directions.
constexpr unsigned kLeft = 1, kMiddle = 2, kRight = 3, kWheelUp = 4, kWheelDown = 5, kWheelLeft = 6,
                   kWheelRight = 7, kBack = 8, kForward = 9;

class Injector {
 public:
  int32_t Inject(const wf_input* events, int32_t count) {
    std::lock_guard lock(mutex_);
    Display* display = Connect();
    if (display == nullptr) return 0;
    wf_x11::XErrorTrap trap(display);
    const int screen = DefaultScreen(display);
    const int width = DisplayWidth(display, screen), height = DisplayHeight(display, screen);
    int32_t accepted = 0;
    for (int32_t i = 0; i < count; ++i) {
      if (InjectOne(display, screen, width, height, events[i])) ++accepted;
    }
    trap.Sync();
    return accepted;
  }

  void CursorPos(int32_t* x, int32_t* y) {
    std::lock_guard lock(mutex_);
    int root_x = 0, root_y = 0;
    if (Display* display = Connect()) {
      Window root = 0, child = 0;
      int window_x = 0, window_y = 0;
      unsigned mask = 0;
      if (!XQueryPointer(display, DefaultRootWindow(display), &root, &child, &root_x, &root_y,
                         &window_x, &window_y, &mask)) {
        root_x = root_y = 0;
      }
    }
    if (x != nullptr) *x = root_x;
    if (y != nullptr) *y = root_y;
  }

  void WakeDisplay() {
    std::lock_guard lock(mutex_);
    Display* display = Connect();
    if (display == nullptr) return;
    wf_x11::XErrorTrap trap(display);
    XTestFakeRelativeMotionEvent(display, 1, 0, CurrentTime);
    XTestFakeRelativeMotionEvent(display, -1, 0, CurrentTime);
    XResetScreenSaver(display);
    trap.Sync();
  }

 private:
  struct HeldChar {
    uint32_t code_point;
    int keycode;
  };

  Display* Connect() {
    bool reopened = false;
    Display* display = connection_.Get(&reopened);
    if (display == nullptr) return nullptr;
    if (reopened) {
      int event_base = 0, error_base = 0, major = 0, minor = 0;
      has_xtest_ = XTestQueryExtension(display, &event_base, &error_base, &major, &minor);
      bound_keys_ = XInternAtom(display, kBoundKeysProperty, False);
      ReclaimBoundKeys(display);
      FindSpareKeycodes(display);
      int opcode = 0, xkb_error_base = 0, xkb_major = XkbMajorVersion, xkb_minor = XkbMinorVersion;
      has_xkb_ = XkbQueryExtension(display, &opcode, &xkb_event_base_, &xkb_error_base, &xkb_major,
                                   &xkb_minor);
      if (has_xkb_) {
        // A new keymap (setxkbmap, a layout switch in the desktop) replaces the spare keys' types.
        XkbSelectEvents(display, XkbUseCoreKbd, XkbNewKeyboardNotifyMask | XkbMapNotifyMask,
                        XkbNewKeyboardNotifyMask | XkbMapNotifyMask);
        PrepareSpareKeys(display);
      }
      held_chars_.clear();
      repeat_off_.clear();
      high_surrogate_[0] = high_surrogate_[1] = 0;
      wheel_rest_[0] = wheel_rest_[1] = 0;
    }
    if (has_xkb_) WatchKeymap(display);
    return has_xtest_ ? display : nullptr;
  }

  // Notes a replaced keymap from the XKB events that arrived since the last call. This
  // backend's own changes touch one key at a time; a new keymap changes them all at once.
  void WatchKeymap(Display* display) {
    while (XPending(display) > 0) {
      XEvent event;
      XNextEvent(display, &event);
      if (event.type != xkb_event_base_) continue;
      const auto& xkb = reinterpret_cast<const XkbEvent&>(event);
      if (xkb.any.xkb_type == XkbNewKeyboardNotify ||
          (xkb.any.xkb_type == XkbMapNotify && xkb.map.num_key_syms > 1)) {
        keymap_replaced_ = true;
      }
    }
  }

  // Keycodes that have no symbols and no scan code: free for typing characters by their code.
  void FindSpareKeycodes(Display* display) {
    spare_.clear();
    next_spare_ = 0;
    int min_keycode = 0, max_keycode = 0;
    XDisplayKeycodes(display, &min_keycode, &max_keycode);
    int per_keycode = 0;
    KeySym* map = XGetKeyboardMapping(display, static_cast<KeyCode>(min_keycode),
                                      max_keycode - min_keycode + 1, &per_keycode);
    if (map == nullptr) return;
    for (int keycode = std::max(min_keycode, 9); keycode <= max_keycode; ++keycode) {
      if (KeycodeHasScan(keycode)) continue;
      const KeySym* syms = map + static_cast<std::size_t>(keycode - min_keycode) * per_keycode;
      if (std::all_of(syms, syms + per_keycode, [](KeySym sym) { return sym == NoSymbol; })) {
        spare_.push_back(keycode);
      }
    }
    XFree(map);
    written_.assign(spare_.size(), NoSymbol);
    last_used_.assign(spare_.size(), std::chrono::steady_clock::time_point());
  }

  bool InjectOne(Display* display, int screen, int width, int height, const wf_input& event) {
    switch (event.kind) {
      case WF_INPUT_MOVE: {
        const int x = std::clamp(event.x, 0, std::max(width - 1, 0));
        const int y = std::clamp(event.y, 0, std::max(height - 1, 0));
        return XTestFakeMotionEvent(display, screen, x, y, CurrentTime) != 0;
      }
      case WF_INPUT_BUTTON:
        return XTestFakeButtonEvent(display, ButtonFor(event.button), event.down != 0,
                                    CurrentTime) != 0;
      case WF_INPUT_WHEEL:
        return Wheel(display, 0, event.amount, kWheelUp, kWheelDown);
      case WF_INPUT_HWHEEL:
        return Wheel(display, 1, event.amount, kWheelRight, kWheelLeft);
      case WF_INPUT_KEY: {
        const int keycode = KeycodeForScan(event.scan, event.extended != 0);
        if (keycode == 0) return false;
        Key(display, keycode, event.down != 0);
        return true;
      }
      case WF_INPUT_CHAR:
        return Char(display, event.ch, event.down != 0);
      default:
        return false;
    }
  }

  static unsigned ButtonFor(int32_t button) {
    switch (button) {
      case 0:
        return kLeft;
      case 1:
        return kRight;
      case 2:
        return kMiddle;
      case 3:
        return kBack;
      default:
        return kForward;
    }
  }

  // Positive amounts turn the wheel away from the person (up) or tilt it right, as on Windows.
  // Parts of a notch are kept for the next record.
  bool Wheel(Display* display, int axis, int32_t amount, unsigned positive, unsigned negative) {
    int64_t total = int64_t{wheel_rest_[axis]} + amount;
    int64_t notches = total / kWheelStep;
    wheel_rest_[axis] = static_cast<int32_t>(total - notches * kWheelStep);
    notches = std::clamp<int64_t>(notches, -kMaxNotches, kMaxNotches);
    const unsigned button = notches > 0 ? positive : negative;
    for (int64_t i = 0; i < std::abs(notches); ++i) {
      XTestFakeButtonEvent(display, button, True, CurrentTime);
      XTestFakeButtonEvent(display, button, False, CurrentTime);
    }
    return true;
  }

  // The X server would repeat a held injected key on its own, on top of the repeats the viewer
  // sends: repeat is switched off for the key while it is held and put back at its release.
  void Key(Display* display, int keycode, bool down) {
    last_key_ = std::chrono::steady_clock::now();
    if (down) {
      SuppressRepeat(display, keycode);
      XTestFakeKeyEvent(display, static_cast<unsigned>(keycode), True, CurrentTime);
      return;
    }
    XTestFakeKeyEvent(display, static_cast<unsigned>(keycode), False, CurrentTime);
    RestoreRepeat(display, keycode);
  }

  void SuppressRepeat(Display* display, int keycode) {
    if (std::find(repeat_off_.begin(), repeat_off_.end(), keycode) != repeat_off_.end()) return;
    XKeyboardState state;
    XGetKeyboardControl(display, &state);
    if ((state.auto_repeats[keycode / 8] & (1 << (keycode % 8))) == 0) return;
    XKeyboardControl control;
    control.key = keycode;
    control.auto_repeat_mode = AutoRepeatModeOff;
    XChangeKeyboardControl(display, KBKey | KBAutoRepeatMode, &control);
    repeat_off_.push_back(keycode);
  }

  void RestoreRepeat(Display* display, int keycode) {
    auto at = std::find(repeat_off_.begin(), repeat_off_.end(), keycode);
    if (at == repeat_off_.end()) return;
    repeat_off_.erase(at);
    XKeyboardControl control;
    control.key = keycode;
    control.auto_repeat_mode = AutoRepeatModeOn;
    XChangeKeyboardControl(display, KBKey | KBAutoRepeatMode, &control);
  }

  // One UTF-16 unit; a surrogate pair is typed when its second half arrives.
  bool Char(Display* display, int32_t unit, bool down) {
    if (unit <= 0 || unit > 0xFFFF) return false;
    uint32_t& high = high_surrogate_[down ? 0 : 1];
    uint32_t code_point = static_cast<uint32_t>(unit);
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      high = code_point;
      return true;
    }
    if (unit >= 0xDC00 && unit <= 0xDFFF) {
      if (high == 0) return false;
      code_point = 0x10000 + ((high - 0xD800) << 10) + (code_point - 0xDC00);
    }
    high = 0;
    return down ? PressChar(display, code_point) : ReleaseChar(display, code_point);
  }

  bool PressChar(Display* display, uint32_t code_point) {
    const KeySym sym = xkb_utf32_to_keysym(code_point);
    if (sym == NoSymbol) return false;
    const int slot = SpareFor(display, sym);
    if (slot < 0) return false;
    const auto index = static_cast<std::size_t>(slot);
    const int keycode = spare_[index];
    if (written_[index] != sym) {
      if (written_[index] == NoSymbol) NoteBound(display, keycode);
      SettleAfterKeys(display);
      MapCharacter(display, keycode, sym);
      written_[index] = sym;
      StartGivingBack();
    }
    last_used_[index] = std::chrono::steady_clock::now();
    Key(display, keycode, true);
    held_chars_.push_back({code_point, keycode});
    return true;
  }

  // Puts the symbol on both levels of the key through the core mapping, which every kind of
  // client follows; NoSymbol empties the key.
  static void MapCharacter(Display* display, int keycode, KeySym sym) {
    KeySym syms[2] = {sym, sym};
    XChangeKeyboardMapping(display, keycode, 2, syms, 1);
  }

  // A program loads its keymap when its first key event arrives, and takes in keymap changes
  // only once it has asked for their notices, a round trip later: a key remapped in between
  // keeps its old (empty) symbol in that program for good. So a key is remapped only once the
  // key events sent before have had time to arrive.
  void SettleAfterKeys(Display* display) {
    const auto since = std::chrono::steady_clock::now() - last_key_;
    if (since >= kKeySettle) return;
    XSync(display, False);
    std::this_thread::sleep_for(kKeySettle - since);
  }

  // True when the key carries one symbol on its first two levels and nothing else: the form
  // MapCharacter gives it.
  static bool MappedByUs(Display* display, int keycode) {
    int per_keycode = 0;
    KeySym* syms = XGetKeyboardMapping(display, static_cast<KeyCode>(keycode), 1, &per_keycode);
    if (syms == nullptr) return false;
    bool ours = per_keycode >= 2 && syms[0] != NoSymbol && syms[1] == syms[0];
    for (int i = 2; i < per_keycode && ours; ++i) ours = syms[i] == NoSymbol || syms[i] == syms[0];
    XFree(syms);
    return ours;
  }

  std::vector<long> BoundKeysListed(Display* display) {
    std::vector<long> keycodes;
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, DefaultRootWindow(display), bound_keys_, 0, 1024, False,
                           XA_INTEGER, &type, &format, &count, &after, &data) == Success &&
        data != nullptr) {
      // Format-32 data arrives as longs.
      if (type == XA_INTEGER && format == 32) {
        const auto* values = reinterpret_cast<const long*>(data);
        keycodes.assign(values, values + count);
      }
      XFree(data);
    }
    return keycodes;
  }

  void NoteBound(Display* display, int keycode) {
    const long value = keycode;
    XChangeProperty(display, DefaultRootWindow(display), bound_keys_, XA_INTEGER, 32,
                    PropModeAppend, reinterpret_cast<const unsigned char*>(&value), 1);
  }

  void NoteGivenBack(Display* display, const std::vector<long>& given_back) {
    std::vector<long> keycodes = BoundKeysListed(display);
    std::erase_if(keycodes, [&](long keycode) {
      return std::find(given_back.begin(), given_back.end(), keycode) != given_back.end();
    });
    if (keycodes.empty()) {
      XDeleteProperty(display, DefaultRootWindow(display), bound_keys_);
      return;
    }
    XChangeProperty(display, DefaultRootWindow(display), bound_keys_, XA_INTEGER, 32,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(keycodes.data()),
                    static_cast<int>(keycodes.size()));
  }

  // Empties the keys that an earlier run listed as bound and that still carry a character the
  // way it put it there, so that they are spare again.
  void ReclaimBoundKeys(Display* display) {
    wf_x11::XErrorTrap trap(display);
    int min_keycode = 0, max_keycode = 0;
    XDisplayKeycodes(display, &min_keycode, &max_keycode);
    for (long keycode : BoundKeysListed(display)) {
      if (keycode < min_keycode || keycode > max_keycode || KeycodeHasScan(keycode)) continue;
      const int key = static_cast<int>(keycode);
      if (MappedByUs(display, key)) MapCharacter(display, key, NoSymbol);
    }
    XDeleteProperty(display, DefaultRootWindow(display), bound_keys_);
    trap.Sync();
  }

  // A thread of its own gives keys back once typing has stopped for a while.
  void StartGivingBack() {
    if (!giver_.joinable()) {
      giver_ = std::thread([this] { GiveBackIdleKeys(); });
      giver_.detach();  // the injector lives as long as the process
    }
    idle_check_.notify_one();
  }

  void GiveBackIdleKeys() {
    std::unique_lock lock(mutex_);
    while (true) {
      if (std::all_of(written_.begin(), written_.end(),
                      [](KeySym sym) { return sym == NoSymbol; })) {
        idle_check_.wait(lock);
        continue;
      }
      idle_check_.wait_for(lock, kGiveBackAfter / 4);
      Display* display = Connect();
      if (display == nullptr) continue;
      const auto now = std::chrono::steady_clock::now();
      std::vector<long> given_back;
      wf_x11::XErrorTrap trap(display);
      for (std::size_t slot = 0; slot < spare_.size(); ++slot) {
        if (written_[slot] == NoSymbol || Held(spare_[slot]) ||
            now - last_used_[slot] < kGiveBackAfter) {
          continue;
        }
        if (StillSpare(display, slot)) MapCharacter(display, spare_[slot], NoSymbol);
        written_[slot] = NoSymbol;
        given_back.push_back(spare_[slot]);
      }
      if (!given_back.empty()) NoteGivenBack(display, given_back);
      trap.Sync();
    }
  }

  // Gives every spare key, through XKB, a fixed type that takes Shift and Caps Lock as used up,
  // so that neither changes a character typed on it: clients convert the case of a symbol when
  // Caps Lock is on and the key's type leaves it unused. Done before any character is typed
  // (and again after a new keymap replaced the keys), so that a receiving client never sees a
  // key's type and symbol change at once.
  void PrepareSpareKeys(Display* display) {
    if (xkb_ != nullptr) XkbFreeKeyboard(xkb_, 0, True);
    xkb_ = XkbGetMap(display, XkbKeyTypesMask | XkbKeySymsMask | XkbExplicitComponentsMask,
                     XkbUseCoreKbd);
    if (xkb_ == nullptr || xkb_->server == nullptr || xkb_->server->c_explicit == nullptr) return;
    wf_x11::XErrorTrap trap(display);
    for (int keycode : spare_) {
      // Only keys that are still empty: a new keymap may have given others a meaning.
      const int count = XkbKeyNumSyms(xkb_, keycode);
      const KeySym* current = XkbKeySymsPtr(xkb_, keycode);
      if (std::any_of(current, current + count, [](KeySym sym) { return sym != NoSymbol; })) {
        continue;
      }
      int types[XkbNumKbdGroups] = {XkbAlphabeticIndex};
      XkbMapChangesRec changes{};
      if (XkbChangeTypesOfKey(xkb_, keycode, 1, XkbGroup1Mask, types, &changes) != Success) {
        continue;
      }
      KeySym* key_syms = XkbResizeKeySyms(xkb_, keycode, 2);
      if (key_syms == nullptr) continue;
      key_syms[0] = key_syms[1] = NoSymbol;
      // Explicit, so that a later core mapping of a symbol keeps the type.
      xkb_->server->c_explicit[keycode] |= XkbExplicitKeyType1Mask;
      // One key per request: the snapshot of the other keys may be out of date.
      changes.changed |= XkbKeySymsMask | XkbExplicitComponentsMask;
      changes.first_key_sym = changes.first_key_explicit = static_cast<KeyCode>(keycode);
      changes.num_key_syms = changes.num_key_explicit = 1;
      XkbChangeMap(display, xkb_, &changes);
    }
    trap.Sync();
  }

  bool ReleaseChar(Display* display, uint32_t code_point) {
    auto held = std::find_if(held_chars_.begin(), held_chars_.end(),
                             [&](const HeldChar& c) { return c.code_point == code_point; });
    if (held == held_chars_.end()) return false;
    Key(display, held->keycode, false);
    held_chars_.erase(held);
    return true;
  }

  bool Held(int keycode) const {
    return std::any_of(held_chars_.begin(), held_chars_.end(),
                       [&](const HeldChar& c) { return c.keycode == keycode; });
  }

  // A spare keycode for the symbol: one that carries it already and is not held, else the next
  // in turn that is not held and still free on the current layout. Clients look a symbol up
  // when they handle the key event, a little after it arrived, so a keycode keeps its symbol
  // until its turn comes again, and is given a new one no sooner than kReuseDelay after its
  // last use. When every spare keycode is held, the oldest held character is released first.
  int SpareFor(Display* display, KeySym sym) {
    for (std::size_t slot = 0; slot < spare_.size(); ++slot) {
      if (written_[slot] == sym && !Held(spare_[slot]) && StillSpare(display, slot) &&
          written_[slot] == sym) {
        return static_cast<int>(slot);
      }
    }
    int slot = NextFreeSpare(display);
    if (slot < 0 && !held_chars_.empty()) {
      const int keycode = held_chars_.front().keycode;
      ReleaseChar(display, held_chars_.front().code_point);
      auto at = std::find(spare_.begin(), spare_.end(), keycode);
      if (at != spare_.end()) slot = static_cast<int>(at - spare_.begin());
    }
    if (slot < 0) return -1;
    if (keymap_replaced_) {
      keymap_replaced_ = false;
      PrepareSpareKeys(display);
    }
    auto since = std::chrono::steady_clock::now() - last_used_[static_cast<std::size_t>(slot)];
    if (since < kReuseDelay) {
      // Let receivers take the events already sent before their symbol changes.
      XSync(display, False);
      std::this_thread::sleep_for(kReuseDelay - since);
    }
    return slot;
  }

  int NextFreeSpare(Display* display) {
    for (std::size_t tries = 0; tries < spare_.size();) {
      const std::size_t slot = next_spare_++ % spare_.size();
      if (Held(spare_[slot])) {
        ++tries;
        continue;
      }
      if (StillSpare(display, slot)) return static_cast<int>(slot);
      spare_.erase(spare_.begin() + static_cast<std::ptrdiff_t>(slot));
      written_.erase(written_.begin() + static_cast<std::ptrdiff_t>(slot));
      last_used_.erase(last_used_.begin() + static_cast<std::ptrdiff_t>(slot));
    }
    return -1;
  }

  // A layout switched in meanwhile may have cleared the keycode or given it a symbol of its own;
  // in the first case it is still spare and written_ learns that it is empty.
  bool StillSpare(Display* display, std::size_t slot) {
    int per_keycode = 0;
    KeySym* syms =
        XGetKeyboardMapping(display, static_cast<KeyCode>(spare_[slot]), 1, &per_keycode);
    if (syms == nullptr) return false;
    bool empty = true, ours = per_keycode > 0;
    for (int i = 0; i < per_keycode; ++i) {
      if (syms[i] != NoSymbol) empty = false;
      if (syms[i] != NoSymbol && syms[i] != written_[slot]) ours = false;
    }
    XFree(syms);
    if (empty && written_[slot] != NoSymbol) {
      // A new keymap has replaced the keys, and with them the types given to the spare ones.
      keymap_replaced_ = true;
      written_[slot] = NoSymbol;
    }
    return empty || ours;
  }

  std::mutex mutex_;
  XConnection connection_;
  bool has_xtest_ = false;
  Atom bound_keys_ = None;
  std::condition_variable idle_check_;
  std::thread giver_;
  // The keyboard's types (the canonical four come first), symbols and explicit components as they
  // were on connecting; FixKeyType changes one key of it at a time and sends only that key.
  XkbDescPtr xkb_ = nullptr;
  bool has_xkb_ = false;
  int xkb_event_base_ = 0;
  bool keymap_replaced_ = false;
  std::vector<int> spare_;
  std::vector<KeySym> written_;  // what this backend last mapped on each spare keycode
  std::vector<std::chrono::steady_clock::time_point> last_used_;
  std::size_t next_spare_ = 0;
  std::vector<HeldChar> held_chars_;
  std::chrono::steady_clock::time_point last_key_;  // when the last key event was sent
  std::vector<int> repeat_off_;
  uint32_t high_surrogate_[2] = {0, 0};  // pending first halves of a press and of a release
  int32_t wheel_rest_[2] = {0, 0};
};

Injector& TheInjector() {
  static Injector* injector = new Injector();  // lives as long as the process
  return *injector;
}

}  // namespace
}  // namespace wf_desktop

extern "C" {

int32_t wf_inject(const wf_input* events, int32_t count) {
  if (events == nullptr || count <= 0) return 0;
  return wf_desktop::TheInjector().Inject(events, count);
}

void wf_cursor_pos(int32_t* x, int32_t* y) { wf_desktop::TheInjector().CursorPos(x, y); }

void wf_wake_display(void) { wf_desktop::TheInjector().WakeDisplay(); }

}  // extern "C"
