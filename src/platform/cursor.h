// The mouse pointer's shape.
#pragma once

#include <cstdint>
#include <optional>

#include "util/bytes.h"

namespace wayfern::platform {

struct Cursor {
  util::Bytes BGRA;  // W x H pixels from the top row, straight alpha
  std::int64_t W = 0;
  std::int64_t H = 0;
  std::int64_t HotX = 0;
  std::int64_t HotY = 0;
  double Scale = 1.0;  // system DPI / 96

  bool operator==(const Cursor&) const = default;
};

struct CursorShapeResult {
  std::optional<Cursor> shape;  // a shape newer than the serial
  bool visible = false;         // a pointer is showing and its shape can be read
};

// The caller keeps the serial (starting at 0) between calls; a new shape moves it on. Without
// a new shape, visible true means the shape of that serial still stands. One thread at a time.
CursorShapeResult CursorShape(std::uint64_t& serial);

}  // namespace wayfern::platform
