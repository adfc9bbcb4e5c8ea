/* The Windows form of injected input: one wf_input record as the fields of a SendInput INPUT
   structure, and the keyboard-layout answers turned into what wf_char_key reports. Kept apart
   from the Windows headers so the arithmetic can be checked anywhere. */
#ifndef WAYFERN_NATIVE_INPUT_WINDOWS_H
#define WAYFERN_NATIVE_INPUT_WINDOWS_H

#include <stdint.h>

#include "wf.h"

#ifdef __cplusplus
extern "C" {
#endif

/* INPUT_MOUSE and INPUT_KEYBOARD. */
enum { WF_SEND_MOUSE = 0, WF_SEND_KEYBOARD = 1 };

typedef struct wf_send_input {
  int32_t type;        /* WF_SEND_MOUSE or WF_SEND_KEYBOARD */
  int32_t dx, dy;      /* mouse: absolute 0..65535 for moves */
  uint32_t mouse_data; /* mouse: wheel amount or X button */
  uint32_t flags;      /* dwFlags */
  uint16_t scan;       /* keyboard: wScan (wVk is always 0) */
} wf_send_input;

/* Maps a position on the virtual desktop (origin, size along one axis) to 0..65535: the first
   pixel gives 0, the last 65535, positions outside are clamped. */
int32_t wf_absolute_coordinate(int32_t position, int32_t origin, int32_t size);

/* Fills out for the record on the virtual desktop (vx, vy, vw, vh); 0 when the record's kind is
   not one to send, 1 otherwise. out is zeroed first. */
int wf_windows_input(const wf_input* event, int32_t vx, int32_t vy, int32_t vw, int32_t vh,
                     wf_send_input* out);

/* A VkKeyScanExW result: 1 with the virtual key and the Shift flag when the character needs no
   modifier other than Shift, 0 otherwise (no key, or Ctrl/Alt needed). */
int wf_vk_scan_usable(int16_t result, uint8_t* virtual_key, int32_t* shift);

#ifdef __cplusplus
}
#endif

#endif
