/*
 * Turns the viewer's JSON input messages into native input events and keeps a record of what is
 * pressed. Handle first lets Resume drain older messages, then either translates the new one or
 * queues it while the typist is busy; translate picks the handler by message type, and the
 * handlers pass their events to inject, which sends them at once or gives a longer text to the
 * typist. Presses are recorded under the viewer's code together with what was really sent, so a
 * later release matches even if settings changed in between. ReleaseAll stops the typist and then
 * releases whatever the records still hold.
 */
#include "host/injector.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>

namespace wayfern::host {
namespace {

using platform::InputEvent;
using platform::InputKind;

// The key table's length is written out, so adding a row means raising it too. A length that is
// too large compiles and leaves zero-filled rows at the end.
struct KeyEntry {
  int code;
  PcKey key;
};

// Viewer (Mac) key code to PC key.
constexpr std::array<KeyEntry, 93> kKeyTable = {{
    // Letters.
    {0, {0x1E}},
    {1, {0x1F}},
    {2, {0x20}},
    {3, {0x21}},
    {4, {0x23}},
    {5, {0x22}},
    {6, {0x2C}},
    {7, {0x2D}},
    {8, {0x2E}},
    {9, {0x2F}},
    {11, {0x30}},
    {12, {0x10}},
    {13, {0x11}},
    {14, {0x12}},
    {15, {0x13}},
    {16, {0x15}},
    {17, {0x14}},
    {31, {0x18}},
    {32, {0x16}},
    {34, {0x17}},
    {35, {0x19}},
    {37, {0x26}},
    {38, {0x24}},
    {40, {0x25}},
    {45, {0x31}},
    {46, {0x32}},
    // Digit row.
    {18, {0x02}},
    {19, {0x03}},
    {20, {0x04}},
    {21, {0x05}},
    {22, {0x07}},
    {23, {0x06}},
    {25, {0x0A}},
    {26, {0x08}},
    {28, {0x09}},
    {29, {0x0B}},
    // Punctuation; 10 is the extra key of ISO keyboards.
    {24, {0x0D}},
    {27, {0x0C}},
    {30, {0x1B}},
    {33, {0x1A}},
    {39, {0x28}},
    {41, {0x27}},
    {42, {0x2B}},
    {43, {0x33}},
    {44, {0x35}},
    {47, {0x34}},
    {50, {0x29}},
    {10, {0x56}},
    // Editing; Help becomes Insert.
    {36, {0x1C}},
    {48, {0x0F}},
    {49, {0x39}},
    {51, {0x0E}},
    {53, {0x01}},
    {117, {0x53, true}},
    {114, {0x52, true}},
    // Navigation.
    {115, {0x47, true}},
    {119, {0x4F, true}},
    {116, {0x49, true}},
    {121, {0x51, true}},
    {123, {0x4B, true}},
    {124, {0x4D, true}},
    {125, {0x50, true}},
    {126, {0x48, true}},
    // Function keys; F13 becomes Print Screen, F14 Scroll Lock.
    {122, {0x3B}},
    {120, {0x3C}},
    {99, {0x3D}},
    {118, {0x3E}},
    {96, {0x3F}},
    {97, {0x40}},
    {98, {0x41}},
    {100, {0x42}},
    {101, {0x43}},
    {109, {0x44}},
    {103, {0x57}},
    {111, {0x58}},
    {105, {0x37, true}},
    {107, {0x46}},
    // Keypad.
    {82, {0x52}},
    {83, {0x4F}},
    {84, {0x50}},
    {85, {0x51}},
    {86, {0x4B}},
    {87, {0x4C}},
    {88, {0x4D}},
    {89, {0x47}},
    {91, {0x48}},
    {92, {0x49}},
    {65, {0x53}},
    {67, {0x37}},
    {69, {0x4E}},
    {78, {0x4A}},
    {75, {0x35, true}},
    {76, {0x1C, true}},
}};

// Keypad digits and the decimal point are always typed as characters, so that the PC's Num
// Lock state cannot turn them into navigation keys.
constexpr std::array<int, 11> kKeypadSet = {65, 82, 83, 84, 85, 86, 87, 88, 89, 91, 92};

// Both sides of a modifier share one kind, so held() can tell that some Shift is down without
// caring which.
enum ModifierKind { kShift = 0, kControl = 1, kOption = 2, kCommand = 3 };

// The two PC keys differ only for the Command rows; CmdIsWin chooses between them when the
// modifier is pressed.
struct ModifierEntry {
  int code;
  int kind;
  PcKey whenWin;
  PcKey otherwise;
};

// Code 55 sends extended 0x5B when CmdIsWin is set and plain 0x1D otherwise, which is the key that
// code 59 sends as well. held() has to allow for that overlap.
constexpr std::array<ModifierEntry, 8> kModifiers = {{
    {54, kCommand, {0x5C, true}, {0x1D, true}},
    {55, kCommand, {0x5B, true}, {0x1D}},
    {56, kShift, {0x2A}, {0x2A}},
    {58, kOption, {0x38}, {0x38}},
    {59, kControl, {0x1D}, {0x1D}},
    {60, kShift, {0x36}, {0x36}},
    {61, kOption, {0x38, true}, {0x38, true}},
    {62, kControl, {0x1D, true}, {0x1D, true}},
}};

constexpr int kCapsLockCode = 57;
constexpr int kLeftCommandCode = 55;
constexpr PcKey kCapsLockKey{0x3A};
// These are pressed for the length of one key press when a message's flags ask for a modifier that
// is not held.
constexpr PcKey kShiftKey{0x2A};
constexpr PcKey kControlKey{0x1D};
constexpr PcKey kOptionKey{0x38};

// Bits of a key message's "f" value, which can be combined: 0x120000 is Shift (0x20000) with
// Command (0x100000).
constexpr std::uint64_t kShiftFlag = 1u << 17;
constexpr std::uint64_t kControlFlag = 1u << 18;
constexpr std::uint64_t kOptionFlag = 1u << 19;
constexpr std::uint64_t kCommandFlag = 1u << 20;

// The text of one key (a character, a surrogate pair, a dead key's two) is typed on the loop;
// a longer one goes to the typist.
constexpr std::size_t kTypedAtOnce = 2;
// Input that waits behind a text being typed, as encoded; more is refused until it catches up.
constexpr std::size_t kMaxWaitingBytes = 1000000;

// Wheel amounts go out only in multiples of the step. With the scale of 4, a delta of 30 makes
// exactly one step of 120.
constexpr double kWheelStep = 120;
constexpr double kWheelScale = 4;
// Far more than any real wheel turns in one message; keeps every amount inside 32 bits.
constexpr double kMaxWheel = kWheelStep * 10000;

// Takes the code as 64 bits so that an oversized number from the wire is compared as it is, not
// narrowed into a valid code. Modifiers and Caps Lock have no row here; flags() deals with them.
std::optional<PcKey> LookUpKey(std::int64_t code) {
  for (const KeyEntry& entry : kKeyTable) {
    if (entry.code == code) return entry.key;
  }
  return std::nullopt;
}

// The result points into the constant table, so it stays valid; null means the code is not a
// modifier.
const ModifierEntry* LookUpModifier(std::int64_t code) {
  for (const ModifierEntry& entry : kModifiers) {
    if (entry.code == code) return &entry;
  }
  return nullptr;
}

// These codes still have rows in kKeyTable, which serve when no text is typed: code 83 with the
// Control flag sends scan 0x4F.
bool InKeypadSet(std::int64_t code) {
  return std::find(kKeypadSet.begin(), kKeypadSet.end(), code) != kKeypadSet.end();
}

// A finite number, or 0: non-numbers and infinities from the wire must not reach arithmetic
// that converts to integers.
double FiniteNumber(const util::Json& message, std::string_view key) {
  double value = util::JsonNumber(message, key);
  return std::isfinite(value) ? value : 0;
}

double Fraction(const util::Json& message, std::string_view key) {
  double value = util::JsonNumber(message, key);
  // The test is negated because every comparison with NaN is false, so NaN ends up at 0; positive
  // infinity becomes 1 below.
  if (!(value > 0)) return 0;  // also NaN
  return std::min(value, 1.0);
}

// Uses size - 1 so that a fraction of 1 lands on the last pixel and not on the next monitor. For
// size 1920 and origin 1920, a fraction of 0.5 gives llround(959.5) + 1920 = 2880, and 1 gives
// 3839.
std::int64_t Scale(double fraction, std::int64_t size, std::int64_t origin) {
  return std::llround(fraction * static_cast<double>(std::max<std::int64_t>(size - 1, 0))) + origin;
}

// The first code point of UTF-8 text; malformed bytes read as U+FFFD.
char32_t DecodeOne(std::string_view text, std::size_t& i) {
  auto byte = static_cast<unsigned char>(text[i++]);
  if (byte < 0x80) return byte;
  // The lead byte tells how many continuation bytes follow, and that count also sets the mask for
  // its own payload. For E2 82 AC, two follow and the mask is 0x0F, so the result builds up as
  // 0x2, 0x82, 0x20AC.
  int more = byte >= 0xF0 ? 3 : byte >= 0xE0 ? 2 : byte >= 0xC0 ? 1 : -1;
  if (more < 0 || byte > 0xF4) return 0xFFFD;
  char32_t cp = byte & (0x3F >> more);
  for (int k = 0; k < more; ++k) {
    // A byte that does not continue the sequence is not consumed, so decoding resumes with it: E2
    // 41 gives U+FFFD and then "A".
    if (i >= text.size() || (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) return 0xFFFD;
    cp = (cp << 6) | (static_cast<unsigned char>(text[i++]) & 0x3F);
  }
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0xFFFD;
  return cp;
}

// The loop has no step of its own; it ends because DecodeOne consumes at least one byte per call.
std::u16string ToUtf16(std::string_view text) {
  std::u16string out;
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp = DecodeOne(text, i);
    if (cp >= 0x10000) {
      // U+1F600 becomes 0xF600 here, which splits into 0xD83D and 0xDE00.
      cp -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (cp >> 10));
      out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    } else {
      out += static_cast<char16_t>(cp);
    }
  }
  return out;
}

// The characters a key press may type: none when the text starts with a control character or
// with one of the viewer's function-key characters.
std::u16string TextUnits(std::string_view text) {
  if (text.empty()) return {};
  std::size_t i = 0;
  char32_t first = DecodeOne(text, i);
  bool printable = first >= 32 && first != 127 && !(first >= 0xF700 && first <= 0xF8FF);
  if (!printable) return {};
  return ToUtf16(text);
}

InputEvent Move(Point point) {
  InputEvent event;
  event.Kind = InputKind::Move;
  event.X = point.x;
  event.Y = point.y;
  return event;
}

InputEvent Button(int button, bool down) {
  InputEvent event;
  event.Kind = InputKind::Button;
  event.Button = button;
  event.Down = down;
  return event;
}

InputEvent Wheel(InputKind kind, std::int64_t amount) {
  InputEvent event;
  event.Kind = kind;
  event.Amount = amount;
  return event;
}

InputEvent Key(PcKey key, bool down) {
  InputEvent event;
  event.Kind = InputKind::Key;
  event.Scan = key.scan;
  event.Extended = key.ext;
  event.Down = down;
  return event;
}

InputEvent Char(char16_t unit, bool down) {
  InputEvent event;
  event.Kind = InputKind::Char;
  event.Char = unit;
  event.Down = down;
  return event;
}

bool IsChar(const InputEvent& event) { return event.Kind == InputKind::Char; }

// Characters pressed, a surrogate pair counting once.
std::int64_t PressedCharacters(const std::vector<InputEvent>& events) {
  return std::count_if(events.begin(), events.end(), [](const InputEvent& event) {
    return IsChar(event) && event.Down && !(event.Char >= 0xDC00 && event.Char <= 0xDFFF);
  });
}

// An empty unicode string is what marks a press that sent a PC key, so a typed press must be
// recorded with its units.
void AppendRelease(std::vector<InputEvent>& events, const SentKey& sent) {
  if (sent.unicode.empty()) {
    events.push_back(Key(sent.key, false));
    return;
  }
  for (char16_t unit : sent.unicode) events.push_back(Char(unit, false));
}

}  // namespace

Injector::Injector(const platform::Display& bounds, bool cmdIsWin, util::Clock& clock)
    : Bounds(bounds), CmdIsWin(cmdIsWin), clock_(clock) {}

std::unique_ptr<Injector> NewInjector(const platform::Display& first, bool cmdIsWin,
                                      util::Clock& clock) {
  return std::make_unique<Injector>(first, cmdIsWin, clock);
}

// The busy check has to follow Resume, because a message that waited may itself start a new text.
// When translate is reached, nothing older is waiting, which keeps the input in order.
void Injector::Handle(const util::Json& message) {
  Resume();
  if (typist_.Busy()) return holdBack(message);
  translate(message);
}

void Injector::Resume() {
  // Each message is translated with what the session had set when it came.
  platform::Display bounds = Bounds;
  bool cmdIsWin = CmdIsWin;
  // Translating a long text makes the typist busy again, which ends the loop and leaves the rest
  // queued for a later call.
  while (!waiting_.empty() && !typist_.Busy()) {
    Waiting next = std::move(waiting_.front());
    waiting_.pop_front();
    waitingBytes_ -= next.bytes;
    Bounds = next.bounds;
    CmdIsWin = next.cmdIsWin;
    translate(next.message);
  }
  // The loop overwrote the public settings with each message's snapshot, so the session's current
  // ones are put back.
  Bounds = bounds;
  CmdIsWin = cmdIsWin;
  if (refused_ > 0 && waiting_.empty() && !typist_.Busy()) {
    Logf("host: typing caught up; input messages refused meanwhile: %d", refused_);
    refused_ = 0;
  }
}

// The limit counts encoded bytes, and reaching it exactly is allowed: with 999,950 bytes waiting,
// a message of 50 is kept and one of 60 is refused.
void Injector::holdBack(const util::Json& message) {
  std::size_t bytes = util::DumpJson(message).size();
  if (waitingBytes_ + bytes > kMaxWaitingBytes) {
    // Only the first refusal is logged, so a flood of input cannot flood the log; Resume reports
    // the total once the queue is empty.
    if (refused_++ == 0) {
      Logf("host: input refused: %d bytes of input already wait for the text being typed",
           waitingBytes_);
    }
    return;
  }
  waiting_.push_back({message, Bounds, CmdIsWin, bytes});
  waitingBytes_ += bytes;
}

// A message of any other type is dropped without a log line.
void Injector::translate(const util::Json& message) {
  std::string type = util::JsonString(message, "t");
  if (type == "mm") return move(message);
  if (type == "mb") return button(message);
  if (type == "sc") return scroll(message);
  if (type == "fl") return flags(message);
  if (type == "k") {
    if (util::JsonBool(message, "d")) return keyDown(message);
    return keyUp(message);
  }
}

// Besides mapping the fractions into Bounds, this records the position and its time, so button
// messages update them as well as moves.
Point Injector::pointerPosition(const util::Json& message) {
  Point point{Scale(Fraction(message, "x"), Bounds.W, Bounds.X),
              Scale(Fraction(message, "y"), Bounds.H, Bounds.Y)};
  LastPoint = point;
  HavePoint = true;
  LastPointAt = clock_.Now();
  return point;
}

void Injector::move(const util::Json& message) { inject({Move(pointerPosition(message))}); }

void Injector::button(const util::Json& message) {
  Point point = pointerPosition(message);
  std::int64_t number = util::JsonInt(message, "b");
  // The range is checked before the number is narrowed to int; anything outside 0 to 4 counts as
  // button 2.
  int pressed = number >= 0 && number <= 4 ? static_cast<int>(number) : 2;
  bool down = util::JsonBool(message, "d");
  if (down) {
    buttons_.insert(pressed);
  } else {
    buttons_.erase(pressed);
  }
  // The move goes first in the same batch, so the click lands at the position this message
  // carries.
  inject({Move(point), Button(pressed, down)});
}

void Injector::scroll(const util::Json& message) {
  // Deltas add up across messages, so slow scrolling is not lost. The horizontal delta is
  // subtracted, which reverses its direction.
  wheelY_ = std::clamp(wheelY_ + FiniteNumber(message, "dy") * kWheelScale, -kMaxWheel, kMaxWheel);
  wheelX_ = std::clamp(wheelX_ - FiniteNumber(message, "dx") * kWheelScale, -kMaxWheel, kMaxWheel);
  Events events;
  auto take = [&](double& remainder, InputKind kind) {
    // Truncation goes toward zero, so both directions behave alike: 140 sends 120 and keeps 20,
    // while -140 sends -120 and keeps -20.
    double steps = std::trunc(remainder / kWheelStep);
    if (steps == 0) return;
    remainder -= steps * kWheelStep;
    events.push_back(Wheel(kind, static_cast<std::int64_t>(steps * kWheelStep)));
  };
  take(wheelY_, InputKind::Wheel);
  take(wheelX_, InputKind::HWheel);
  inject(events);
}

void Injector::flags(const util::Json& message) {
  std::int64_t code = util::JsonInt(message, "c");
  bool down = util::JsonBool(message, "d");
  if (code == kCapsLockCode) {
    // Here the flag is the wanted lock state, not a key position: a full press is sent only when
    // the PC's state differs. Nothing is recorded in mods_, so ReleaseAll does not touch Caps
    // Lock.
    if (down == platform::CapsLock()) return;
    inject({Key(kCapsLockKey, true), Key(kCapsLockKey, false)});
    return;
  }
  const ModifierEntry* modifier = LookUpModifier(code);
  if (!modifier) return;
  PcKey key = CmdIsWin ? modifier->whenWin : modifier->otherwise;
  if (down) {
    mods_[code] = key;
  } else {
    auto found = mods_.find(code);
    // Without a recorded press there is nothing to release.
    if (found == mods_.end()) return;
    // Release what the press sent, even when the Command setting changed in between.
    key = found->second;
    mods_.erase(found);
  }
  inject({Key(key, down)});
}

// Tells pressWithModifiers whether the viewer already holds such a modifier. Pressing it again as
// a temporary one would end with a release, taking it away while the viewer still holds it.
bool Injector::held(int kind) const {
  auto ofKind = [&](int wanted) {
    return std::any_of(mods_.begin(), mods_.end(), [&](const auto& entry) {
      const ModifierEntry* modifier = LookUpModifier(entry.first);
      return modifier && modifier->kind == wanted;
    });
  };
  if (ofKind(kind)) return true;
  // Without the Windows key, Command and Control are the same PC key.
  if (!CmdIsWin && kind == kControl) return ofKind(kCommand);
  if (!CmdIsWin && kind == kCommand) return ofKind(kControl);
  return false;
}

// Wraps the key press in the modifiers that its flags ask for and that are not held. Code 8 with
// the Command flag, nothing held and CmdIsWin off gives 0x1D down, 0x2E down, 0x1D up; the release
// of 0x2E is left to keyUp.
void Injector::pressWithModifiers(Events& events, PcKey key, std::uint64_t flags,
                                  bool shift) const {
  // The result is used without a null check, so the row for code 55 must stay in kModifiers.
  const ModifierEntry* leftCommand = LookUpModifier(kLeftCommandCode);
  struct Candidate {
    bool wanted;
    PcKey key;
    int kind;
  };
  const std::array<Candidate, 4> candidates = {{
      {shift, kShiftKey, kShift},
      {(flags & kControlFlag) != 0, kControlKey, kControl},
      {(flags & kOptionFlag) != 0, kOptionKey, kOption},
      {(flags & kCommandFlag) != 0, CmdIsWin ? leftCommand->whenWin : leftCommand->otherwise,
       kCommand},
  }};
  std::vector<PcKey> temporary;
  for (const Candidate& candidate : candidates) {
    if (!candidate.wanted || held(candidate.kind)) continue;
    // With CmdIsWin off, the Control and Command flags both ask for 0x1D, which must be pressed
    // and released only once.
    if (std::find(temporary.begin(), temporary.end(), candidate.key) != temporary.end()) continue;
    temporary.push_back(candidate.key);
  }
  for (PcKey modifier : temporary) events.push_back(Key(modifier, true));
  events.push_back(Key(key, true));
  for (auto it = temporary.rbegin(); it != temporary.rend(); ++it) {
    events.push_back(Key(*it, false));
  }
}

// Chooses between a real key and typed characters, and records the choice under the viewer's code
// for keyUp. Text without Control, Option or Command may be typed; with one of them, only a real
// key is sent.
void Injector::keyDown(const util::Json& message) {
  std::int64_t code = util::JsonInt(message, "c");
  auto flags = static_cast<std::uint64_t>(util::JsonInt(message, "f"));
  std::optional<PcKey> key = LookUpKey(code);
  std::u16string units = TextUnits(util::JsonString(message, "s"));
  bool shift = (flags & kShiftFlag) != 0;

  // For a "syn" message the code is not used to find the key; the PC's own layout is asked which
  // key types the character. If it has none, the character is typed, or the message is dropped
  // when a shortcut flag is set.
  if (util::JsonBool(message, "syn") && units.size() == 1) {
    key.reset();
    if (auto typed = platform::CharKey(units[0]); typed.Ok) {
      key = PcKey{typed.Scan, false};
      shift = shift || typed.Shift;
    }
  }

  bool plain = (flags & (kControlFlag | kOptionFlag | kCommandFlag)) == 0;
  bool sendKey = false;
  // The real key is used for plain text only if the PC's layout gives the same character for it.
  // If code 12 brings "a" but the PC gives "q" for scan 0x10, "a" is typed as a character.
  if (plain && !units.empty() && key && !InKeypadSet(code) && units.size() == 1 &&
      platform::KeyChar(key->scan, key->ext, shift) == units[0]) {
    sendKey = true;
  } else if (plain && !units.empty()) {
    sendKey = false;
  } else if (!key) {
    return;
  } else {
    sendKey = true;
  }

  Events events;
  if (sendKey) {
    keysDown_[code] = SentKey{{}, *key};
    pressWithModifiers(events, *key, flags, shift);
  } else {
    keysDown_[code] = SentKey{units, {}};
    // One code is enough: while the typist is busy further messages wait, so no second text can
    // have presses outstanding. stopTyping uses it to find the record to trim.
    lastTyped_ = code;
    for (char16_t unit : units) events.push_back(Char(unit, true));
  }
  inject(events);
}

// Goes by the record alone and ignores the message's flags and text; a release whose press sent
// nothing is dropped.
void Injector::keyUp(const util::Json& message) {
  auto found = keysDown_.find(util::JsonInt(message, "c"));
  if (found == keysDown_.end()) return;
  Events events;
  AppendRelease(events, found->second);
  keysDown_.erase(found);
  inject(events);
}

void Injector::ReleaseAll() {
  // Must come before the loops, because it cuts the last text's record down to the characters that
  // were really pressed.
  Events events = stopTyping();
  for (const auto& [code, sent] : keysDown_) AppendRelease(events, sent);
  for (const auto& [code, key] : mods_) events.push_back(Key(key, false));
  for (int pressed : buttons_) events.push_back(Button(pressed, false));
  keysDown_.clear();
  mods_.clear();
  buttons_.clear();
  // Bypasses inject, which would hand a long list of character releases to the typist and add them
  // to Count.
  platform::Inject(events);
}

// What the typist had not sent is split in two: unsent presses shorten the record of the last
// text, and unsent releases are returned so that they still go out. Their own records were already
// erased by keyUp.
Injector::Events Injector::stopTyping() {
  Events left = typist_.Stop();
  std::int64_t untyped = PressedCharacters(left);
  if (untyped > 0 || !waiting_.empty()) {
    Logf("host: typing stopped; characters not typed: %d, waiting input messages dropped: %d",
         untyped, waiting_.size());
  }
  waiting_.clear();
  waitingBytes_ = 0;
  refused_ = 0;
  // Presses left over belong to the last typed text: only those that went out are released.
  auto unpressed =
      static_cast<std::size_t>(std::count_if(left.begin(), left.end(), [](const InputEvent& event) {
        return IsChar(event) && event.Down;
      }));
  if (auto typed = keysDown_.find(lastTyped_); unpressed > 0 && typed != keysDown_.end()) {
    std::u16string& units = typed->second.unicode;
    // Presses go out in order, so the unsent ones are the tail: of 5 units with 2 unsent, the
    // first 3 stay to be released. This counts UTF-16 units, unlike the logged number, where a
    // surrogate pair is one character.
    units.resize(units.size() - std::min(unpressed, units.size()));
    if (units.empty()) keysDown_.erase(typed);
  }
  Events releases;
  std::copy_if(left.begin(), left.end(), std::back_inserter(releases),
               [](const InputEvent& event) { return !event.Down; });
  return releases;
}

void Injector::inject(const Events& events) {
  if (events.empty()) return;
  Count += static_cast<std::int64_t>(events.size());
  // Presses and releases both count here, so a three-unit text goes to the typist when pressed and
  // again when released. Events that are not characters never add to this count.
  if (static_cast<std::size_t>(std::count_if(events.begin(), events.end(), IsChar)) <=
      kTypedAtOnce) {
    platform::Inject(events);
    return;
  }
  // A batch that only releases characters has none pressed, so it is not logged as a new text.
  if (std::int64_t characters = PressedCharacters(events); characters > 0) {
    Logf("host: typing a text of %d characters", characters);
  }
  typist_.Type(events);
}

}  // namespace wayfern::host
