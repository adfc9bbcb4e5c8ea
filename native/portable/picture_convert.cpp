#include "portable/picture_convert.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

// BT.709 limited range scaled by 256. The G weight of U is -86 rather than the textbook rounding
// -87 so that the three U weights sum to zero: every grey, white included, then gives U = 128.
namespace {

constexpr int kYR = 47, kYG = 157, kYB = 16;
constexpr int kUR = -26, kUG = -86, kUB = 112;
constexpr int kVR = 112, kVG = -102, kVB = -10;

inline int Luma(int r, int g, int b) { return ((kYR * r + kYG * g + kYB * b + 128) >> 8) + 16; }
inline int ChromaU(int r, int g, int b) { return ((kUR * r + kUG * g + kUB * b + 128) >> 8) + 128; }
inline int ChromaV(int r, int g, int b) { return ((kVR * r + kVG * g + kVB * b + 128) >> 8) + 128; }

// The luma and chroma passes are separate loops over plain arrays so that the compiler
// vectorises each; a combined loop with the even-row/even-column branch stays scalar (about four
// times slower on a 1080p frame).
void LumaRowDirect(const uint8_t* __restrict src, uint8_t* __restrict y, int width) {
  for (int c = 0; c < width; ++c) {
    const uint8_t* p = src + 4 * c;
    y[c] = static_cast<uint8_t>(Luma(p[2], p[1], p[0]));
  }
}

// Scaled rows gather pixels through the column table; one 32-bit (little-endian) load per pixel
// instead of three byte loads more than halves the time.
inline uint32_t LoadPixel(const uint8_t* p) {
  uint32_t pixel;
  std::memcpy(&pixel, p, sizeof pixel);
  return pixel;
}

void LumaRowScaled(const uint8_t* __restrict src, const int32_t* __restrict offset,
                   uint8_t* __restrict y, int width) {
  for (int c = 0; c < width; ++c) {
    const uint32_t pixel = LoadPixel(src + offset[c]);
    y[c] = static_cast<uint8_t>(Luma((pixel >> 16) & 0xff, (pixel >> 8) & 0xff, pixel & 0xff));
  }
}

void ChromaRowDirect(const uint8_t* __restrict src, uint8_t* __restrict uv, int width) {
  for (int c = 0; c < width / 2; ++c) {
    const uint8_t* p = src + 8 * c;
    uv[2 * c] = static_cast<uint8_t>(ChromaU(p[2], p[1], p[0]));
    uv[2 * c + 1] = static_cast<uint8_t>(ChromaV(p[2], p[1], p[0]));
  }
}

void ChromaRowScaled(const uint8_t* __restrict src, const int32_t* __restrict offset,
                     uint8_t* __restrict uv, int width) {
  for (int c = 0; c < width / 2; ++c) {
    const uint32_t pixel = LoadPixel(src + offset[2 * c]);
    const int r = (pixel >> 16) & 0xff, g = (pixel >> 8) & 0xff, b = pixel & 0xff;
    uv[2 * c] = static_cast<uint8_t>(ChromaU(r, g, b));
    uv[2 * c + 1] = static_cast<uint8_t>(ChromaV(r, g, b));
  }
}

}  // namespace

extern "C" {

void wf_picture_size(int source_width, int source_height, int longest_side, int* picture_width,
                     int* picture_height) {
  const int longest = std::max(source_width, source_height);
  double factor = longest > 0 ? static_cast<double>(longest_side) / longest : 1.0;
  if (factor >= 1.0) factor = 1.0;
  if (factor < 0.0) factor = 0.0;
  *picture_width = static_cast<int>(source_width * factor) & ~1;
  *picture_height = static_cast<int>(source_height * factor) & ~1;
}

uint8_t wf_luma(int r, int g, int b) { return static_cast<uint8_t>(Luma(r, g, b)); }
uint8_t wf_chroma_u(int r, int g, int b) { return static_cast<uint8_t>(ChromaU(r, g, b)); }
uint8_t wf_chroma_v(int r, int g, int b) { return static_cast<uint8_t>(ChromaV(r, g, b)); }

int wf_scaler_init(wf_scaler* scaler, int source_width, int source_height, int picture_width,
                   int picture_height) {
  *scaler = wf_scaler{};
  if (source_width <= 0 || source_height <= 0 || picture_width <= 0 || picture_height <= 0) {
    return 0;
  }
  auto* columns = static_cast<int32_t*>(std::malloc(sizeof(int32_t) * picture_width));
  auto* rows = static_cast<int32_t*>(std::malloc(sizeof(int32_t) * picture_height));
  if (columns == nullptr || rows == nullptr) {
    std::free(columns);
    std::free(rows);
    return 0;
  }
  for (int c = 0; c < picture_width; ++c) {
    columns[c] = static_cast<int32_t>(static_cast<int64_t>(c) * source_width / picture_width * 4);
  }
  for (int r = 0; r < picture_height; ++r) {
    rows[r] = static_cast<int32_t>(static_cast<int64_t>(r) * source_height / picture_height);
  }
  *scaler = wf_scaler{source_width, source_height, picture_width, picture_height, columns, rows};
  return 1;
}

void wf_scaler_free(wf_scaler* scaler) {
  std::free(scaler->column_offset);
  std::free(scaler->source_row);
  *scaler = wf_scaler{};
}

void wf_convert_bgrx_to_nv12(const wf_scaler* scaler, const uint8_t* bgrx, int stride,
                             uint8_t* nv12) {
  const int width = scaler->picture_width;
  const int height = scaler->picture_height;
  const bool direct = width == scaler->source_width;
  uint8_t* uv_plane = nv12 + static_cast<size_t>(width) * height;
  for (int r = 0; r < height; ++r) {
    const uint8_t* src = bgrx + static_cast<size_t>(scaler->source_row[r]) * stride;
    uint8_t* y = nv12 + static_cast<size_t>(r) * width;
    if (direct) {
      LumaRowDirect(src, y, width);
    } else {
      LumaRowScaled(src, scaler->column_offset, y, width);
    }
  }
  for (int r = 0; r < height; r += 2) {
    const uint8_t* src = bgrx + static_cast<size_t>(scaler->source_row[r]) * stride;
    uint8_t* uv = uv_plane + static_cast<size_t>(r / 2) * width;
    if (direct) {
      ChromaRowDirect(src, uv, width);
    } else {
      ChromaRowScaled(src, scaler->column_offset, uv, width);
    }
  }
}

void wf_draw_pointer(uint8_t* nv12, int picture_width, int picture_height,
                     const wf_pointer_image* pointer, int x, int y, int monitor_x, int monitor_y,
                     int monitor_width, int monitor_height) {
  if (pointer->bgra == nullptr || pointer->width <= 0 || pointer->height <= 0) return;
  const double fx = static_cast<double>(picture_width) / std::max(1, monitor_width);
  const double fy = static_cast<double>(picture_height) / std::max(1, monitor_height);
  const int left = static_cast<int>((x - monitor_x - pointer->hot_x) * fx);
  const int top = static_cast<int>(fy * (y - monitor_y - pointer->hot_y));
  // Both drawn dimensions follow the horizontal factor, as the shape keeps its aspect.
  const int columns = std::max(1, static_cast<int>(pointer->width * fx + 0.5));
  const int rows = std::max(1, static_cast<int>(pointer->height * fx + 0.5));
  uint8_t* uv_plane = nv12 + static_cast<size_t>(picture_width) * picture_height;
  for (int j = 0; j < rows; ++j) {
    const int row = top + j;
    if (row < 0 || row >= picture_height) continue;
    const int shape_row = std::min(pointer->height - 1, static_cast<int>(j / fx));
    for (int l = 0; l < columns; ++l) {
      const int column = left + l;
      if (column < 0 || column >= picture_width) continue;
      const int shape_column = std::min(pointer->width - 1, static_cast<int>(l / fx));
      const uint8_t* p =
          pointer->bgra + (static_cast<size_t>(shape_row) * pointer->width + shape_column) * 4;
      const int alpha = p[3];
      if (alpha == 0) continue;
      uint8_t& luma = nv12[static_cast<size_t>(row) * picture_width + column];
      luma = static_cast<uint8_t>((luma * (255 - alpha) + Luma(p[2], p[1], p[0]) * alpha) / 255);
      if ((row & 1) == 0 && (column & 1) == 0 && column + 1 < picture_width) {
        uint8_t* uv = uv_plane + static_cast<size_t>(row / 2) * picture_width + column;
        uv[0] =
            static_cast<uint8_t>((ChromaU(p[2], p[1], p[0]) * alpha + uv[0] * (255 - alpha)) / 255);
        uv[1] =
            static_cast<uint8_t>((ChromaV(p[2], p[1], p[0]) * alpha + uv[1] * (255 - alpha)) / 255);
      }
    }
  }
}

void wf_unpremultiply(uint8_t* bgra, int count) {
  for (int i = 0; i < count; ++i) {
    uint8_t* p = bgra + static_cast<size_t>(i) * 4;
    const int alpha = p[3];
    if (alpha == 0 || alpha == 255) continue;
    for (int k = 0; k < 3; ++k) p[k] = static_cast<uint8_t>(std::min(255, p[k] * 255 / alpha));
  }
}

}  // extern "C"
