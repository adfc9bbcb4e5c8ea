/* The Linux backend links into a plain C program, and its functions answer sanely without any
   X server (DISPLAY is cleared first). */
#define _POSIX_C_SOURCE 200809L

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include "wf.h"

static int failures = 0;

static void check(int condition, const char* what) {
  if (!condition) {
    fprintf(stderr, "failed: %s\n", what);
    ++failures;
  }
}

int main(void) {
  unsetenv("DISPLAY");
  wf_init();
  wf_input move = {WF_INPUT_MOVE, 1, 2, 0, 0, 0, 0, 0, 0};
  check(wf_inject(&move, 1) == 0, "no input is accepted without a display");
  check(wf_inject(NULL, 3) == 0, "a null list injects nothing");
  check(wf_char_key('a', NULL) == 0, "no layout without a display");
  check(wf_key_char(0x1E, 0, 0) == 0, "no character without a display");
  check(wf_caps_lock() == 0, "Caps Lock is off without a display");
  int32_t x = -1, y = -1;
  wf_cursor_pos(&x, &y);
  check(x == 0 && y == 0, "the pointer is at 0, 0 without a display");
  uint64_t serial = 0;
  int32_t visible = -1;
  double scale = 0;
  check(wf_cursor_shape(&serial, NULL, NULL, NULL, NULL, &visible, &scale) == NULL,
        "no pointer shape");
  check(visible == 0 && scale == 1.0, "no pointer showing, scale 1");
  check(wf_clip_get() == NULL, "no clipboard text");
  check(wf_clip_set("text") == 0, "the clipboard cannot be set");
  (void)wf_clip_seq();
  check(wf_ask("title", "message", 90000) == -1, "no display is an error at once");
  wf_notify("title", "message");
  wf_wake_display();
  check(wf_is_elevated() == (geteuid() == 0), "elevation is the effective user");
  wf_free(NULL);
  if (failures == 0) puts("ok");
  return failures == 0 ? 0 : 1;
}
