#include "host/injector.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fake/wf_fake.h"
#include "support/process.h"
#include "util/sync.h"

namespace wayfern::host {
namespace {

namespace fake = wayfern::fake;
using Json = util::Json;
using Events = std::vector<wf_input>;

wf_input Move(int x, int y) { return {WF_INPUT_MOVE, x, y, 0, 0, 0, 0, 0, 0}; }
wf_input Button(int button, bool down) { return {WF_INPUT_BUTTON, 0, 0, button, down, 0, 0, 0, 0}; }
wf_input Wheel(int amount) { return {WF_INPUT_WHEEL, 0, 0, 0, 0, amount, 0, 0, 0}; }
wf_input HWheel(int amount) { return {WF_INPUT_HWHEEL, 0, 0, 0, 0, amount, 0, 0, 0}; }
wf_input Key(int scan, bool down, bool ext = false) {
  return {WF_INPUT_KEY, 0, 0, 0, down, 0, scan, ext, 0};
}
wf_input Char(char16_t ch, bool down) { return {WF_INPUT_CHAR, 0, 0, 0, down, 0, 0, 0, ch}; }
Events Press(int scan, bool ext = false) { return {Key(scan, true, ext)}; }

constexpr std::int64_t kShift = 1 << 17;
constexpr std::int64_t kControl = 1 << 18;
constexpr std::int64_t kOption = 1 << 19;
constexpr std::int64_t kCommand = 1 << 20;

Json KeyDown(int code, const std::string& text, std::int64_t flags = 0) {
  return {{"t", "k"}, {"c", code}, {"d", true}, {"f", flags}, {"s", text}};
}
Json KeyUp(int code) { return {{"t", "k"}, {"c", code}, {"d", false}}; }
Json Modifier(int code, bool down) { return {{"t", "fl"}, {"c", code}, {"d", down}}; }

platform::Display Monitor(std::int64_t x, std::int64_t y, std::int64_t w, std::int64_t h) {
  platform::Display display;
  display.X = x;
  display.Y = y;
  display.W = w;
  display.H = h;
  return display;
}

class InjectorTest : public ::testing::Test {
 protected:
  void SetUp() override { fake::Reset(); }

  // Handles one message and gives what it injected; more than one native call is a failure.
  Events Send(Injector& injector, const Json& message) {
    std::size_t before = fake::InjectCalls().size();
    injector.Handle(message);
    auto calls = fake::InjectCalls();
    EXPECT_LE(calls.size(), before + 1) << "one message must make at most one native call";
    if (calls.size() == before) return {};
    return calls.back();
  }

  util::FakeClock clock_;
};

TEST_F(InjectorTest, PointerPositions) {
  struct Case {
    const char* name;
    platform::Display bounds;
    Json message;
    Events events;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const platform::Display right = Monitor(1920, 0, 1920, 1080);
  const platform::Display first = Monitor(0, 0, 1920, 1080);
  const Case cases[] = {
      {"far corner of the right monitor",
       right,
       {{"t", "mm"}, {"x", 1}, {"y", 1}},
       {Move(3839, 1079)}},
      {"x below 0 and y missing", right, {{"t", "mm"}, {"x", -0.5}}, {Move(1920, 0)}},
      {"above 1", right, {{"t", "mm"}, {"x", 7}, {"y", 1.5}}, {Move(3839, 1079)}},
      {"halves round away from zero",
       first,
       {{"t", "mm"}, {"x", 0.5}, {"y", 0.5}},
       {Move(960, 540)}},
      {"monitor above and left of the primary",
       Monitor(-1280, -1024, 1280, 1024),
       {{"t", "mm"}, {"x", 0}, {"y", 0}},
       {Move(-1280, -1024)}},
      {"texts are no numbers", first, {{"t", "mm"}, {"x", "0.5"}, {"y", true}}, {Move(0, 0)}},
      {"NaN", first, {{"t", "mm"}, {"x", nan}, {"y", nan}}, {Move(0, 0)}},
      {"infinities", first, {{"t", "mm"}, {"x", inf}, {"y", -inf}}, {Move(1919, 0)}},
      {"press of the left button",
       first,
       {{"t", "mb"}, {"x", 0.25}, {"y", 0}, {"b", 0}, {"d", true}},
       {Move(480, 0), Button(0, true)}},
      {"button 7 is the middle button",
       first,
       {{"t", "mb"}, {"b", 7}, {"d", true}},
       {Move(0, 0), Button(2, true)}},
      {"button 3", first, {{"t", "mb"}, {"b", 3}, {"d", true}}, {Move(0, 0), Button(3, true)}},
      {"button 4", first, {{"t", "mb"}, {"b", 4}, {"d", true}}, {Move(0, 0), Button(4, true)}},
      {"button -1 is the middle button",
       first,
       {{"t", "mb"}, {"b", -1}, {"d", true}},
       {Move(0, 0), Button(2, true)}},
      {"button 1.9 is truncated",
       first,
       {{"t", "mb"}, {"b", 1.9}, {"d", true}},
       {Move(0, 0), Button(1, true)}},
      {"button NaN is the left one",
       first,
       {{"t", "mb"}, {"b", nan}, {"d", true}},
       {Move(0, 0), Button(0, true)}},
      {"a release is sent even when not held",
       first,
       {{"t", "mb"}, {"b", 1}},
       {Move(0, 0), Button(1, false)}},
      {"unknown type", first, {{"t", "zz"}, {"x", 1}}, {}},
      {"no type", first, {{"x", 1}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Injector injector(c.bounds, false, clock_);
    EXPECT_THAT(Send(injector, c.message), ::testing::ElementsAreArray(c.events));
    EXPECT_EQ(injector.Count, static_cast<std::int64_t>(c.events.size()));
    if (!c.events.empty()) {
      EXPECT_TRUE(injector.HavePoint);
      EXPECT_EQ(injector.LastPoint, (Point{c.events[0].x, c.events[0].y}));
    }
  }
}

TEST_F(InjectorTest, LastPointRemembersWhenItWasMade) {
  Injector injector(Monitor(0, 0, 100, 100), false, clock_);
  EXPECT_FALSE(injector.HavePoint);
  clock_.Advance(std::chrono::seconds(3));
  Send(injector, {{"t", "mm"}, {"x", 1}, {"y", 1}});
  EXPECT_EQ(injector.LastPointAt, clock_.Now());
  EXPECT_EQ(injector.LastPoint, (Point{99, 99}));
}

TEST_F(InjectorTest, WheelRemainders) {
  struct Case {
    const char* name;
    std::vector<Json> messages;
    std::vector<Events> events;  // per message
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  auto scroll = [](double dy, double dx = 0) { return Json{{"t", "sc"}, {"dy", dy}, {"dx", dx}}; };
  const Case cases[] = {
      {"three small turns make one notch",
       {scroll(10), scroll(10), scroll(10)},
       {{}, {}, {Wheel(120)}}},
      {"one big turn is one event", {scroll(90)}, {{Wheel(360)}}},
      {"back and forth cancels", {scroll(-10), scroll(10)}, {{}, {}}},
      {"downward", {scroll(-31)}, {{Wheel(-120)}}},
      {"the horizontal axis is inverted", {scroll(0, 30)}, {{HWheel(-120)}}},
      {"both axes, vertical first", {scroll(30, -30)}, {{Wheel(120), HWheel(120)}}},
      {"the remainder carries over", {scroll(45), scroll(15)}, {{Wheel(120)}, {Wheel(120)}}},
      {"NaN and infinity are no turn",
       {scroll(nan, nan), scroll(inf, -inf), scroll(20), scroll(10)},
       {{}, {}, {}, {Wheel(120)}}},
      {"a huge turn stays inside the native range",
       {scroll(1e300), scroll(-1e300)},
       {{Wheel(1200000)}, {Wheel(-1200000)}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Injector injector(Monitor(0, 0, 1920, 1080), false, clock_);
    for (std::size_t i = 0; i < c.messages.size(); ++i) {
      EXPECT_THAT(Send(injector, c.messages[i]), ::testing::ElementsAreArray(c.events[i])) << i;
    }
  }
}

// A key press on a prepared layout, after modifiers the viewer holds.
struct KeyCase {
  const char* name;
  bool cmdIsWin;
  std::vector<Json> held;  // "fl" messages sent first
  Json press;
  Events pressed;
  Events released;  // by the matching key release
};

TEST_F(InjectorTest, KeyPresses) {
  const std::u16string keypadOne = u"1";
  const KeyCase cases[] = {
      {"letter the layout types from the same key",
       false,
       {},
       KeyDown(0, "a"),
       Press(0x1E),
       {Key(0x1E, false)}},
      {"letter the layout has elsewhere is typed",
       false,
       {},
       KeyDown(12, "q"),
       {Char(u'q', true)},
       {Char(u'q', false)}},
      {"Command is Ctrl",
       false,
       {},
       KeyDown(0, "a", kCommand),
       {Key(0x1D, true), Key(0x1E, true), Key(0x1D, false)},
       {Key(0x1E, false)}},
      {"Command is Ctrl, and Ctrl is held",
       false,
       {Modifier(59, true)},
       KeyDown(0, "a", kCommand | kControl),
       Press(0x1E),
       {Key(0x1E, false)}},
      {"Command is Windows",
       true,
       {},
       KeyDown(8, "c", kCommand),
       {Key(0x5B, true, true), Key(0x2E, true), Key(0x5B, false, true)},
       {Key(0x2E, false)}},
      {"Command and Control both wanted give one Ctrl",
       false,
       {},
       KeyDown(8, "c", kCommand | kControl),
       {Key(0x1D, true), Key(0x2E, true), Key(0x1D, false)},
       {Key(0x2E, false)}},
      {"held Command counts as Control without the Windows key",
       false,
       {Modifier(55, true)},
       KeyDown(8, "c", kControl),
       Press(0x2E),
       {Key(0x2E, false)}},
      {"held Control is not Command when Command is Windows",
       true,
       {Modifier(59, true)},
       KeyDown(8, "c", kCommand | kControl),
       {Key(0x5B, true, true), Key(0x2E, true), Key(0x5B, false, true)},
       {Key(0x2E, false)}},
      {"all four temporary modifiers in order",
       true,
       {},
       KeyDown(0, "A", kShift | kControl | kOption | kCommand),
       {Key(0x2A, true), Key(0x1D, true), Key(0x38, true), Key(0x5B, true, true), Key(0x1E, true),
        Key(0x5B, false, true), Key(0x38, false), Key(0x1D, false), Key(0x2A, false)},
       {Key(0x1E, false)}},
      {"Shift with a letter the layout types with Shift",
       false,
       {},
       KeyDown(0, "A", kShift),
       {Key(0x2A, true), Key(0x1E, true), Key(0x2A, false)},
       {Key(0x1E, false)}},
      {"Shift held by the viewer is not pressed again",
       false,
       {Modifier(56, true)},
       KeyDown(0, "A", kShift),
       Press(0x1E),
       {Key(0x1E, false)}},
      {"Command-Left is a key",
       false,
       {},
       KeyDown(123, "\xEF\x9C\x82", kCommand),
       {Key(0x1D, true), Key(0x4B, true, true), Key(0x1D, false)},
       {Key(0x4B, false, true)}},
      {"arrow characters are never typed",
       false,
       {},
       KeyDown(123, "\xEF\x9C\x82"),
       Press(0x4B, true),
       {Key(0x4B, false, true)}},
      {"function-key characters are never typed",
       false,
       {},
       KeyDown(122, "\xEF\x9C\x84"),
       Press(0x3B),
       {Key(0x3B, false)}},
      {"keypad digit is always typed",
       false,
       {},
       KeyDown(83, "1"),
       {Char(u'1', true)},
       {Char(u'1', false)}},
      {"keypad decimal point is always typed",
       false,
       {},
       KeyDown(65, "."),
       {Char(u'.', true)},
       {Char(u'.', false)}},
      {"keypad Enter is a key",
       false,
       {},
       KeyDown(76, "\r"),
       Press(0x1C, true),
       {Key(0x1C, false, true)}},
      {"key outside the table with text is typed",
       false,
       {},
       KeyDown(63, "x"),
       {Char(u'x', true)},
       {Char(u'x', false)}},
      {"key outside the table with Control is ignored",
       false,
       {},
       KeyDown(63, "x", kControl),
       {},
       {}},
      {"Option with a letter is Alt and the key",
       false,
       {},
       KeyDown(0, "\xC3\xA5", kOption),
       {Key(0x38, true), Key(0x1E, true), Key(0x38, false)},
       {Key(0x1E, false)}},
      {"text of several characters is typed whole",
       false,
       {},
       KeyDown(0, "ab"),
       {Char(u'a', true), Char(u'b', true)},
       {Char(u'a', false), Char(u'b', false)}},
      {"characters beyond the BMP are typed as surrogates",
       false,
       {},
       KeyDown(0, "\xF0\x9F\x98\x80"),
       {Char(0xD83D, true), Char(0xDE00, true)},
       {Char(0xD83D, false), Char(0xDE00, false)}},
      {"Return with its control character is the key",
       false,
       {},
       KeyDown(36, "\r"),
       Press(0x1C),
       {Key(0x1C, false)}},
      {"Space", false, {}, KeyDown(49, " "), Press(0x39), {Key(0x39, false)}},
      {"no text and no table entry is nothing", false, {}, KeyDown(63, ""), {}, {}},
  };
  for (const KeyCase& c : cases) {
    SCOPED_TRACE(c.name);
    fake::Reset();
    // A US layout for the keys the cases use.
    fake::SetKeyChar(0x1E, false, false, u'a');
    fake::SetKeyChar(0x1E, false, true, u'A');
    fake::SetKeyChar(0x10, false, false, u'a');  // code 12 sits where this layout has no q
    fake::SetKeyChar(0x2E, false, false, u'c');
    fake::SetKeyChar(0x4F, false, false, u'1');
    fake::SetKeyChar(0x53, false, false, u'.');
    fake::SetKeyChar(0x39, false, false, u' ');
    Injector injector(Monitor(0, 0, 1920, 1080), c.cmdIsWin, clock_);
    for (const Json& held : c.held) Send(injector, held);
    std::int64_t before = injector.Count;
    EXPECT_THAT(Send(injector, c.press), ::testing::ElementsAreArray(c.pressed));
    EXPECT_THAT(Send(injector, KeyUp(static_cast<int>(util::JsonInt(c.press, "c")))),
                ::testing::ElementsAreArray(c.released));
    EXPECT_EQ(injector.Count - before,
              static_cast<std::int64_t>(c.pressed.size() + c.released.size()));
  }
}

// Every key of the viewer's keyboard with its PC key, as "code scan" pairs (an "e" marks an
// extended key). A key pressed with Control and no text sends exactly that key.
TEST_F(InjectorTest, KeyTable) {
  const std::string table =
      "0 1E 1 1F 2 20 3 21 4 23 5 22 6 2C 7 2D 8 2E 9 2F 11 30 12 10 13 11 14 12 15 13 16 15 "
      "17 14 31 18 32 16 34 17 35 19 37 26 38 24 40 25 45 31 46 32 "
      "18 02 19 03 20 04 21 05 22 07 23 06 25 0A 26 08 28 09 29 0B "
      "24 0D 27 0C 30 1B 33 1A 39 28 41 27 42 2B 43 33 44 35 47 34 50 29 10 56 "
      "36 1C 48 0F 49 39 51 0E 53 01 117 53e 114 52e "
      "115 47e 119 4Fe 116 49e 121 51e 123 4Be 124 4De 125 50e 126 48e "
      "122 3B 120 3C 99 3D 118 3E 96 3F 97 40 98 41 100 42 101 43 109 44 103 57 111 58 105 37e "
      "107 46 "
      "82 52 83 4F 84 50 85 51 86 4B 87 4C 88 4D 89 47 91 48 92 49 65 53 67 37 69 4E 78 4A 75 35e "
      "76 1Ce";
  std::istringstream in(table);
  std::set<int> known;
  int code = 0;
  std::string scan;
  while (in >> code >> scan) {
    SCOPED_TRACE(code);
    known.insert(code);
    bool ext = scan.back() == 'e';
    if (ext) scan.pop_back();
    Injector injector(Monitor(0, 0, 1920, 1080), false, clock_);
    EXPECT_THAT(
        Send(injector, KeyDown(code, "", kControl)),
        ::testing::ElementsAre(Key(0x1D, true), Key(std::stoi(scan, nullptr, 16), true, ext),
                               Key(0x1D, false)));
  }
  EXPECT_EQ(known.size(), 93u);
  // Every other code, modifiers and Caps Lock included, is no key of the table.
  for (int other = -1; other < 256; ++other) {
    if (known.contains(other)) continue;
    Injector injector(Monitor(0, 0, 1920, 1080), false, clock_);
    EXPECT_THAT(Send(injector, KeyDown(other, "", kControl)), ::testing::IsEmpty()) << other;
  }
}

TEST_F(InjectorTest, SyntheticKeysAskTheLayoutForTheCharacter) {
  struct Case {
    const char* name;
    bool layoutHasIt;
    std::int64_t flags;
    Events pressed;
  };
  // "é" from a viewer key that is not a physical key: on a French layout it is the 2 key.
  const Case cases[] = {
      {"found on the layout: its key", true, 0, Press(0x03)},
      {"found, with Command: the key as a shortcut",
       true,
       kCommand,
       {Key(0x1D, true), Key(0x03, true), Key(0x1D, false)}},
      {"not on the layout: typed", false, 0, {Char(u'\u00E9', true)}},
      {"not on the layout, with Command: ignored", false, kCommand, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake::Reset();
    if (c.layoutHasIt) {
      fake::SetCharKey(u'\u00E9', 0x03, false);
      fake::SetKeyChar(0x03, false, false, u'\u00E9');
    }
    Injector injector(Monitor(0, 0, 1920, 1080), false, clock_);
    Json press = KeyDown(0, "\xC3\xA9", c.flags);
    press["syn"] = true;
    EXPECT_THAT(Send(injector, press), ::testing::ElementsAreArray(c.pressed));
    EXPECT_THAT(fake::CharKeyQueries(), ::testing::ElementsAre(u'\u00E9'));
  }
}

TEST_F(InjectorTest, SyntheticKeyNeedingShiftGetsIt) {
  fake::SetCharKey(u'%', 0x06, true);
  fake::SetKeyChar(0x06, false, true, u'%');
  Injector injector(Monitor(0, 0, 1920, 1080), false, clock_);
  Json press = KeyDown(200, "%");
  press["syn"] = true;
  EXPECT_THAT(Send(injector, press),
              ::testing::ElementsAre(Key(0x2A, true), Key(0x06, true), Key(0x2A, false)));
}

TEST_F(InjectorTest, CapsLockFollowsTheViewer) {
  struct Case {
    bool localOn;
    bool wanted;
    Events events;
  };
  const Events toggle = {Key(0x3A, true), Key(0x3A, false)};
  const Case cases[] = {
      {false, false, {}}, {true, true, {}}, {false, true, toggle}, {true, false, toggle}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "local " << c.localOn << ", wanted " << c.wanted);
    fake::Reset();
    fake::SetCapsLock(c.localOn);
    Injector injector(Monitor(0, 0, 1920, 1080), false, clock_);
    EXPECT_THAT(Send(injector, Modifier(57, c.wanted)), ::testing::ElementsAreArray(c.events));
    EXPECT_EQ(injector.Count, static_cast<std::int64_t>(c.events.size()));
  }
}

TEST_F(InjectorTest, ModifierKeys) {
  struct Case {
    const char* name;
    bool cmdIsWin;
    std::vector<Json> messages;
    Events events;  // of the last message
  };
  const Case cases[] = {
      {"left Command as Ctrl", false, {Modifier(55, true)}, Press(0x1D)},
      {"left Command as Windows", true, {Modifier(55, true)}, Press(0x5B, true)},
      {"right Command as right Ctrl", false, {Modifier(54, true)}, Press(0x1D, true)},
      {"right Command as right Windows", true, {Modifier(54, true)}, Press(0x5C, true)},
      {"right Option is AltGr", false, {Modifier(61, true)}, Press(0x38, true)},
      {"right Shift", false, {Modifier(60, true)}, Press(0x36)},
      {"release after press", false, {Modifier(58, true), Modifier(58, false)}, {Key(0x38, false)}},
      {"release never pressed", false, {Modifier(62, false)}, {}},
      {"not a modifier", false, {Modifier(0, true)}, {}},
      {"non-numeric code", false, {{{"t", "fl"}, {"c", "x"}, {"d", true}}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Injector injector(Monitor(0, 0, 1920, 1080), c.cmdIsWin, clock_);
    Events last;
    for (const Json& message : c.messages) last = Send(injector, message);
    EXPECT_THAT(last, ::testing::ElementsAreArray(c.events));
  }
}

TEST_F(InjectorTest, ModifierReleaseSendsWhatItsPressSent) {
  // The Command setting changes while the key is down: the Windows key must not stay pressed.
  Injector injector(Monitor(0, 0, 1920, 1080), true, clock_);
  Send(injector, Modifier(55, true));
  injector.CmdIsWin = false;
  EXPECT_THAT(Send(injector, Modifier(55, false)), ::testing::ElementsAre(Key(0x5B, false, true)));
}

TEST_F(InjectorTest, HostileKeyMessages) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    Json message;
    Events events;
  };
  const Case cases[] = {
      // A code that is not a number reads as 0, the A key.
      {"text code", {{"t", "k"}, {"c", "12"}, {"d", true}}, Press(0x1E)},
      {"NaN code", {{"t", "k"}, {"c", nan}, {"d", true}}, Press(0x1E)},
      {"huge code", {{"t", "k"}, {"c", 1e300}, {"d", true}}, {}},
      {"negative code", {{"t", "k"}, {"c", -1}, {"d", true}}, {}},
      {"text as a number", {{"t", "k"}, {"c", 63}, {"d", true}, {"s", 5}}, {}},
      {"flags as text", {{"t", "k"}, {"c", 0}, {"d", true}, {"f", "1048576"}}, Press(0x1E)},
      {"control character text on an unknown key", KeyDown(63, "\x01"), {}},
      {"DEL text on an unknown key", KeyDown(63, "\x7F"), {}},
      {"press is not a boolean", {{"t", "k"}, {"c", 0}, {"d", 1}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake::Reset();
    Injector injector(Monitor(0, 0, 1920, 1080), false, clock_);
    EXPECT_THAT(Send(injector, c.message), ::testing::ElementsAreArray(c.events));
  }
}

TEST_F(InjectorTest, KeyReleaseOfAnUnknownOrRepeatedKey) {
  fake::SetKeyChar(0x1E, false, false, u'a');
  Injector injector(Monitor(0, 0, 1920, 1080), false, clock_);
  EXPECT_THAT(Send(injector, KeyUp(0)), ::testing::IsEmpty());
  // The viewer's key repeat presses again; one release ends it.
  Send(injector, KeyDown(0, "a"));
  Send(injector, KeyDown(0, "a"));
  EXPECT_THAT(Send(injector, KeyUp(0)), ::testing::ElementsAre(Key(0x1E, false)));
  EXPECT_THAT(Send(injector, KeyUp(0)), ::testing::IsEmpty());
  EXPECT_EQ(injector.Count, 3);
}

TEST_F(InjectorTest, ReleaseAllReleasesEverythingOnce) {
  fake::SetKeyChar(0x1E, false, false, u'a');
  Injector injector(Monitor(0, 0, 1920, 1080), false, clock_);
  Send(injector, KeyDown(0, "a"));
  Send(injector, Modifier(56, true));
  Send(injector, {{"t", "mb"}, {"b", 0}, {"d", true}});
  std::int64_t count = injector.Count;
  std::size_t calls = fake::InjectCalls().size();

  injector.ReleaseAll();
  auto after = fake::InjectCalls();
  ASSERT_EQ(after.size(), calls + 1);
  EXPECT_THAT(after.back(), ::testing::UnorderedElementsAre(Key(0x1E, false), Key(0x2A, false),
                                                            Button(0, false)));
  EXPECT_EQ(injector.Count, count);

  injector.ReleaseAll();
  EXPECT_EQ(fake::InjectCalls().size(), calls + 1);
  // Nothing is held any more: the key's release does nothing either.
  EXPECT_THAT(Send(injector, KeyUp(0)), ::testing::IsEmpty());
  EXPECT_THAT(Send(injector, Modifier(56, false)), ::testing::IsEmpty());
}

TEST_F(InjectorTest, ReleaseAllReleasesTypedCharacters) {
  Injector injector(Monitor(0, 0, 1920, 1080), false, clock_);
  Send(injector, KeyDown(63, "xy"));
  injector.ReleaseAll();
  EXPECT_THAT(fake::InjectCalls().back(),
              ::testing::ElementsAre(Char(u'x', false), Char(u'y', false)));
}

// Texts of more than two units: typed beside the caller, which is never held by them.

bool PressesCharacter(const std::vector<wf_input>& records) {
  return std::any_of(records.begin(), records.end(), [](const wf_input& record) {
    return record.kind == WF_INPUT_CHAR && record.down;
  });
}

bool FirstHalf(const wf_input& record) {
  return record.kind == WF_INPUT_CHAR && record.ch >= 0xD800 && record.ch <= 0xDBFF;
}

Events Chars(const std::u16string& units, bool down) {
  Events events;
  for (char16_t unit : units) events.push_back(Char(unit, down));
  return events;
}

class TypingTest : public InjectorTest {
 protected:
  TypingTest() {
    injector_.Logf = util::Logf([this](std::string_view line) { log_.emplace_back(line); });
  }
  ~TypingTest() override { fake::SetInjectHook({}); }

  // Native calls that press a character wait until the gate opens (for two seconds at most).
  void HoldTyping() {
    fake::SetInjectHook([this](const std::vector<wf_input>& records) {
      if (PressesCharacter(records)) gate_.WaitFor(std::chrono::seconds(2));
    });
  }
  // Lets the typist finish and hands on what waited for it.
  bool TypeAll(std::size_t records) {
    gate_.Fire();
    return testing::WaitFor([&] {
      injector_.Resume();
      return fake::Injected().size() >= records;
    });
  }

  util::StopSignal gate_;
  std::vector<std::string> log_;  // written on the test's thread only
  // Last, so that its typist has stopped before what the hook uses goes away.
  Injector injector_{Monitor(0, 0, 1920, 1080), false, clock_};
};

TEST_F(TypingTest, ALongTextGoesOutBesideTheCallerAndTheInputAfterItKeepsItsPlace) {
  HoldTyping();
  std::string text;
  for (int i = 0; i < 25; ++i) text += "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";  // a é € 😀
  std::u16string units;
  for (int i = 0; i < 25; ++i) units += u"a\u00E9\u20AC\U0001F600";
  injector_.Handle(KeyDown(63, text));
  injector_.Handle({{"t", "mm"}, {"x", 1}, {"y", 1}});
  injector_.Handle(KeyUp(63));
  injector_.Handle({{"t", "mb"}, {"b", 0}, {"d", true}});
  // Handle came back while the first character is still held up, and nothing overtook it.
  EXPECT_THAT(fake::Injected(), ::testing::IsEmpty());

  Events expected = Chars(units, true);
  expected.push_back(Move(1919, 1079));
  Events released = Chars(units, false);
  expected.insert(expected.end(), released.begin(), released.end());
  expected.push_back(Move(0, 0));
  expected.push_back(Button(0, true));
  ASSERT_TRUE(TypeAll(expected.size()));
  EXPECT_THAT(fake::Injected(), ::testing::ElementsAreArray(expected));
  EXPECT_EQ(injector_.Count, static_cast<std::int64_t>(expected.size()));
  // One character pressed per native call, so that a stop waits for one at most; a surrogate
  // pair is never cut.
  for (const auto& call : fake::InjectCalls()) {
    EXPECT_LE(std::count_if(call.begin(), call.end(),
                            [](const wf_input& r) {
                              return r.kind == WF_INPUT_CHAR && r.down && !FirstHalf(r);
                            }),
              1);
    EXPECT_FALSE(FirstHalf(call.back()));
  }
  EXPECT_THAT(log_, ::testing::ElementsAre("host: typing a text of 100 characters"));
}

TEST_F(TypingTest, ReleaseAllStopsAfterTheCharacterInFlightAndReleasesWhatWentOut) {
  // The eleventh character is slow to type; the stop comes while it is in flight.
  std::atomic<int> presses{0};
  util::StopSignal inFlight;
  fake::SetInjectHook([&](const std::vector<wf_input>& records) {
    if (!PressesCharacter(records) || ++presses != 11) return;
    inFlight.Fire();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  });
  injector_.Handle(KeyDown(63, std::string(100, 'x')));
  injector_.Handle({{"t", "mm"}, {"x", 1}, {"y", 1}});
  EXPECT_TRUE(inFlight.WaitFor(std::chrono::seconds(2)));
  injector_.ReleaseAll();

  auto calls = fake::InjectCalls();
  ASSERT_EQ(calls.size(), 12u);
  EXPECT_THAT(calls.back(), ::testing::ElementsAreArray(Chars(std::u16string(11, u'x'), false)));
  auto all = fake::Injected();
  EXPECT_EQ(std::count(all.begin(), all.end(), Char(u'x', true)), 11);
  EXPECT_THAT(log_, ::testing::ElementsAre(
                        "host: typing a text of 100 characters",
                        "host: typing stopped; characters not typed: 89, waiting input messages "
                        "dropped: 1"));
  // Nothing is left to go out or to release.
  injector_.Resume();
  injector_.ReleaseAll();
  EXPECT_EQ(fake::InjectCalls().size(), 12u);
}

TEST_F(TypingTest, InputBeyondAMegabyteWaitingForATextIsRefusedAndSaidSo) {
  HoldTyping();
  injector_.Handle(KeyDown(63, "abc"));
  const Json padded = {{"t", "mm"}, {"x", 0.5}, {"y", 0.5}, {"pad", std::string(99000, 'p')}};
  const std::size_t size = util::DumpJson(padded).size();
  const std::size_t fit = 1000000 / size;
  for (std::size_t i = 0; i <= fit; ++i) injector_.Handle(padded);  // the last one is refused
  injector_.Handle(KeyUp(63));                                      // small enough to wait
  EXPECT_THAT(log_, ::testing::ElementsAre("host: typing a text of 3 characters",
                                           "host: input refused: " + std::to_string(fit * size) +
                                               " bytes of input already wait for the text being "
                                               "typed"));

  Events expected = Chars(u"abc", true);
  expected.insert(expected.end(), fit, Move(960, 540));
  Events released = Chars(u"abc", false);
  expected.insert(expected.end(), released.begin(), released.end());
  ASSERT_TRUE(TypeAll(expected.size()));
  EXPECT_THAT(fake::Injected(), ::testing::ElementsAreArray(expected));
  EXPECT_EQ(log_.back(), "host: typing caught up; input messages refused meanwhile: 1");
}

}  // namespace
}  // namespace wayfern::host
