// Injection under wine into a window of the test: absolute moves over the whole desktop, mouse
// buttons and wheels, Unicode typing, and the keyboard-layout queries of the US layout.
#include <gtest/gtest.h>

#include "test_window.h"
#include "wf.h"

namespace {

wf_input Move(int x, int y) { return {WF_INPUT_MOVE, x, y, 0, 0, 0, 0, 0, 0}; }

// One window for the whole program: wine takes about two seconds to map and focus one.
class InputTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { shared = new wf_test::TestWindow; }
  static void TearDownTestSuite() { delete shared; }
  void SetUp() override {
    window.typed.clear();
    window.buttons.clear();
    window.wheel.clear();
  }
  static inline wf_test::TestWindow* shared = nullptr;
  wf_test::TestWindow& window = *shared;
};

TEST_F(InputTest, AbsoluteMovesLandOnThePixel) {
  const int right = GetSystemMetrics(SM_CXVIRTUALSCREEN) - 1;
  const int bottom = GetSystemMetrics(SM_CYVIRTUALSCREEN) - 1;
  struct Case {
    int x, y, want_x, want_y;
  } cases[] = {
      {0, 0, 0, 0},       {640, 400, 640, 400},  {right, bottom, right, bottom},
      {17, 555, 17, 555}, {-5, 2000, 0, bottom}, {99999, -99999, right, 0},
  };
  for (const Case& c : cases) {
    wf_input move = Move(c.x, c.y);
    EXPECT_EQ(wf_inject(&move, 1), 1);
    window.Pump(30);
    int32_t x = -1, y = -1;
    wf_cursor_pos(&x, &y);
    EXPECT_EQ(x, c.want_x) << c.x << "," << c.y;
    EXPECT_EQ(y, c.want_y) << c.x << "," << c.y;
  }
}

TEST_F(InputTest, WakingTheDisplayLeavesThePointerWhereItWas) {
  wf_input move = Move(500, 300);
  wf_inject(&move, 1);
  window.Pump(30);
  wf_wake_display();
  window.Pump(30);
  int32_t x = -1, y = -1;
  wf_cursor_pos(&x, &y);
  EXPECT_EQ(x, 500);
  EXPECT_EQ(y, 300);
}

TEST_F(InputTest, ButtonsAndWheelsReachTheWindowUnderThePointer) {
  const wf_input events[] = {
      Move(300, 300),
      {WF_INPUT_BUTTON, 0, 0, 0, 1, 0, 0, 0, 0},
      {WF_INPUT_BUTTON, 0, 0, 0, 0, 0, 0, 0, 0},
      {WF_INPUT_BUTTON, 0, 0, 1, 1, 0, 0, 0, 0},
      {WF_INPUT_BUTTON, 0, 0, 1, 0, 0, 0, 0, 0},
      {WF_INPUT_WHEEL, 0, 0, 0, 0, -240, 0, 0, 0},
      {77, 1, 2, 3, 1, 5, 6, 1, 8},  // unknown kinds are skipped
  };
  EXPECT_EQ(wf_inject(events, 7), 6);
  window.Pump(200);
  const std::vector<UINT> want = {WM_LBUTTONDOWN, WM_LBUTTONUP, WM_RBUTTONDOWN, WM_RBUTTONUP};
  EXPECT_EQ(window.buttons, want);
  ASSERT_EQ(window.wheel.size(), 1u);
  EXPECT_EQ(window.wheel[0], -240);
  EXPECT_EQ(wf_inject(events, 0), 0);
  EXPECT_EQ(wf_inject(nullptr, 3), 0);
}

TEST_F(InputTest, UnicodeCharactersAreTyped) {
  // Outside any layout and a surrogate pair, typed as Unicode key events.
  const std::wstring text = L"a\u00e9\u20ac\u4e2d\xD83D\xDE00";
  std::vector<wf_input> events;
  for (wchar_t unit : text) {
    events.push_back({WF_INPUT_CHAR, 0, 0, 0, 1, 0, 0, 0, unit});
    events.push_back({WF_INPUT_CHAR, 0, 0, 0, 0, 0, 0, 0, unit});
  }
  EXPECT_EQ(wf_inject(events.data(), static_cast<int32_t>(events.size())),
            static_cast<int32_t>(events.size()));
  window.Pump(300);
  EXPECT_EQ(window.typed, text);
}

TEST_F(InputTest, PhysicalKeysAreAcceptedBySendInput) {
  // wine delivers no key for KEYEVENTF_SCANCODE input, so only the acceptance shows here; the
  // flags themselves are checked by the portable table test.
  const wf_input keys[] = {{WF_INPUT_KEY, 0, 0, 0, 1, 0, 0x1D, 1, 0},
                           {WF_INPUT_KEY, 0, 0, 0, 0, 0, 0x1D, 1, 0}};
  EXPECT_EQ(wf_inject(keys, 2), 2);
  window.Pump(50);
}

TEST_F(InputTest, UsLayoutQueries) {
  int32_t shift = -1;
  EXPECT_EQ(wf_char_key('A', &shift), 0x1E);
  EXPECT_EQ(shift, 1);
  EXPECT_EQ(wf_char_key('a', &shift), 0x1E);
  EXPECT_EQ(shift, 0);
  EXPECT_EQ(wf_char_key('!', &shift), 0x02);
  EXPECT_EQ(shift, 1);
  EXPECT_EQ(wf_char_key('a', nullptr), 0x1E);
  EXPECT_EQ(wf_char_key(0x20AC, &shift), 0) << "the euro sign has no key on a US layout";

  EXPECT_EQ(wf_key_char(0x1E, 0, 0), 'a');
  EXPECT_EQ(wf_key_char(0x1E, 0, 1), 'A');
  EXPECT_EQ(wf_key_char(0x02, 0, 1), '!');
  EXPECT_EQ(wf_key_char(0x35, 1, 0), '/') << "numeric keypad divide";
  EXPECT_EQ(wf_key_char(0x1D, 0, 0), 0) << "Ctrl types nothing";
  EXPECT_EQ(wf_key_char(0x48, 1, 0), 0) << "the extended Up arrow types nothing";
  EXPECT_EQ(wf_caps_lock(), 0);

  // Caps Lock toggled on in this thread's keyboard state, which GetKeyState reads.
  BYTE state[256];
  ASSERT_TRUE(GetKeyboardState(state));
  state[VK_CAPITAL] |= 1;
  ASSERT_TRUE(SetKeyboardState(state));
  EXPECT_EQ(wf_caps_lock(), 1);
  EXPECT_EQ(wf_key_char(0x1E, 0, 0), 'A');
  EXPECT_EQ(wf_key_char(0x1E, 0, 1), 'a');
  EXPECT_EQ(wf_key_char(0x02, 0, 0), '1') << "Caps Lock leaves the digits alone";
  state[VK_CAPITAL] &= static_cast<BYTE>(~1);
  SetKeyboardState(state);
  EXPECT_EQ(wf_caps_lock(), 0);
}

}  // namespace
