#include "portable/input_windows.h"

#include <string.h>

enum {
  MOUSEEVENTF_MOVE = 0x0001,
  MOUSEEVENTF_LEFTDOWN = 0x0002,
  MOUSEEVENTF_LEFTUP = 0x0004,
  MOUSEEVENTF_RIGHTDOWN = 0x0008,
  MOUSEEVENTF_RIGHTUP = 0x0010,
  MOUSEEVENTF_MIDDLEDOWN = 0x0020,
  MOUSEEVENTF_MIDDLEUP = 0x0040,
  MOUSEEVENTF_XDOWN = 0x0080,
  MOUSEEVENTF_XUP = 0x0100,
  MOUSEEVENTF_WHEEL = 0x0800,
  MOUSEEVENTF_HWHEEL = 0x1000,
  MOUSEEVENTF_VIRTUALDESK = 0x4000,
  MOUSEEVENTF_ABSOLUTE = 0x8000,
  KEYEVENTF_EXTENDEDKEY = 0x0001,
  KEYEVENTF_KEYUP = 0x0002,
  KEYEVENTF_UNICODE = 0x0004,
  KEYEVENTF_SCANCODE = 0x0008,
  XBUTTON1 = 1,
  XBUTTON2 = 2
};

int32_t wf_absolute_coordinate(int32_t position, int32_t origin, int32_t size) {
  if (size <= 1) return 0;
  const double v = ((double)position - (double)origin) * 65535.0 / ((double)size - 1.0);
  if (v < 0) return 0;
  return (int32_t)((v < 65535.0 ? v : 65535.0) + 0.5);
}

static uint32_t button_flags(int32_t button, int down, uint32_t* data) {
  switch (button) {
    case 0:
      return down ? MOUSEEVENTF_LEFTDOWN : MOUSEEVENTF_LEFTUP;
    case 1:
      return down ? MOUSEEVENTF_RIGHTDOWN : MOUSEEVENTF_RIGHTUP;
    case 2:
      return down ? MOUSEEVENTF_MIDDLEDOWN : MOUSEEVENTF_MIDDLEUP;
    default:
      *data = button == 3 ? XBUTTON1 : XBUTTON2;
      return down ? MOUSEEVENTF_XDOWN : MOUSEEVENTF_XUP;
  }
}

int wf_windows_input(const wf_input* event, int32_t vx, int32_t vy, int32_t vw, int32_t vh,
                     wf_send_input* out) {
  memset(out, 0, sizeof *out);
  switch (event->kind) {
    case WF_INPUT_MOVE:
      out->type = WF_SEND_MOUSE;
      out->dx = wf_absolute_coordinate(event->x, vx, vw);
      out->dy = wf_absolute_coordinate(event->y, vy, vh);
      out->flags = MOUSEEVENTF_MOVE | MOUSEEVENTF_VIRTUALDESK | MOUSEEVENTF_ABSOLUTE;
      return 1;
    case WF_INPUT_BUTTON:
      out->type = WF_SEND_MOUSE;
      out->flags = button_flags(event->button, event->down != 0, &out->mouse_data);
      return 1;
    case WF_INPUT_WHEEL:
    case WF_INPUT_HWHEEL:
      out->type = WF_SEND_MOUSE;
      out->mouse_data = (uint32_t)event->amount;
      out->flags = event->kind == WF_INPUT_WHEEL ? MOUSEEVENTF_WHEEL : MOUSEEVENTF_HWHEEL;
      return 1;
    case WF_INPUT_KEY:
      out->type = WF_SEND_KEYBOARD;
      out->scan = (uint16_t)event->scan;
      out->flags = KEYEVENTF_SCANCODE | (event->extended ? KEYEVENTF_EXTENDEDKEY : 0) |
                   (event->down ? 0 : KEYEVENTF_KEYUP);
      return 1;
    case WF_INPUT_CHAR:
      out->type = WF_SEND_KEYBOARD;
      out->scan = (uint16_t)event->ch;
      out->flags = KEYEVENTF_UNICODE | (event->down ? 0 : KEYEVENTF_KEYUP);
      return 1;
    default:
      return 0;
  }
}

int wf_vk_scan_usable(int16_t result, uint8_t* virtual_key, int32_t* shift) {
  const uint16_t bits = (uint16_t)result;
  if (result == -1 || bits >= 512) return 0;
  if (virtual_key != NULL) *virtual_key = (uint8_t)(bits & 0xFF);
  if (shift != NULL) *shift = bits >> 8;
  return 1;
}
