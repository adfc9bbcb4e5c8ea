// Translates the viewer's input events (pointer fractions of a monitor; keys in the conventions
// of a Mac keyboard) into native input actions, and remembers everything it pressed so that it
// can all be released when the viewer goes away. For every key press it decides between the
// physical PC key and typing the character, so that text comes out right whatever the two
// keyboard layouts are while shortcuts still arrive as real keys.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/display.h"
#include "platform/input.h"
#include "util/clock.h"
#include "util/json.h"

namespace wayfern::host {

// A PC key: set-1 make code, and whether it carries the E0 prefix.
struct PcKey {
  int scan = 0;
  bool ext = false;

  bool operator==(const PcKey&) const = default;
};

// What a key press sent: typed characters (UTF-16 units), or the PC key when there are none.
struct SentKey {
  std::u16string unicode;
  PcKey key;
};

struct Point {
  std::int64_t x = 0;
  std::int64_t y = 0;

  bool operator==(const Point&) const = default;
};

class Injector {
 public:
  // The clock must outlive the injector.
  Injector(const platform::Display& bounds, bool cmdIsWin, util::Clock& clock);

  // One input-event message from the control channel; its actions go out in one injection.
  void Handle(const util::Json& message);
  // Releases every key, modifier and button still held, in one injection.
  void ReleaseAll();

  // The monitor into which pointer fractions are mapped.
  platform::Display Bounds;
  // The Command key becomes the Windows key; otherwise it becomes Ctrl.
  bool CmdIsWin = false;
  // Native input actions injected so far (the releases of ReleaseAll do not count).
  std::int64_t Count = 0;
  Point LastPoint;
  bool HavePoint = false;
  util::MonoTime LastPointAt{};

 private:
  using Events = std::vector<platform::InputEvent>;

  Point pointerPosition(const util::Json& message);
  void move(const util::Json& message);
  void button(const util::Json& message);
  void scroll(const util::Json& message);
  void flags(const util::Json& message);
  void keyDown(const util::Json& message);
  void keyUp(const util::Json& message);

  bool held(int kind) const;
  void pressWithModifiers(Events& events, PcKey key, std::uint64_t flags, bool shift) const;
  void inject(const Events& events, bool counted);

  util::Clock& clock_;
  std::set<int> buttons_;
  std::map<std::int64_t, SentKey> keysDown_;
  std::map<std::int64_t, PcKey> mods_;
  double wheelY_ = 0;
  double wheelX_ = 0;
};

// Per media session: nothing held, Bounds set to the session's first monitor.
std::unique_ptr<Injector> NewInjector(const platform::Display& first, bool cmdIsWin,
                                      util::Clock& clock);

}  // namespace wayfern::host
