#include "portable/pointer_shape.h"

#include <string.h>

#include "portable/picture_convert.h"

int wf_pointer_size_ok(int width, int height) {
  return width >= 1 && width <= WF_POINTER_MAX_SIDE && height >= 1 && height <= WF_POINTER_MAX_SIDE;
}

static int colour_bits_set(const uint8_t* pixel) {
  return pixel[0] != 0 || pixel[1] != 0 || pixel[2] != 0;
}

void wf_pointer_from_color(const uint8_t* color, const uint8_t* mask, int width, int height,
                           uint8_t* out) {
  const size_t count = (size_t)width * (size_t)height;
  int has_alpha = 0;
  for (size_t i = 0; i < count && !has_alpha; ++i) has_alpha = color[i * 4 + 3] != 0;
  memcpy(out, color, count * 4);
  if (has_alpha) {
    wf_unpremultiply(out, (int)count);
    return;
  }
  for (size_t i = 0; i < count; ++i) {
    out[i * 4 + 3] = (uint8_t)(mask == NULL || !colour_bits_set(mask + i * 4) ? 255 : 0);
  }
}

void wf_pointer_from_monochrome(const uint8_t* mask, int width, int height, uint8_t* out) {
  const size_t count = (size_t)width * (size_t)height;
  const uint8_t* and_mask = mask;
  const uint8_t* xor_mask = mask + count * 4;
  /* Which pixels invert the screen, at most 256 x 256 of them. */
  static _Thread_local uint8_t inverted[WF_POINTER_MAX_SIDE * WF_POINTER_MAX_SIDE];
  memset(out, 0, count * 4);
  memset(inverted, 0, count);
  for (size_t i = 0; i < count; ++i) {
    const int and_set = colour_bits_set(and_mask + i * 4);
    const int xor_set = colour_bits_set(xor_mask + i * 4);
    uint8_t* pixel = out + i * 4;
    if (and_set && !xor_set) continue; /* transparent */
    const uint8_t value = xor_set ? 255 : 0;
    pixel[0] = pixel[1] = pixel[2] = value;
    pixel[3] = 255;
    inverted[i] = (uint8_t)(and_set && xor_set);
  }
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      uint8_t* pixel = out + ((size_t)y * (size_t)width + (size_t)x) * 4;
      if (pixel[3] != 0) continue;
      int next_to_inverted = 0;
      for (int dy = -1; dy <= 1 && !next_to_inverted; ++dy) {
        for (int dx = -1; dx <= 1 && !next_to_inverted; ++dx) {
          const int nx = x + dx, ny = y + dy;
          if ((dx == 0 && dy == 0) || nx < 0 || ny < 0 || nx >= width || ny >= height) continue;
          next_to_inverted = inverted[(size_t)ny * (size_t)width + (size_t)nx];
        }
      }
      if (next_to_inverted) pixel[3] = 255; /* black: colours are already 0 */
    }
  }
}
