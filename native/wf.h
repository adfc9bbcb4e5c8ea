/*
 * The flat native interface between the agent's logic and the desktop layer.
 *
 * Plain C: integers, pointers, NUL-terminated UTF-8 strings and two fixed records cross it,
 * nothing else. A function that fails returns null or a negative value and leaves an English
 * sentence in the calling thread's error text (wf_last_error). Memory returned by the native
 * layer stays its own, except the text of wf_clip_get, which the caller frees with wf_free.
 * Exactly one backend (linux, fake, windows) implements it in a program.
 */
#ifndef WAYFERN_NATIVE_WF_H
#define WAYFERN_NATIVE_WF_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct wf_display {
  int32_t adapter;
  int32_t output;
  int32_t x;
  int32_t y;
  int32_t w;
  int32_t h;
  int32_t primary;  /* 0 or 1 */
  int32_t rotation; /* degrees: 0, 90, 180, 270 */
} wf_display;

/* Values of wf_input.kind; any other value is ignored. */
enum {
  WF_INPUT_MOVE = 0,
  WF_INPUT_BUTTON = 1,
  WF_INPUT_WHEEL = 2,
  WF_INPUT_HWHEEL = 3,
  WF_INPUT_KEY = 4,
  WF_INPUT_CHAR = 5
};

typedef struct wf_input {
  int32_t kind;
  int32_t x;
  int32_t y;
  int32_t button;
  int32_t down;     /* 0 or 1 */
  int32_t amount;   /* wheel delta, 120 per notch */
  int32_t scan;     /* scan code without the E0 prefix */
  int32_t extended; /* 0 or 1: the key carries the E0 prefix */
  int32_t ch;       /* one UTF-16 code unit */
} wf_input;

typedef struct WFVideo WFVideo;
typedef struct WFAudio WFAudio;
typedef struct OpusEncoder OpusEncoder; /* libopus's encoder */

/* Once, before any other function. */
void wf_init(void);
/* Releases memory returned as the caller's own (only wf_clip_get's text). Null is accepted. */
void wf_free(void* pointer);
/* The calling thread's last error text; never null, never freed. */
const char* wf_last_error(void);

/* Fills at most capacity entries; gives the number filled (0 when none or on failure). */
int32_t wf_displays(wf_display* displays, int32_t capacity);

/* Reads adapter, output, x, y, w, h of the display. Null with the error text on failure. */
WFVideo* wf_video_open(const wf_display* display, int32_t max_long_side, int32_t fps,
                       int32_t bitrate, int32_t software_only);
void wf_video_size(WFVideo* video, int32_t* width, int32_t* height);
/* Valid until the calling thread's next call of this function. */
const char* wf_video_encoder(WFVideo* video);
/* 1 picture, 0 nothing new, -1 failure (error text set), -2 the monitor changed size. The data
   stays owned by the source until the next call on it. */
int32_t wf_video_next(WFVideo* video, const uint8_t** data, int32_t* length, int32_t* key);
/* Length of the current sequence header (SPS and PPS, Annex B), 0 when none. */
int32_t wf_video_header(WFVideo* video, const uint8_t** data);
/* These three only store into atomics and may be called from any thread. */
void wf_video_set_bitrate(WFVideo* video, int32_t bitrate);
void wf_video_force_key(WFVideo* video);
void wf_video_show_cursor(WFVideo* video, int32_t show);
/* Null is accepted. */
void wf_video_close(WFVideo* video);

WFAudio* wf_audio_open(void);
/* Interleaved stereo float samples; capacity in stereo frames. Frames written, or -1. */
int32_t wf_audio_read(WFAudio* audio, float* buffer, int32_t capacity);
/* Null is accepted. */
void wf_audio_close(WFAudio* audio);

/* Number of events the desktop accepted. */
int32_t wf_inject(const wf_input* events, int32_t count);
/* Scan code that types the UTF-16 unit on the current layout (0 when none); *shift is set
   when Shift is needed. */
int32_t wf_char_key(uint16_t ch, int32_t* shift);
/* UTF-16 unit the key produces on the current layout, 0 when none. */
uint16_t wf_key_char(int32_t scan, int32_t extended, int32_t shift);
int32_t wf_caps_lock(void);
void wf_cursor_pos(int32_t* x, int32_t* y);
/* Pixels (BGRA, straight alpha) of a shape newer than *serial, or null. *visible tells whether
   a pointer is showing at all. Pixels stay valid until the next call. */
const uint8_t* wf_cursor_shape(uint64_t* serial, int32_t* width, int32_t* height,
                               int32_t* hot_x, int32_t* hot_y, int32_t* visible, double* scale);

/* Clipboard text for the caller to wf_free; null when there is none or it cannot be read. */
char* wf_clip_get(void);
/* 1 success, 0 failure. */
int32_t wf_clip_set(const char* text);
uint32_t wf_clip_seq(void);

/* 1 when the person chose Yes; No, closing and the time-out give 0; -1 with the error text when
 * the question could not be shown at all (no display). A timeout_ms of 0 or less is no time-out
 * at all. */
int32_t wf_ask(const char* title, const char* message, int32_t timeout_ms);
/* Returns when the message is dismissed. */
void wf_notify(const char* title, const char* message);
void wf_keep_awake(int32_t system_required, int32_t display_required);
void wf_wake_display(void);
int32_t wf_is_elevated(void);

/* OPUS_SET_BITRATE on a libopus encoder; gives libopus's status. */
int32_t wf_opus_set_bitrate(OpusEncoder* encoder, int32_t bitrate);

#ifdef __cplusplus
}
#endif

#endif /* WAYFERN_NATIVE_WF_H */
