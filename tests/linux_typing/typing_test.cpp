// Text typed on a viewer with a US Mac keyboard arrives exactly in a window on this computer,
// whatever its keyboard layout, and shortcuts arrive as keys. Runs the real input translation
// on the Linux backend under Xvfb and switches the layout with setxkbmap.
#include <X11/keysym.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "host/injector.h"
#include "support/process.h"
#include "support/xvfb.h"
#include "tests/linux_desktop/x_test_client.h"
#include "wf.h"

namespace wayfern::host {
namespace {

using util::Json;

constexpr std::int64_t kShiftFlag = 1 << 17;
constexpr std::int64_t kControlFlag = 1 << 18;
constexpr std::int64_t kCommandFlag = 1 << 20;
constexpr int kLeftShift = 56;
constexpr int kLeftCommand = 55;
constexpr int kCapsLock = 57;

// A key of the viewer's US Mac keyboard: its key code and whether Shift is down.
struct MacKey {
  int code;
  bool shift;
};

// Characters of the US Mac layout without Option.
const std::map<char32_t, MacKey>& UsMacKeys() {
  static const std::map<char32_t, MacKey> keys = [] {
    std::map<char32_t, MacKey> map;
    const std::pair<const char*, int> rows[] = {
        {"a", 0},  {"s", 1},  {"d", 2},  {"f", 3},  {"h", 4},  {"g", 5},  {"z", 6},
        {"x", 7},  {"c", 8},  {"v", 9},  {"b", 11}, {"q", 12}, {"w", 13}, {"e", 14},
        {"r", 15}, {"y", 16}, {"t", 17}, {"o", 31}, {"u", 32}, {"i", 34}, {"p", 35},
        {"l", 37}, {"j", 38}, {"k", 40}, {"n", 45}, {"m", 46}};
    for (auto [letter, code] : rows) {
      map[static_cast<char32_t>(letter[0])] = {code, false};
      map[static_cast<char32_t>(letter[0] - 'a' + 'A')] = {code, true};
    }
    const std::tuple<char32_t, char32_t, int> pairs[] = {
        {'1', '!', 18}, {'2', '@', 19},  {'3', '#', 20}, {'4', '$', 21}, {'6', '^', 22},
        {'5', '%', 23}, {'=', '+', 24},  {'9', '(', 25}, {'7', '&', 26}, {'-', '_', 27},
        {'8', '*', 28}, {'0', ')', 29},  {']', '}', 30}, {'[', '{', 33}, {'\'', '"', 39},
        {';', ':', 41}, {'\\', '|', 42}, {',', '<', 43}, {'/', '?', 44}, {'.', '>', 47},
        {'`', '~', 50}};
    for (auto [plain, shifted, code] : pairs) {
      map[plain] = {code, false};
      map[shifted] = {code, true};
    }
    map[' '] = {49, false};
    return map;
  }();
  return keys;
}

// Letters a Mac composes with a dead key (Option-e, Option-`, Option-i, Option-u, Option-n):
// the key press that completes them is the base letter's key with the composed text.
const std::map<char32_t, char32_t>& ComposedBase() {
  static const std::map<char32_t, char32_t> bases = {
      {U'é', 'e'}, {U'è', 'e'}, {U'ê', 'e'}, {U'ë', 'e'}, {U'à', 'a'}, {U'â', 'a'},
      {U'ä', 'a'}, {U'ç', 'c'}, {U'ù', 'u'}, {U'û', 'u'}, {U'ü', 'u'}, {U'ö', 'o'},
      {U'ô', 'o'}, {U'ñ', 'n'}, {U'É', 'E'}, {U'Ü', 'U'}};
  return bases;
}

std::string Utf8(char32_t cp) {
  std::string out;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
  return out;
}

std::string Utf8(const std::u32string& text) {
  std::string out;
  for (char32_t cp : text) out += Utf8(cp);
  return out;
}

Json Key(int code, bool down, std::int64_t flags, const std::string& text) {
  Json message = {{"t", "k"}, {"c", code}, {"d", down}, {"f", flags}};
  if (down) message["s"] = text;
  return message;
}

Json Flag(int code, bool down) { return {{"t", "fl"}, {"c", code}, {"d", down}}; }

// The messages the viewer sends for typing the text: Shift through "fl" around shifted keys,
// composed letters on their base key, and characters without a key of their own (from the
// character palette) as synthetic keys.
std::vector<Json> ViewerMessages(const std::u32string& text) {
  std::vector<Json> messages;
  for (char32_t cp : text) {
    std::string s = Utf8(cp);
    std::optional<MacKey> key;
    if (auto found = UsMacKeys().find(cp); found != UsMacKeys().end()) key = found->second;
    if (auto base = ComposedBase().find(cp); base != ComposedBase().end()) {
      key = UsMacKeys().at(base->second);
    }
    if (!key) {
      Json press = Key(0, true, 0, s);
      press["c"] = 0;
      press["syn"] = true;
      messages.push_back(press);
      messages.push_back(Key(0, false, 0, s));
      continue;
    }
    std::int64_t flags = key->shift ? kShiftFlag : 0;
    if (key->shift) messages.push_back(Flag(kLeftShift, true));
    messages.push_back(Key(key->code, true, flags, s));
    messages.push_back(Key(key->code, false, flags, s));
    if (key->shift) messages.push_back(Flag(kLeftShift, false));
  }
  return messages;
}

struct Layout {
  const char* name;
  const char* layout;
  const char* variant;
};

const Layout kLayouts[] = {
    {"us", "us", ""}, {"de", "de", ""}, {"fr", "fr", ""}, {"ch(fr)", "ch", "fr"}};

struct TextCase {
  const char* name;
  std::u32string text;
  bool capsLock = false;  // typed with Caps Lock on, as the viewer reports it
};

const TextCase kTexts[] = {
    {"y/z", U"yzYZzy"},
    {"a/q", U"aqAQqa"},
    {"m and friends", U"m,;:M.?/"},
    {"digits", U"1234567890"},
    {"shifted digits", U"!@#$%^&*()"},
    {"accents", U"éèàçùÉ"},
    {"dead-key letters", U"êëâäüöôûñÜ"},
    {"AltGr characters", U"[]{}\\|~`@<>"},
    {"palette", U"€ß§µ°"},
    {"sentence", U"Hello, World! It's 42 - \"quoted\" + more = done."},
    {"Caps Lock", U"ABC", true},
};

class TypingTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    xvfb_ =
        new testing::Xvfb({.width = 1920, .height = 1080, .monitors = testing::XvfbMonitors::kOne});
    auto started = xvfb_->Start();
    ASSERT_TRUE(started.ok()) << started.error().text;
    wf_init();
  }
  static void TearDownTestSuite() {
    delete xvfb_;
    xvfb_ = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(xvfb_ && xvfb_->running());
    window_ = std::make_unique<testing::TestWindow>(0, 0, 1920, 1080, "typing");
    ASSERT_TRUE(window_->ok());
    platform::Display monitor;
    monitor.W = 1920;
    monitor.H = 1080;
    injector_ = NewInjector(monitor, false, util::SystemClock());
  }

  void TearDown() override {
    if (injector_) injector_->ReleaseAll();
    window_.reset();
  }

  static void SetLayout(const Layout& layout) {
    std::vector<std::string> args = {"setxkbmap", layout.layout};
    if (*layout.variant) args.insert(args.end(), {"-variant", layout.variant});
    auto set = testing::RunChecked(args);
    ASSERT_TRUE(set.ok()) << set.error().text;
  }

  void Send(const std::vector<Json>& messages) {
    for (const Json& message : messages) injector_->Handle(message);
  }

  // What the window received as text once `expected` characters have arrived (or time ran out).
  std::u32string Typed(std::size_t expected) {
    window_->PumpUntil([&] { return window_->TypedText().size() >= expected; });
    window_->Pump(std::chrono::milliseconds(20));
    return window_->TypedText();
  }

  static inline testing::Xvfb* xvfb_ = nullptr;
  std::unique_ptr<testing::TestWindow> window_;
  std::unique_ptr<Injector> injector_;
};

std::size_t WrongCharacters(const std::u32string& expected, const std::u32string& got) {
  std::size_t wrong =
      expected.size() > got.size() ? expected.size() - got.size() : got.size() - expected.size();
  for (std::size_t i = 0; i < std::min(expected.size(), got.size()); ++i) {
    if (expected[i] != got[i]) ++wrong;
  }
  return wrong;
}

TEST_F(TypingTest, TextsArriveExactlyOnEveryLayout) {
  std::map<std::string, std::map<std::string, std::size_t>> matrix;
  for (const Layout& layout : kLayouts) {
    SetLayout(layout);
    for (const TextCase& text : kTexts) {
      SCOPED_TRACE(std::string(layout.name) + ": " + text.name);
      window_->Clear();
      std::vector<Json> messages;
      if (text.capsLock) messages.push_back(Flag(kCapsLock, true));
      // With Caps Lock on, the viewer reports the capitals without Shift.
      for (const Json& message : ViewerMessages(text.text)) {
        if (text.capsLock && message["t"] == "fl") continue;
        Json plain = message;
        if (text.capsLock) plain["f"] = 0;
        messages.push_back(plain);
      }
      if (text.capsLock) messages.push_back(Flag(kCapsLock, false));
      Send(messages);
      std::u32string got = Typed(text.text.size());
      std::size_t wrong = WrongCharacters(text.text, got);
      matrix[layout.name][text.name] = wrong;
      EXPECT_EQ(Utf8(got), Utf8(text.text));
    }
  }

  std::printf("\nwrong characters per layout and text\n%-18s", "");
  for (const Layout& layout : kLayouts) std::printf("%8s", layout.name);
  std::printf("\n");
  for (const TextCase& text : kTexts) {
    std::printf("%-18s", text.name);
    for (const Layout& layout : kLayouts) std::printf("%8zu", matrix[layout.name][text.name]);
    std::printf("\n");
  }
}

// A shortcut reaches the window as keys with their modifier, not as typed text.
TEST_F(TypingTest, ShortcutsArriveAsKeys) {
  struct Shortcut {
    const char* name;
    std::vector<Json> messages;
    std::vector<std::pair<bool, KeySym>> keys;  // press/release and the key's first symbol
  };
  const Shortcut shortcuts[] = {
      {"Command-C with Command held",
       {Flag(kLeftCommand, true), Key(8, true, kCommandFlag, "c"), Key(8, false, kCommandFlag, ""),
        Flag(kLeftCommand, false)},
       {{true, XK_Control_L}, {true, XK_c}, {false, XK_c}, {false, XK_Control_L}}},
      {"Command-C from the flag alone",
       {Key(8, true, kCommandFlag, "c"), Key(8, false, kCommandFlag, "")},
       {{true, XK_Control_L}, {true, XK_c}, {false, XK_Control_L}, {false, XK_c}}},
      {"Command-Left",
       {Flag(kLeftCommand, true), Key(123, true, kCommandFlag, "\xEF\x9C\x82"),
        Key(123, false, kCommandFlag, ""), Flag(kLeftCommand, false)},
       {{true, XK_Control_L}, {true, XK_Left}, {false, XK_Left}, {false, XK_Control_L}}},
      {"Control-C",
       {Flag(59, true), Key(8, true, kControlFlag, "\x03"), Key(8, false, kControlFlag, ""),
        Flag(59, false)},
       {{true, XK_Control_L}, {true, XK_c}, {false, XK_c}, {false, XK_Control_L}}},
  };
  for (const Layout& layout : kLayouts) {
    SetLayout(layout);
    for (const Shortcut& shortcut : shortcuts) {
      SCOPED_TRACE(std::string(layout.name) + ": " + shortcut.name);
      window_->Clear();
      Send(shortcut.messages);
      window_->PumpUntil([&] { return window_->keys().size() >= shortcut.keys.size(); });
      window_->Pump(std::chrono::milliseconds(20));
      std::vector<std::pair<bool, KeySym>> got;
      for (const auto& key : window_->keys()) got.emplace_back(key.press, key.keysym);
      EXPECT_THAT(got, ::testing::ElementsAreArray(shortcut.keys));
    }
  }
}

// A text of many characters in one key message (as an input method or a paste may send it) goes
// out beside the caller and arrives whole, with the key after it in its place.
TEST_F(TypingTest, ALongTextInOneMessageArrivesWholeAndBeforeWhatFollows) {
  SetLayout(kLayouts[0]);
  window_->Clear();
  std::u32string text;
  while (text.size() < 200) text += U"Hello, World! éèàç €ß§µ° [x] 😀 ";
  auto start = std::chrono::steady_clock::now();
  Send({Key(63, true, 0, Utf8(text)), Key(63, false, 0, ""), Key(0, true, 0, "a"),
        Key(0, false, 0, "")});
  auto handed = std::chrono::steady_clock::now();
  std::u32string expected = text + U"a";
  window_->PumpUntil(
      [&] {
        injector_->Resume();
        return window_->TypedText().size() >= expected.size();
      },
      std::chrono::seconds(30));
  auto typed = std::chrono::steady_clock::now();
  window_->Pump(std::chrono::milliseconds(20));
  EXPECT_EQ(Utf8(window_->TypedText()), Utf8(expected));
  auto ms = [](auto duration) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
  };
  std::printf("\n%zu characters in one message: handed over in %lld ms, typed in %lld ms\n",
              text.size(), static_cast<long long>(ms(handed - start)),
              static_cast<long long>(ms(typed - start)));
}

}  // namespace
}  // namespace wayfern::host
