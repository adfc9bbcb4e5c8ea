/* Pointer shapes as the desktop hands them over, turned into straight-alpha BGRA pixels (rows
   from the top, blue, green, red, alpha). The Windows backend reads colour and mask bitmaps
   with GetDIBits; other backends use the size check and the alpha rule. */
#ifndef WAYFERN_NATIVE_POINTER_SHAPE_H
#define WAYFERN_NATIVE_POINTER_SHAPE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Largest side of a shape that is reported; larger or empty shapes count as no shape. */
enum { WF_POINTER_MAX_SIDE = 256 };

/* 1 when width and height both lie in 1..WF_POINTER_MAX_SIDE. */
int wf_pointer_size_ok(int width, int height);

/* A colour pointer: `color` holds width x height 32-bit pixels (B, G, R, A). When some pixel
   has a non-zero alpha, the colours are premultiplied and are divided back; otherwise the
   alpha comes from `mask` (opaque where its pixel's colour bits are 0), or is opaque everywhere
   when there is no mask (null). Writes width x height x 4 bytes to out. */
void wf_pointer_from_color(const uint8_t* color, const uint8_t* mask, int width, int height,
                           uint8_t* out);

/* A monochrome pointer: `mask` holds width x (2 x height) 32-bit pixels, the AND mask above
   the XOR mask. Screen-inverting pixels become white with a one-pixel black outline, so they
   show on any background. Writes width x height x 4 bytes to out. */
void wf_pointer_from_monochrome(const uint8_t* mask, int width, int height, uint8_t* out);

#ifdef __cplusplus
}
#endif

#endif
