// The pointer's image as XFixes reports it, for the pointer shape service and the video sources.
#pragma once

#include <X11/Xlib.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace wf_x11 {

struct PointerImage {
  std::vector<uint8_t> pixels;  // straight-alpha BGRA, rows from the top
  int width = 0, height = 0, hot_x = 0, hot_y = 0;
  // XFixes' cursor serial: it changes with the shape and comes back with the same cursor.
  unsigned long serial = 0;
};

// The serial of the standard arrow that stands in for a shape the server refuses; no XFixes
// serial (32 bits) takes it.
constexpr unsigned long kStandardArrowSerial = 1ul << 32;

// Reads the current pointer shape into *image (untouched on failure). The X server does not hand
// out the image of a cursor whose creator has gone (BadAccess, or an empty image of serial 0),
// although that cursor is still on the screen: the standard arrow is given then. False when no
// shape can be had (a shape larger than the native interface allows).
bool ReadPointerImage(Display* display, PointerImage* image);

// XFixes hands over premultiplied ARGB, one pixel in each unsigned long (whose upper half may
// carry sign bits). Writes count x 4 bytes of straight-alpha BGRA to out.
void XFixesPixelsToBgra(const unsigned long* argb, std::size_t count, uint8_t* out);

}  // namespace wf_x11
