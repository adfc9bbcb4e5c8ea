// Desktop image to NV12 picture on the main processor: picture size, BT.709 limited-range colour
// conversion with nearest-neighbour scaling, and the mouse pointer blended into a picture copy.
// Shared by every backend whose capture hands over BGRX pixels in system memory.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// The encoded size for a source of width x height under a longest-side limit: scaled down (never
// up) to fit the limit, then each side truncated to an even number.
void wf_picture_size(int source_width, int source_height, int longest_side, int* picture_width,
                     int* picture_height);

// Colours of one BGR pixel; greys give U = V = 128.
uint8_t wf_luma(int r, int g, int b);
uint8_t wf_chroma_u(int r, int g, int b);
uint8_t wf_chroma_v(int r, int g, int b);

// Scaling plan from a source size to a picture size: the source byte offset of every picture
// column (4 bytes per source pixel) and the source row of every picture row.
typedef struct wf_scaler {
  int source_width, source_height;
  int picture_width, picture_height;
  int32_t* column_offset;  // picture_width entries
  int32_t* source_row;     // picture_height entries
} wf_scaler;

// Returns 0 when the table cannot be allocated or a size is not positive.
int wf_scaler_init(wf_scaler* scaler, int source_width, int source_height, int picture_width,
                   int picture_height);
void wf_scaler_free(wf_scaler* scaler);

// Converts a BGRX image (the fourth byte is ignored) of the scaler's source size, rows `stride`
// bytes apart, into an NV12 picture: the Y plane followed by the interleaved UV plane, both
// picture_width bytes a row. Chroma is point-sampled from the top-left pixel of each 2x2 block.
void wf_convert_bgrx_to_nv12(const wf_scaler* scaler, const uint8_t* bgrx, int stride,
                             uint8_t* nv12);

// A pointer shape: straight (not premultiplied) BGRA pixels, rows from the top.
typedef struct wf_pointer_image {
  const uint8_t* bgra;
  int width, height;
  int hot_x, hot_y;
} wf_pointer_image;

// Blends the pointer at desktop position (x, y) into an NV12 picture of picture_width x
// picture_height that shows the monitor rectangle (monitor_x, monitor_y, monitor_width,
// monitor_height). Parts of the shape outside the picture are clipped.
void wf_draw_pointer(uint8_t* nv12, int picture_width, int picture_height,
                     const wf_pointer_image* pointer, int x, int y, int monitor_x, int monitor_y,
                     int monitor_width, int monitor_height);

// Turns premultiplied alpha into straight alpha in place (BGRA pixels, count of them).
void wf_unpremultiply(uint8_t* bgra, int count);

#ifdef __cplusplus
}
#endif
