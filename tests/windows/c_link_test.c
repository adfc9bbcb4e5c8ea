/* The Windows backend from C: every wf_* function is there (the Opus bitrate setter aside, which
   needs a Windows libopus that this machine lacks), and the null handles and empty counts the
   interface accepts are harmless. Exits non-zero on the first fault. */
#include <stdio.h>

#include "wf.h"

typedef void (*any_function)(void);

int main(void) {
  const any_function functions[] = {
      (any_function)wf_init,
      (any_function)wf_free,
      (any_function)wf_last_error,
      (any_function)wf_displays,
      (any_function)wf_video_open,
      (any_function)wf_video_size,
      (any_function)wf_video_encoder,
      (any_function)wf_video_next,
      (any_function)wf_video_header,
      (any_function)wf_video_set_bitrate,
      (any_function)wf_video_force_key,
      (any_function)wf_video_show_cursor,
      (any_function)wf_video_close,
      (any_function)wf_audio_open,
      (any_function)wf_audio_read,
      (any_function)wf_audio_close,
      (any_function)wf_inject,
      (any_function)wf_char_key,
      (any_function)wf_key_char,
      (any_function)wf_caps_lock,
      (any_function)wf_cursor_pos,
      (any_function)wf_cursor_shape,
      (any_function)wf_clip_get,
      (any_function)wf_clip_set,
      (any_function)wf_clip_seq,
      (any_function)wf_ask,
      (any_function)wf_notify,
      (any_function)wf_keep_awake,
      (any_function)wf_wake_display,
      (any_function)wf_is_elevated,
  };
  size_t i;
  for (i = 0; i < sizeof functions / sizeof functions[0]; ++i) {
    if (functions[i] == NULL) {
      fprintf(stderr, "function %u missing\n", (unsigned)i);
      return 1;
    }
  }
  wf_init();
  wf_free(NULL);
  wf_video_close(NULL);
  wf_audio_close(NULL);
  if (wf_last_error() == NULL || wf_inject(NULL, 0) != 0) {
    fprintf(stderr, "null handling\n");
    return 1;
  }
  return 0;
}
