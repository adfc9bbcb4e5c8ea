// The Windows form of injected input: absolute coordinates, the INPUT flag table and the
// keyboard-layout answer rule.
#include <gtest/gtest.h>

#include "portable/input_windows.h"

namespace {

TEST(AbsoluteCoordinateTest, MapsTheVirtualDesktopOntoZeroTo65535) {
  struct Case {
    int32_t position, origin, size, want;
  } cases[] = {
      {1919, 0, 1920, 65535},
      {1079, 0, 1080, 65535},
      {0, 0, 1920, 0},
      {960, 0, 1920, 32785},
      {540, 0, 1080, 32798},
      {-5, 0, 1920, 0},
      {2000, 0, 1080, 65535},
      {0, -1920, 3840, 32776},  // two monitors side by side, the primary on the right
      {-1920, -1920, 3840, 0},
      {1919, -1920, 3840, 65535},
      {5, 0, 1, 0},
      {5, 0, 0, 0},
      {5, 0, -7, 0},  // degenerate desktops
      {INT32_MAX, INT32_MIN, INT32_MAX, 65535},
      {INT32_MIN, INT32_MAX, INT32_MAX, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(wf_absolute_coordinate(c.position, c.origin, c.size), c.want)
        << c.position << " on " << c.origin << "+" << c.size;
  }
}

wf_send_input Convert(wf_input event, int* sent = nullptr) {
  wf_send_input out;
  int result = wf_windows_input(&event, 0, 0, 1920, 1080, &out);
  if (sent != nullptr) *sent = result;
  return out;
}

TEST(WindowsInputTest, FollowsTheFlagTable) {
  struct Case {
    const char* name;
    wf_input event;
    int32_t type;
    uint32_t flags, data;
    uint16_t scan;
  } cases[] = {
      {"move", {WF_INPUT_MOVE, 1919, 1079, 0, 0, 0, 0, 0, 0}, WF_SEND_MOUSE, 0xC001, 0, 0},
      {"left down", {WF_INPUT_BUTTON, 0, 0, 0, 1, 0, 0, 0, 0}, WF_SEND_MOUSE, 0x0002, 0, 0},
      {"left up", {WF_INPUT_BUTTON, 0, 0, 0, 0, 0, 0, 0, 0}, WF_SEND_MOUSE, 0x0004, 0, 0},
      {"right down", {WF_INPUT_BUTTON, 0, 0, 1, 1, 0, 0, 0, 0}, WF_SEND_MOUSE, 0x0008, 0, 0},
      {"right up", {WF_INPUT_BUTTON, 0, 0, 1, 0, 0, 0, 0, 0}, WF_SEND_MOUSE, 0x0010, 0, 0},
      {"middle down", {WF_INPUT_BUTTON, 0, 0, 2, 1, 0, 0, 0, 0}, WF_SEND_MOUSE, 0x0020, 0, 0},
      {"middle up", {WF_INPUT_BUTTON, 0, 0, 2, 0, 0, 0, 0, 0}, WF_SEND_MOUSE, 0x0040, 0, 0},
      {"x1 down", {WF_INPUT_BUTTON, 0, 0, 3, 1, 0, 0, 0, 0}, WF_SEND_MOUSE, 0x0080, 1, 0},
      {"x2 down", {WF_INPUT_BUTTON, 0, 0, 4, 1, 0, 0, 0, 0}, WF_SEND_MOUSE, 0x0080, 2, 0},
      {"x2 up", {WF_INPUT_BUTTON, 0, 0, 4, 0, 0, 0, 0, 0}, WF_SEND_MOUSE, 0x0100, 2, 0},
      {"other button", {WF_INPUT_BUTTON, 0, 0, -9, 1, 0, 0, 0, 0}, WF_SEND_MOUSE, 0x0080, 2, 0},
      {"wheel", {WF_INPUT_WHEEL, 0, 0, 0, 0, 240, 0, 0, 0}, WF_SEND_MOUSE, 0x0800, 240, 0},
      {"wheel back",
       {WF_INPUT_WHEEL, 0, 0, 0, 0, -120, 0, 0, 0},
       WF_SEND_MOUSE,
       0x0800,
       0xFFFFFF88u,
       0},
      {"hwheel", {WF_INPUT_HWHEEL, 0, 0, 0, 0, 120, 0, 0, 0}, WF_SEND_MOUSE, 0x1000, 120, 0},
      {"key down", {WF_INPUT_KEY, 0, 0, 0, 1, 0, 0x1E, 0, 0}, WF_SEND_KEYBOARD, 0x0008, 0, 0x1E},
      {"right ctrl up",
       {WF_INPUT_KEY, 0, 0, 0, 0, 0, 0x1D, 1, 0},
       WF_SEND_KEYBOARD,
       0x000B,
       0,
       0x1D},
      {"char down",
       {WF_INPUT_CHAR, 0, 0, 0, 1, 0, 0, 0, 0x20AC},
       WF_SEND_KEYBOARD,
       0x0004,
       0,
       0x20AC},
      {"char up",
       {WF_INPUT_CHAR, 0, 0, 0, 0, 0, 0, 0, 0xD83D},
       WF_SEND_KEYBOARD,
       0x0006,
       0,
       0xD83D},
  };
  for (const auto& c : cases) {
    int sent = 0;
    wf_send_input out = Convert(c.event, &sent);
    EXPECT_EQ(sent, 1) << c.name;
    EXPECT_EQ(out.type, c.type) << c.name;
    EXPECT_EQ(out.flags, c.flags) << c.name;
    EXPECT_EQ(out.mouse_data, c.data) << c.name;
    EXPECT_EQ(out.scan, c.scan) << c.name;
    if (c.event.kind != WF_INPUT_MOVE) {
      // Buttons carry no movement; the pointer is placed by a move before them.
      EXPECT_EQ(out.dx, 0) << c.name;
      EXPECT_EQ(out.dy, 0) << c.name;
    }
  }
  wf_send_input move = Convert({WF_INPUT_MOVE, 1919, 1079, 0, 0, 0, 0, 0, 0});
  EXPECT_EQ(move.dx, 65535);
  EXPECT_EQ(move.dy, 65535);
}

TEST(WindowsInputTest, OtherKindsAreNotSent) {
  for (int32_t kind : {-1, 6, 100, INT32_MIN, INT32_MAX}) {
    int sent = 1;
    wf_send_input out = Convert({kind, 1, 2, 3, 1, 5, 6, 1, 8}, &sent);
    EXPECT_EQ(sent, 0) << kind;
    EXPECT_EQ(out.flags, 0u);
  }
}

TEST(VkScanTest, OnlyNoModifierOrShiftIsUsable) {
  struct Case {
    int16_t result;
    int usable;
    uint8_t vk;
    int32_t shift;
  } cases[] = {
      {-1, 0, 0, 0},
      {0x0041, 1, 0x41, 0},                     // a
      {0x0141, 1, 0x41, 1},                     // A
      {0x0241, 0, 0, 0},                        // needs Ctrl
      {0x0651, 0, 0, 0},                        // AltGr (Ctrl+Alt): @ on a German layout
      {static_cast<int16_t>(0xFF41), 0, 0, 0},  // other negative values
  };
  for (const auto& c : cases) {
    uint8_t vk = 0;
    int32_t shift = -1;
    EXPECT_EQ(wf_vk_scan_usable(c.result, &vk, &shift), c.usable) << c.result;
    if (!c.usable) continue;
    EXPECT_EQ(vk, c.vk);
    EXPECT_EQ(shift, c.shift);
  }
  EXPECT_EQ(wf_vk_scan_usable(0x0141, nullptr, nullptr), 1);
}

}  // namespace
