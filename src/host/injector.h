// Translates the viewer's input events (pointer fractions of a monitor; keys in the conventions
// of a Mac keyboard) into native input actions, and remembers everything it pressed so that it
// can all be released when the viewer goes away. For every key press it decides between the
// physical PC key and typing the character, so that text comes out right whatever the two
// keyboard layouts are while shortcuts still arrive as real keys.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "host/typist.h"
#include "platform/display.h"
#include "platform/input.h"
#include "util/clock.h"
#include "util/format.h"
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

  // One input-event message from the control channel; its actions go out in one injection. A
  // text of more than two UTF-16 units goes to the typist instead, and messages that come while
  // it types wait their turn, so that everything reaches the desktop in order.
  void Handle(const util::Json& message);
  // Hands on the messages that waited, once the text before them is typed; the session calls it
  // on every tick (Handle does too).
  void Resume();
  // Stops typing, drops the messages that wait and releases every key, modifier and button
  // still held, in one injection.
  void ReleaseAll();

  // The monitor into which pointer fractions are mapped.
  platform::Display Bounds;
  // The Command key becomes the Windows key; otherwise it becomes Ctrl.
  bool CmdIsWin = false;
  // Native input actions injected or handed to the typist so far (the releases of ReleaseAll
  // do not count).
  std::int64_t Count = 0;
  Point LastPoint;
  bool HavePoint = false;
  util::MonoTime LastPointAt{};
  // Where typing is reported: a text handed to the typist, a stop that cut it short, input
  // refused while it typed.
  util::Logf Logf;

 private:
  using Events = std::vector<platform::InputEvent>;

  // A message that came while a text was typed, with what the session had set for it.
  struct Waiting {
    util::Json message;
    platform::Display bounds;
    bool cmdIsWin = false;
    std::size_t bytes = 0;
  };

  void translate(const util::Json& message);
  void holdBack(const util::Json& message);

  Point pointerPosition(const util::Json& message);
  void move(const util::Json& message);
  void button(const util::Json& message);
  void scroll(const util::Json& message);
  void flags(const util::Json& message);
  void keyDown(const util::Json& message);
  void keyUp(const util::Json& message);

  bool held(int kind) const;
  void pressWithModifiers(Events& events, PcKey key, std::uint64_t flags, bool shift) const;
  // Counted actions: at once, or through the typist when they type a longer text.
  void inject(const Events& events);
  // Stops the typist and drops what waits for it; gives the releases it did not get to.
  Events stopTyping();

  util::Clock& clock_;
  std::set<int> buttons_;
  std::map<std::int64_t, SentKey> keysDown_;
  std::map<std::int64_t, PcKey> mods_;
  double wheelY_ = 0;
  double wheelX_ = 0;
  std::deque<Waiting> waiting_;
  std::size_t waitingBytes_ = 0;
  std::int64_t refused_ = 0;    // messages refused since the typist last caught up
  std::int64_t lastTyped_ = 0;  // the key whose text was typed last: the typist presses its text
  Typist typist_;
};

// Per media session: nothing held, Bounds set to the session's first monitor.
std::unique_ptr<Injector> NewInjector(const platform::Display& first, bool cmdIsWin,
                                      util::Clock& clock);

}  // namespace wayfern::host
