#include "platform/cursor.h"

#include "wf.h"

namespace wayfern::platform {

namespace {
constexpr std::int32_t kMaxSide = 256;
}

CursorShapeResult CursorShape(std::uint64_t& serial) {
  std::uint64_t next = serial;
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::int32_t hotX = 0;
  std::int32_t hotY = 0;
  std::int32_t visible = 0;
  double scale = 1.0;
  const std::uint8_t* pixels =
      wf_cursor_shape(&next, &width, &height, &hotX, &hotY, &visible, &scale);
  const bool showing = visible != 0;
  if (pixels == nullptr) return {std::nullopt, showing};
  // A size outside what a pointer can have is no readable shape; its pixels are not touched.
  if (width < 1 || width > kMaxSide || height < 1 || height > kMaxSide)
    return {std::nullopt, false};
  serial = next;
  const std::size_t size = static_cast<std::size_t>(width) * height * 4;
  return {Cursor{.BGRA = util::Bytes(pixels, pixels + size),
                 .W = width,
                 .H = height,
                 .HotX = hotX,
                 .HotY = hotY,
                 .Scale = scale},
          showing};
}

}  // namespace wayfern::platform
