/* Calls the native interface from C against the fake backend's defaults, including the null
   pointers and non-positive counts the interface accepts. Exits non-zero on the first fault. */
#include <stdio.h>
#include <string.h>

#include "wf.h"

/* The checks in main run as one straight sequence and share this counter, so a failed condition is
   reported and the run goes on to the next. Results carry forward: the display filled in by the
   enumeration opens the video, and the clipboard sequence number read early is compared after the
   writes. The exit status is decided only at the end, from the total. */
static int failures = 0;

/* The do/while wrapper makes the macro a single statement that takes a semicolon. The condition is
   evaluated once, so calls with side effects can be checked directly. */
#define CHECK(condition)                                              \
  do {                                                                \
    if (!(condition)) {                                               \
      fprintf(stderr, "%s:%d: %s\n", __FILE__, __LINE__, #condition); \
      ++failures;                                                     \
    }                                                                 \
  } while (0)

int main(void) {
  wf_display displays[8];
  wf_input events[2];
  WFVideo* video;
  WFAudio* audio;
  const uint8_t* data = NULL;
  /* visible starts at 1, and x and y below at -1, so the later checks for 0 pass only if the calls
     really wrote to them. */
  int32_t length = 0, key = 0, width = 0, height = 0, hot_x = 0, hot_y = 0, visible = 1;
  int32_t shift = 0, x = -1, y = -1;
  uint64_t serial = 0;
  double scale = 0;
  float samples[4];
  char* text;
  uint32_t seq;

  wf_init();
  CHECK(wf_last_error() != NULL);

  CHECK(wf_displays(NULL, 8) == 0);
  CHECK(wf_displays(displays, 0) == 0);
  CHECK(wf_displays(displays, -1) == 0);
  CHECK(wf_displays(displays, 8) == 1);
  CHECK(displays[0].primary == 1 && displays[0].w > 0 && displays[0].h > 0);

  CHECK(wf_video_open(NULL, 1920, 30, 1000000, 0) == NULL);
  CHECK(strlen(wf_last_error()) > 0);
  video = wf_video_open(&displays[0], 1280, 30, 1000000, 1);
  CHECK(video != NULL);
  wf_video_size(video, &width, &height);
  /* Only the width was requested; the height is derived, here 16:9: 1280 * 9 / 16 = 720. */
  CHECK(width == 1280 && height == 720);
  CHECK(wf_video_encoder(video) != NULL);
  CHECK(wf_video_next(video, &data, &length, &key) == 0);
  CHECK(wf_video_next(video, NULL, NULL, NULL) == -1);
  CHECK(wf_video_header(video, &data) == 0);
  wf_video_set_bitrate(video, -1);
  wf_video_force_key(video);
  wf_video_show_cursor(video, 1);
  wf_video_close(video);
  wf_video_close(NULL);

  audio = wf_audio_open();
  CHECK(audio != NULL);
  CHECK(wf_audio_read(audio, samples, 2) == 0);
  CHECK(wf_audio_read(audio, NULL, 2) == 0);
  CHECK(wf_audio_read(audio, samples, -4) == 0);
  /* A null handle gives -1, whereas a null buffer or negative count on an open handle gives 0. */
  CHECK(wf_audio_read(NULL, samples, 2) == -1);
  wf_audio_close(audio);
  wf_audio_close(NULL);

  memset(events, 0, sizeof events);
  events[0].kind = WF_INPUT_KEY;
  events[0].scan = 0x1e;
  events[0].down = 1;
  events[1].kind = 77; /* unknown kinds are ignored */
  /* Two events go in but the result is 1, since the unknown kind isn't counted. */
  CHECK(wf_inject(events, 2) == 1);
  CHECK(wf_inject(NULL, 3) == 0);
  CHECK(wf_inject(events, 0) == 0);
  CHECK(wf_inject(events, -2) == 0);

  CHECK(wf_char_key(0x41, &shift) == 0 && shift == 0);
  CHECK(wf_char_key(0x41, NULL) == 0);
  CHECK(wf_key_char(0x1e, 0, 1) == 0);
  CHECK(wf_caps_lock() == 0);
  wf_cursor_pos(&x, &y);
  CHECK(x == 0 && y == 0);
  wf_cursor_pos(NULL, NULL);

  CHECK(wf_cursor_shape(&serial, &width, &height, &hot_x, &hot_y, &visible, &scale) == NULL);
  CHECK(visible == 0);
  CHECK(wf_cursor_shape(NULL, NULL, NULL, NULL, NULL, NULL, NULL) == NULL);

  CHECK(wf_clip_get() == NULL);
  /* Read before the null write, so the later seq + 1 also proves that the rejected write left the
     number unchanged. */
  seq = wf_clip_seq();
  CHECK(wf_clip_set(NULL) == 0);
  CHECK(wf_clip_set("caf\xc3\xa9\r\n") == 1);
  CHECK(wf_clip_seq() == seq + 1);
  text = wf_clip_get();
  CHECK(text != NULL && strcmp(text, "caf\xc3\xa9\r\n") == 0);
  /* The caller owns the returned text and releases it with wf_free. */
  wf_free(text);
  wf_free(NULL);

  CHECK(wf_ask("Wayfern", "Allow?", 0) == 0);
  CHECK(wf_ask(NULL, NULL, -5) == 0);
  wf_notify("Wayfern", "Hello");
  wf_notify(NULL, NULL);
  wf_keep_awake(1, 1);
  wf_keep_awake(0, 0);
  wf_wake_display();
  CHECK(wf_is_elevated() == 0);
  CHECK(wf_opus_set_bitrate(NULL, 64000) < 0);

  if (failures == 0) printf("native C interface: all checks passed\n");
  return failures == 0 ? 0 : 1;
}
