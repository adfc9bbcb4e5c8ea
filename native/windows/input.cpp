// Keyboard and mouse injection through SendInput, and the keyboard-layout queries of the window
// in the foreground.
#include <windows.h>

#include "portable/input_windows.h"
#include "wf.h"

namespace {

INPUT ToInput(const wf_send_input& send) {
  INPUT input;
  ZeroMemory(&input, sizeof input);
  if (send.type == WF_SEND_MOUSE) {
    input.type = INPUT_MOUSE;
    input.mi.dx = send.dx;
    input.mi.dy = send.dy;
    input.mi.mouseData = send.mouse_data;
    input.mi.dwFlags = send.flags;
  } else {
    input.type = INPUT_KEYBOARD;
    input.ki.wVk = 0;
    input.ki.wScan = send.scan;
    input.ki.dwFlags = send.flags;
  }
  return input;
}

// The layout of the thread that owns the foreground window, else the calling thread's.
HKL ForegroundLayout() {
  HWND window = GetForegroundWindow();
  DWORD thread = window == nullptr ? 0 : GetWindowThreadProcessId(window, nullptr);
  return GetKeyboardLayout(thread);
}

}  // namespace

extern "C" int32_t wf_inject(const wf_input* events, int32_t count) {
  if (events == nullptr || count <= 0) return 0;
  const int vx = GetSystemMetrics(SM_XVIRTUALSCREEN), vy = GetSystemMetrics(SM_YVIRTUALSCREEN);
  const int vw = GetSystemMetrics(SM_CXVIRTUALSCREEN), vh = GetSystemMetrics(SM_CYVIRTUALSCREEN);
  int32_t accepted = 0;
  for (int32_t i = 0; i < count; ++i) {
    wf_send_input send;
    if (!wf_windows_input(&events[i], vx, vy, vw, vh, &send)) continue;
    // One call per event: events of two callers may interleave, but never inside one.
    INPUT input = ToInput(send);
    accepted += static_cast<int32_t>(SendInput(1, &input, sizeof input));
  }
  return accepted;
}

extern "C" int32_t wf_char_key(uint16_t ch, int32_t* shift) {
  HKL layout = ForegroundLayout();
  uint8_t virtual_key = 0;
  if (!wf_vk_scan_usable(VkKeyScanExW(static_cast<wchar_t>(ch), layout), &virtual_key, shift)) {
    return 0;
  }
  return static_cast<int32_t>(MapVirtualKeyExW(virtual_key, MAPVK_VK_TO_VSC, layout));
}

extern "C" uint16_t wf_key_char(int32_t scan, int32_t extended, int32_t shift) {
  HKL layout = ForegroundLayout();
  const UINT code = static_cast<UINT>(scan) | (extended ? 0xE000u : 0u);
  const UINT virtual_key = MapVirtualKeyExW(code, MAPVK_VSC_TO_VK_EX, layout);
  if (virtual_key == 0) return 0;
  BYTE state[256] = {};
  if (shift) state[VK_SHIFT] = 0x80;
  if (GetKeyState(VK_CAPITAL) & 1) state[VK_CAPITAL] = 0x01;
  wchar_t out[8];
  // Flag 4 leaves the system's keyboard state (pending dead keys) untouched.
  const int units = ToUnicodeEx(virtual_key, static_cast<UINT>(scan), state, out, 8, 4, layout);
  return units == 1 ? static_cast<uint16_t>(out[0]) : 0;
}

extern "C" int32_t wf_caps_lock(void) { return (GetKeyState(VK_CAPITAL) & 1) ? 1 : 0; }

extern "C" void wf_cursor_pos(int32_t* x, int32_t* y) {
  POINT point = {0, 0};
  GetCursorPos(&point);
  if (x != nullptr) *x = point.x;
  if (y != nullptr) *y = point.y;
}
