#include "linux/x_pointer.h"

#include <X11/extensions/Xfixes.h>

#include "linux/x_errors.h"
#include "portable/picture_convert.h"
#include "portable/pointer_shape.h"

namespace wf_x11 {
namespace {

// The classic arrow: X black, o white, the rest transparent; its hotspot is the tip.
constexpr int kArrowWidth = 12, kArrowHeight = 19;
constexpr const char* kArrow[kArrowHeight] = {
    "X           ", "XX          ", "XoX         ", "XooX        ", "XoooX       ",
    "XooooX      ", "XoooooX     ", "XooooooX    ", "XoooooooX   ", "XooooooooX  ",
    "XoooooooooX ", "XooooooXXXXX", "XoooXooX    ", "XooXXooX    ", "XoX  XooX   ",
    "XX   XooX   ", "X     XooX  ", "      XooX  ", "       XX   ",
};

void StandardArrow(PointerImage* image) {
  image->pixels.assign(static_cast<std::size_t>(kArrowWidth) * kArrowHeight * 4, 0);
  for (int y = 0; y < kArrowHeight; ++y) {
    for (int x = 0; x < kArrowWidth; ++x) {
      const char c = kArrow[y][x];
      if (c == ' ') continue;
      uint8_t* pixel = &image->pixels[(static_cast<std::size_t>(y) * kArrowWidth + x) * 4];
      const uint8_t colour = c == 'o' ? 255 : 0;
      pixel[0] = pixel[1] = pixel[2] = colour;
      pixel[3] = 255;
    }
  }
  image->width = kArrowWidth;
  image->height = kArrowHeight;
  image->hot_x = image->hot_y = 0;
  image->serial = kStandardArrowSerial;
}

}  // namespace

bool ReadPointerImage(Display* display, PointerImage* image) {
  XErrorTrap trap(display);
  XFixesCursorImage* cursor = XFixesGetCursorImage(display);
  // A connection made after the creator left is given an empty 1x1 image of serial 0 instead
  // (real cursors count from 1).
  if (cursor == nullptr || cursor->cursor_serial == 0) {
    if (cursor != nullptr) XFree(cursor);
    StandardArrow(image);
    return true;
  }
  const int width = cursor->width, height = cursor->height;
  if (!wf_pointer_size_ok(width, height)) {
    XFree(cursor);
    return false;
  }
  image->pixels.resize(static_cast<std::size_t>(width) * height * 4);
  XFixesPixelsToBgra(cursor->pixels, static_cast<std::size_t>(width) * height,
                     image->pixels.data());
  image->width = width;
  image->height = height;
  image->hot_x = cursor->xhot;
  image->hot_y = cursor->yhot;
  image->serial = cursor->cursor_serial;
  XFree(cursor);
  return true;
}

void XFixesPixelsToBgra(const unsigned long* argb, std::size_t count, uint8_t* out) {
  for (std::size_t i = 0; i < count; ++i) {
    const auto pixel = static_cast<uint32_t>(argb[i] & 0xffffffffUL);
    out[i * 4 + 0] = static_cast<uint8_t>(pixel);
    out[i * 4 + 1] = static_cast<uint8_t>(pixel >> 8);
    out[i * 4 + 2] = static_cast<uint8_t>(pixel >> 16);
    out[i * 4 + 3] = static_cast<uint8_t>(pixel >> 24);
  }
  wf_unpremultiply(out, static_cast<int>(count));
}

}  // namespace wf_x11
