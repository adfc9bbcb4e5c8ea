#include "windows/cursor.h"

#include <mutex>

#include "portable/pointer_shape.h"
#include "wf.h"

namespace wf_windows {
namespace {

// All `lines` rows of a bitmap as 32-bit top-down pixels, or false.
bool ReadPixels(HDC screen, HBITMAP bitmap, int width, int lines, std::vector<uint8_t>& out) {
  BITMAPINFO info = {};
  info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  info.bmiHeader.biWidth = width;
  info.bmiHeader.biHeight = -lines;
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  out.assign(static_cast<size_t>(width) * static_cast<size_t>(lines) * 4, 0);
  return GetDIBits(screen, bitmap, 0, static_cast<UINT>(lines), out.data(), &info,
                   DIB_RGB_COLORS) == lines;
}

bool ReadShape(HDC screen, const ICONINFO& icon, int& width, int& height,
               std::vector<uint8_t>& pixels) {
  BITMAP colour = {};
  if (icon.hbmColor != nullptr && GetObjectW(icon.hbmColor, sizeof colour, &colour) != 0) {
    width = colour.bmWidth;
    height = colour.bmHeight;
    std::vector<uint8_t> colour_pixels, mask_pixels;
    if (!wf_pointer_size_ok(width, height) ||
        !ReadPixels(screen, icon.hbmColor, width, height, colour_pixels)) {
      return false;
    }
    const bool have_mask =
        icon.hbmMask != nullptr && ReadPixels(screen, icon.hbmMask, width, height, mask_pixels);
    pixels.resize(colour_pixels.size());
    wf_pointer_from_color(colour_pixels.data(), have_mask ? mask_pixels.data() : nullptr, width,
                          height, pixels.data());
    return true;
  }
  // Monochrome: the AND mask above the XOR mask in one bitmap of twice the height.
  BITMAP mask = {};
  if (icon.hbmMask == nullptr || GetObjectW(icon.hbmMask, sizeof mask, &mask) == 0) return false;
  width = mask.bmWidth;
  height = mask.bmHeight / 2;
  std::vector<uint8_t> mask_pixels;
  if (width < 1 || width > WF_POINTER_MAX_SIDE || mask.bmHeight < 2 ||
      mask.bmHeight > 2 * WF_POINTER_MAX_SIDE + 1 ||
      !ReadPixels(screen, icon.hbmMask, width, 2 * height, mask_pixels)) {
    return false;
  }
  pixels.resize(static_cast<size_t>(width) * static_cast<size_t>(height) * 4);
  wf_pointer_from_monochrome(mask_pixels.data(), width, height, pixels.data());
  return true;
}

}  // namespace

bool CapturePointer(CursorCache& cache, POINT* position, bool* changed) {
  if (changed != nullptr) *changed = false;
  CURSORINFO info = {};
  info.cbSize = sizeof info;
  if (!GetCursorInfo(&info)) return false;
  if (position != nullptr) *position = info.ptScreenPos;
  if (!(info.flags & CURSOR_SHOWING) || info.hCursor == nullptr) return false;
  if (info.hCursor == cache.shape && !cache.pixels.empty()) return true;

  ICONINFO icon = {};
  if (!GetIconInfo(info.hCursor, &icon)) return false;
  HDC screen = GetDC(nullptr);
  int width = 0, height = 0;
  std::vector<uint8_t> pixels;
  const bool ok = screen != nullptr && ReadShape(screen, icon, width, height, pixels);
  if (screen != nullptr) ReleaseDC(nullptr, screen);
  if (icon.hbmColor != nullptr) DeleteObject(icon.hbmColor);
  if (icon.hbmMask != nullptr) DeleteObject(icon.hbmMask);
  if (!ok) return false;

  cache.shape = info.hCursor;
  cache.width = width;
  cache.height = height;
  cache.hot_x = static_cast<int>(icon.xHotspot);
  cache.hot_y = static_cast<int>(icon.yHotspot);
  cache.pixels = std::move(pixels);
  if (changed != nullptr) *changed = true;
  return true;
}

}  // namespace wf_windows

extern "C" const uint8_t* wf_cursor_shape(uint64_t* serial, int32_t* width, int32_t* height,
                                          int32_t* hot_x, int32_t* hot_y, int32_t* visible,
                                          double* scale) {
  static std::mutex lock;
  static wf_windows::CursorCache cache;
  static uint64_t shape_serial = 0;
  std::lock_guard<std::mutex> hold(lock);

  bool changed = false;
  const bool available = wf_windows::CapturePointer(cache, nullptr, &changed);
  if (changed) ++shape_serial;

  double dpi_scale = 1.0;
  if (HDC screen = GetDC(nullptr)) {
    dpi_scale = GetDeviceCaps(screen, LOGPIXELSX) / 96.0;
    ReleaseDC(nullptr, screen);
  }
  if (scale != nullptr) *scale = dpi_scale;
  if (visible != nullptr) *visible = available ? 1 : 0;
  if (!available || serial == nullptr || *serial == shape_serial || cache.pixels.empty()) {
    return nullptr;
  }
  *serial = shape_serial;
  if (width != nullptr) *width = cache.width;
  if (height != nullptr) *height = cache.height;
  if (hot_x != nullptr) *hot_x = cache.hot_x;
  if (hot_y != nullptr) *hot_y = cache.hot_y;
  return cache.pixels.data();
}
