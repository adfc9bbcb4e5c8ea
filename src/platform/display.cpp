#include "platform/display.h"

#include <algorithm>
#include <array>

#include "wf.h"

namespace wayfern::platform {

namespace {
constexpr int kMaxDisplays = 8;
}

util::Result<std::vector<Display>> Displays() {
  std::array<wf_display, kMaxDisplays> native{};
  const std::int32_t count = std::min(wf_displays(native.data(), kMaxDisplays), kMaxDisplays);
  if (count <= 0) return util::Error{"no monitor found"};
  std::vector<Display> displays;
  displays.reserve(count);
  for (std::int32_t i = 0; i < count; ++i) {
    const wf_display& entry = native[i];
    displays.push_back(Display{.X = entry.x,
                               .Y = entry.y,
                               .W = entry.w,
                               .H = entry.h,
                               .Primary = entry.primary != 0,
                               .Rotation = entry.rotation,
                               .adapter = entry.adapter,
                               .output = entry.output});
  }
  std::stable_sort(displays.begin(), displays.end(), [](const Display& a, const Display& b) {
    if (a.Primary != b.Primary) return a.Primary;
    return a.X < b.X;
  });
  for (std::size_t i = 0; i < displays.size(); ++i)
    displays[i].Index = static_cast<std::int64_t>(i);
  return displays;
}

}  // namespace wayfern::platform
