// Input injection under a private X server, checked by an independent X client: pointer moves
// and buttons, the wheel, every key of the viewer's key table, characters typed by their code,
// held keys without repeats, and hostile records.
#include <gtest/gtest.h>

#include <X11/keysym.h>
#include <signal.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "desktop_fixture.h"
#include "x_test_client.h"

namespace wayfern::testing {
namespace {

wf_input Move(int x, int y) { return {WF_INPUT_MOVE, x, y, 0, 0, 0, 0, 0, 0}; }
wf_input Button(int button, bool down) { return {WF_INPUT_BUTTON, 0, 0, button, down, 0, 0, 0, 0}; }
wf_input Wheel(int amount) { return {WF_INPUT_WHEEL, 0, 0, 0, 0, amount, 0, 0, 0}; }
wf_input HWheel(int amount) { return {WF_INPUT_HWHEEL, 0, 0, 0, 0, amount, 0, 0, 0}; }
wf_input Key(int scan, bool extended, bool down) {
  return {WF_INPUT_KEY, 0, 0, 0, down, 0, scan, extended, 0};
}
wf_input Char(int unit, bool down) { return {WF_INPUT_CHAR, 0, 0, 0, down, 0, 0, 0, unit}; }

int32_t Inject(std::vector<wf_input> events) {
  return wf_inject(events.data(), static_cast<int32_t>(events.size()));
}

std::vector<uint16_t> Utf16(const std::u32string& text) {
  std::vector<uint16_t> units;
  for (char32_t c : text) {
    if (c >= 0x10000) {
      units.push_back(static_cast<uint16_t>(0xD800 + ((c - 0x10000) >> 10)));
      units.push_back(static_cast<uint16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
    } else {
      units.push_back(static_cast<uint16_t>(c));
    }
  }
  return units;
}

using InputTest = DesktopTest;

TEST_F(InputTest, MovesLandWhereAskedAndClampToTheDesktop) {
  TestWindow client(0, 0, 10, 10);
  ASSERT_TRUE(client.ok());
  struct Case {
    int x, y, want_x, want_y;
  } cases[] = {
      {100, 200, 100, 200},     {2500, 500, 2500, 500},  // second monitor
      {3839, 1079, 3839, 1079}, {5000, -10, 3839, 0},   {-7, 4000, 0, 1079},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Inject({Move(c.x, c.y)}), 1);
    int x = -1, y = -1;
    client.PointerPosition(&x, &y);
    EXPECT_EQ(x, c.want_x) << c.x << "," << c.y;
    EXPECT_EQ(y, c.want_y) << c.x << "," << c.y;
    int32_t own_x = -1, own_y = -1;
    wf_cursor_pos(&own_x, &own_y);
    EXPECT_EQ(own_x, c.want_x);
    EXPECT_EQ(own_y, c.want_y);
  }
  wf_cursor_pos(nullptr, nullptr);
}

TEST_F(InputTest, ButtonsReachTheWindowUnderThePointer) {
  TestWindow client(2000, 100, 400, 300);
  ASSERT_TRUE(client.ok());
  struct Case {
    int native;
    unsigned x_button;
  } cases[] = {{0, 1}, {1, 3}, {2, 2}, {3, 8}, {4, 9}, {7, 9}};
  for (const auto& c : cases) {
    client.Clear();
    EXPECT_EQ(Inject({Move(2100 + c.native, 150), Button(c.native, true), Button(c.native, false)}),
              3);
    ASSERT_TRUE(client.PumpUntil([&] { return client.buttons().size() >= 2; })) << c.native;
    EXPECT_TRUE(client.buttons()[0].press);
    EXPECT_FALSE(client.buttons()[1].press);
    EXPECT_EQ(client.buttons()[0].button, c.x_button) << c.native;
    EXPECT_EQ(client.buttons()[0].x, 100 + c.native);
    EXPECT_EQ(client.buttons()[0].y, 50);
  }
}

TEST_F(InputTest, WheelTurnsInNotchesBothWaysAndKeepsParts) {
  TestWindow client(100, 100, 200, 200);
  ASSERT_TRUE(client.ok());
  ASSERT_EQ(Inject({Move(150, 150)}), 1);
  struct Case {
    std::vector<wf_input> events;
    std::vector<unsigned> presses;
  } cases[] = {
      {{Wheel(240)}, {4, 4}},        {{Wheel(-120)}, {5}},          {{HWheel(120)}, {7}},
      {{HWheel(-360)}, {6, 6, 6}},   {{Wheel(60), Wheel(60)}, {4}},  // two halves make one notch
      {{Wheel(-10), Wheel(10)}, {}},                                 // and cancel out
  };
  for (const auto& c : cases) {
    client.Clear();
    EXPECT_EQ(Inject(c.events), static_cast<int32_t>(c.events.size()));
    client.Pump(std::chrono::milliseconds(30));
    std::vector<unsigned> presses;
    for (const auto& b : client.buttons()) {
      if (b.press) presses.push_back(b.button);
    }
    EXPECT_EQ(presses, c.presses);
  }
}

struct TableKey {
  int scan;
  bool extended;
  KeySym keysym;
};

// The viewer's key table with what each PC key is on a US layout.
const TableKey kViewerKeys[] = {
    {0x1E, false, XK_a},
    {0x1F, false, XK_s},
    {0x20, false, XK_d},
    {0x21, false, XK_f},
    {0x23, false, XK_h},
    {0x22, false, XK_g},
    {0x2C, false, XK_z},
    {0x2D, false, XK_x},
    {0x2E, false, XK_c},
    {0x2F, false, XK_v},
    {0x30, false, XK_b},
    {0x10, false, XK_q},
    {0x11, false, XK_w},
    {0x12, false, XK_e},
    {0x13, false, XK_r},
    {0x15, false, XK_y},
    {0x14, false, XK_t},
    {0x18, false, XK_o},
    {0x16, false, XK_u},
    {0x17, false, XK_i},
    {0x19, false, XK_p},
    {0x26, false, XK_l},
    {0x24, false, XK_j},
    {0x25, false, XK_k},
    {0x31, false, XK_n},
    {0x32, false, XK_m},
    {0x02, false, XK_1},
    {0x03, false, XK_2},
    {0x04, false, XK_3},
    {0x05, false, XK_4},
    {0x07, false, XK_6},
    {0x06, false, XK_5},
    {0x0A, false, XK_9},
    {0x08, false, XK_7},
    {0x09, false, XK_8},
    {0x0B, false, XK_0},
    {0x0D, false, XK_equal},
    {0x0C, false, XK_minus},
    {0x1B, false, XK_bracketright},
    {0x1A, false, XK_bracketleft},
    {0x28, false, XK_apostrophe},
    {0x27, false, XK_semicolon},
    {0x2B, false, XK_backslash},
    {0x33, false, XK_comma},
    {0x35, false, XK_slash},
    {0x34, false, XK_period},
    {0x29, false, XK_grave},
    {0x56, false, XK_less},
    {0x1C, false, XK_Return},
    {0x0F, false, XK_Tab},
    {0x39, false, XK_space},
    {0x0E, false, XK_BackSpace},
    {0x01, false, XK_Escape},
    {0x53, true, XK_Delete},
    {0x52, true, XK_Insert},
    {0x47, true, XK_Home},
    {0x4F, true, XK_End},
    {0x49, true, XK_Prior},
    {0x51, true, XK_Next},
    {0x4B, true, XK_Left},
    {0x4D, true, XK_Right},
    {0x50, true, XK_Down},
    {0x48, true, XK_Up},
    {0x3B, false, XK_F1},
    {0x3C, false, XK_F2},
    {0x3D, false, XK_F3},
    {0x3E, false, XK_F4},
    {0x3F, false, XK_F5},
    {0x40, false, XK_F6},
    {0x41, false, XK_F7},
    {0x42, false, XK_F8},
    {0x43, false, XK_F9},
    {0x44, false, XK_F10},
    {0x57, false, XK_F11},
    {0x58, false, XK_F12},
    {0x37, true, XK_Print},
    {0x46, false, XK_Scroll_Lock},
    {0x52, false, XK_KP_Insert},
    {0x4F, false, XK_KP_End},
    {0x50, false, XK_KP_Down},
    {0x51, false, XK_KP_Next},
    {0x4B, false, XK_KP_Left},
    {0x4C, false, XK_KP_Begin},
    {0x4D, false, XK_KP_Right},
    {0x47, false, XK_KP_Home},
    {0x48, false, XK_KP_Up},
    {0x49, false, XK_KP_Prior},
    {0x53, false, XK_KP_Delete},
    {0x37, false, XK_KP_Multiply},
    {0x4E, false, XK_KP_Add},
    {0x4A, false, XK_KP_Subtract},
    {0x35, true, XK_KP_Divide},
    {0x1C, true, XK_KP_Enter},
    // Modifiers and Caps Lock, sent by the viewer's flag messages.
    {0x5C, true, XK_Super_R},
    {0x5B, true, XK_Super_L},
    {0x1D, true, XK_Control_R},
    {0x1D, false, XK_Control_L},
    {0x2A, false, XK_Shift_L},
    {0x38, false, XK_Alt_L},
    {0x36, false, XK_Shift_R},
    {0x38, true, XK_Alt_R},
    {0x3A, false, XK_Caps_Lock},
};

TEST_F(InputTest, EveryViewerKeyReachesTheWindowAsItsKeysym) {
  SetLayout("us");
  TestWindow client(100, 100, 200, 200);
  ASSERT_TRUE(client.ok());
  for (const auto& key : kViewerKeys) {
    client.Clear();
    EXPECT_EQ(Inject({Key(key.scan, key.extended, true), Key(key.scan, key.extended, false)}), 2);
    ASSERT_TRUE(client.PumpUntil([&] { return client.keys().size() >= 2; }))
        << std::hex << key.scan << (key.extended ? " ext" : "");
    EXPECT_TRUE(client.keys()[0].press);
    EXPECT_FALSE(client.keys()[1].press);
    EXPECT_EQ(client.keys()[0].keysym, key.keysym)
        << std::hex << key.scan << (key.extended ? " ext: " : ": ")
        << XKeysymToString(client.keys()[0].keysym);
  }
  // Caps Lock was toggled once: toggle it back.
  Inject({Key(0x3A, false, true), Key(0x3A, false, false)});
  EXPECT_EQ(wf_caps_lock(), 0);
}

TEST_F(InputTest, CharactersTypedByCodeArriveExactly) {
  TestWindow client(100, 100, 200, 200);
  ASSERT_TRUE(client.ok());
  const std::u32string texts[] = {
      U"é€ß中😀α",
      U"Hello, World! 0123456789 ~`!@#$%^&*()_+-=[]{}|;':\",./<>?",
      U"ÆØÅæøå ñÑ çÇ ÿ ¿¡ «» ° µ",
      U"Ωπσ жизнь שלום مرحبا नमस्ते 日本語 한국어",
      U"🎉👍🏽𝄞🀄 aa bb",     // pairs, and the same letter twice in a row
      std::u32string(60, U'x') + U"yz",  // more characters than spare keycodes
  };
  for (const auto& text : texts) {
    client.Clear();
    std::vector<wf_input> events;
    for (uint16_t unit : Utf16(text)) {
      events.push_back(Char(unit, true));
      events.push_back(Char(unit, false));
    }
    EXPECT_EQ(Inject(events), static_cast<int32_t>(events.size()));
    client.PumpUntil([&] { return client.TypedText().size() >= text.size(); });
    std::string seen;
    for (const auto& key : client.keys()) {
      seen += (key.press ? "+" : "-") + std::to_string(key.keycode) + ":" +
              std::to_string(key.code_point) + " ";
    }
    EXPECT_TRUE(client.TypedText() == text) << seen;
  }
}

TEST_F(InputTest, CharactersIgnoreCapsLockAndShift) {
  // Typed by code, a character is what it is: the PC's Caps Lock and a held Shift do not change
  // it, as with Windows' Unicode key events.
  TestWindow client(100, 100, 200, 200);
  ASSERT_TRUE(client.ok());
  // Also after a new keymap has replaced the keys the backend had prepared.
  Inject({Char('x', true), Char('x', false)});
  SetLayout("us");
  const wf_input caps[] = {Key(0x3A, false, true), Key(0x3A, false, false)};
  ASSERT_EQ(wf_inject(caps, 2), 2);
  ASSERT_EQ(wf_caps_lock(), 1);
  const std::u32string text = U"aéÉzß1ñ";
  for (bool shift : {false, true}) {
    client.Clear();
    std::vector<wf_input> events;
    if (shift) events.push_back(Key(0x2A, false, true));
    for (uint16_t unit : Utf16(text)) {
      events.push_back(Char(unit, true));
      events.push_back(Char(unit, false));
    }
    if (shift) events.push_back(Key(0x2A, false, false));
    Inject(events);
    client.PumpUntil([&] { return client.TypedText().size() >= text.size(); });
    std::string seen;
    for (char32_t c : client.TypedText()) seen += std::to_string(static_cast<uint32_t>(c)) + " ";
    EXPECT_TRUE(client.TypedText() == text) << (shift ? "with Shift: " : "without Shift: ") << seen;
  }
  ASSERT_EQ(wf_inject(caps, 2), 2);
  EXPECT_EQ(wf_caps_lock(), 0);
}

TEST_F(InputTest, TextPressedTogetherIsReleasedTogether) {
  // The viewer's dead-key compositions give several units pressed at once, released later.
  TestWindow client(100, 100, 200, 200);
  ASSERT_TRUE(client.ok());
  std::vector<wf_input> presses, releases;
  for (uint16_t unit : Utf16(U"ë😀")) {
    presses.push_back(Char(unit, true));
    releases.push_back(Char(unit, false));
  }
  EXPECT_EQ(Inject(presses), 3);
  EXPECT_EQ(Inject(releases), 3);
  ASSERT_TRUE(client.PumpUntil([&] { return client.keys().size() >= 4; }));
  EXPECT_TRUE(client.TypedText() == U"ë😀");
  int presses_seen = 0, releases_seen = 0;
  for (const auto& key : client.keys()) (key.press ? presses_seen : releases_seen)++;
  EXPECT_EQ(presses_seen, 2);
  EXPECT_EQ(releases_seen, 2);
}

// Runs the typing helper (another agent process) with the code points; its exit code.
int TypeInAnotherProcess(const char* mode, const std::vector<uint32_t>& code_points) {
  std::vector<std::string> args = {TYPING_HELPER, mode};
  for (uint32_t c : code_points) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "%x", c);
    args.push_back(hex);
  }
  auto ran = RunCommand(args);
  return ran.ok() ? ran->exitCode : -1;
}

// Every character typed right after the backend connected arrives, also in a program that
// loads its keymap only at its first key event: the press of a newly mapped key must not reach
// clients before they have taken in the new mapping.
TEST_F(InputTest, FirstCharactersOfAFreshConnectionArrive) {
  const std::vector<uint32_t> text = {0xE9, 0xDF, 0xF1};  // none of them on the US layout
  std::string lost;
  for (int run = 0; run < 8; ++run) {
    // A new program that loads its keymap at its first key event, and a new agent.
    TestWindow client(100, 100, 200, 200, "fresh", TestWindow::Keymap::kAtFirstKey);
    ASSERT_TRUE(client.ok());
    ASSERT_EQ(TypeInAnotherProcess("exit", text), 0);
    client.PumpUntil([&] { return client.keys().size() >= 2 * text.size(); });
    const std::u32string typed = client.TypedText();
    if (typed != std::u32string(text.begin(), text.end())) {
      lost += "run " + std::to_string(run) + ": " + std::to_string(typed.size()) + " of 3; ";
    }
  }
  EXPECT_EQ(lost, "");
}

// Spare keys are given back when typing is done, and a run that crashed with keys bound to its
// characters does not leave the next run without spare keys.
TEST_F(InputTest, SpareKeysAreGivenBackAndReclaimed) {
  TestWindow client(100, 100, 200, 200);
  ASSERT_TRUE(client.ok());
  std::vector<uint32_t> many;  // more characters than there are spare keys
  for (uint32_t c = 0x3B1; c < 0x3B1 + 24; ++c) many.push_back(c);
  for (const char* mode : {"exit", "crash"}) {
    SCOPED_TRACE(mode);
    const int code = TypeInAnotherProcess(mode, many);
    EXPECT_EQ(code, std::string(mode) == "crash" ? 128 + SIGKILL : 0);
    const std::vector<uint32_t> text = {0x416, 0x418, 0x437, 0x43D};  // Cyrillic
    client.Clear();
    ASSERT_EQ(TypeInAnotherProcess("exit", text), 0);
    client.PumpUntil([&] { return client.keys().size() >= 2 * text.size(); });
    EXPECT_TRUE(client.TypedText() == std::u32string(text.begin(), text.end()))
        << client.TypedText().size() << " of 4 arrived";
  }
  // A key used for typing is emptied again a while after typing stopped.
  client.Clear();
  EXPECT_EQ(Inject({Char(0x3A9, true), Char(0x3A9, false)}), 2);
  ASSERT_TRUE(client.PumpUntil([&] { return client.keys().size() >= 2; }));
  const unsigned keycode = client.keys()[0].keycode;
  Display* display = XOpenDisplay(nullptr);
  ASSERT_NE(display, nullptr);
  const auto symbol = [&] {
    int per_keycode = 0;
    KeySym* syms = XGetKeyboardMapping(display, static_cast<KeyCode>(keycode), 1, &per_keycode);
    const KeySym first = syms != nullptr && per_keycode > 0 ? syms[0] : NoSymbol;
    if (syms != nullptr) XFree(syms);
    return first;
  };
  EXPECT_EQ(symbol(), static_cast<KeySym>(XK_Greek_OMEGA));
  EXPECT_TRUE(WaitFor([&] { return symbol() == NoSymbol; }, std::chrono::seconds(3)));
  XCloseDisplay(display);
}

TEST_F(InputTest, HeldKeyGivesOnePress) {
  TestWindow client(100, 100, 200, 200);
  ASSERT_TRUE(client.ok());
  for (wf_input press : {Key(0x1E, false, true), Char('q', true)}) {
    client.Clear();
    wf_input release = press;
    release.down = 0;
    EXPECT_EQ(Inject({press}), 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    EXPECT_EQ(Inject({release}), 1);
    client.Pump(std::chrono::milliseconds(50));
    int presses = 0;
    for (const auto& key : client.keys()) presses += key.press ? 1 : 0;
    EXPECT_EQ(presses, 1) << "kind " << press.kind;
  }
  // Repeat is back on for the key afterwards.
  Display* display = XOpenDisplay(nullptr);
  ASSERT_NE(display, nullptr);
  XKeyboardState state;
  XGetKeyboardControl(display, &state);
  XCloseDisplay(display);
  EXPECT_NE(state.auto_repeats[(0x1E + 8) / 8] & (1 << ((0x1E + 8) % 8)), 0);
}

TEST_F(InputTest, HostileRecordsAreSkipped) {
  TestWindow client(100, 100, 200, 200);
  ASSERT_TRUE(client.ok());
  EXPECT_EQ(wf_inject(nullptr, 5), 0);
  wf_input one = Move(10, 10);
  EXPECT_EQ(wf_inject(&one, 0), 0);
  EXPECT_EQ(wf_inject(&one, -3), 0);
  EXPECT_EQ(Inject({{6, 1, 1, 1, 1, 1, 1, 1, 1},
                    {-1, 0, 0, 0, 0, 0, 0, 0, 0},
                    {INT32_MAX, 0, 0, 0, 0, 0, 0, 0, 0}}),
            0);
  // Unknown scan codes, characters out of range, a low surrogate alone, a release never pressed.
  EXPECT_EQ(Inject({Key(0x7F, false, true), Key(0x10, true, false) /* next track: has a key */,
                    Key(-1, false, true), Key(0x1000, true, true)}),
            1);
  EXPECT_EQ(Inject({Char(0, true), Char(-5, true), Char(0x10000, true), Char(0xDC00, true),
                    Char('z', false)}),
            0);
  // Extreme wheel amounts are bounded and do not stall the server.
  client.Clear();
  EXPECT_EQ(Inject({Move(150, 150), Wheel(INT32_MAX), Wheel(INT32_MIN)}), 3);
  client.Pump(std::chrono::milliseconds(50));
  EXPECT_LE(client.buttons().size(), 2u * 2 * 100);
  EXPECT_TRUE(client.TypedText().empty());
}

}  // namespace
}  // namespace wayfern::testing
