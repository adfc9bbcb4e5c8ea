// The monitors attached to the desktop, in the order the viewer sees them.
#pragma once

#include <cstdint>
#include <vector>

#include "util/result.h"

namespace wayfern::platform {

struct Display {
  std::int64_t Index = 0;  // position in the list Displays gives
  std::int64_t X = 0;      // top-left corner in virtual-desktop pixels
  std::int64_t Y = 0;
  std::int64_t W = 0;
  std::int64_t H = 0;
  bool Primary = false;
  std::int64_t Rotation = 0;  // degrees: 0, 90, 180 or 270
  // Where the native layer finds the monitor again; meaningful only to OpenVideo.
  std::int64_t adapter = 0;
  std::int64_t output = 0;

  bool operator==(const Display&) const = default;
};

// At most 8 monitors: the primary first, then from left to right; monitors with the same X keep
// the native order. Index is the position in this list. None gives "no monitor found".
util::Result<std::vector<Display>> Displays();

}  // namespace wayfern::platform
