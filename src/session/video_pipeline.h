// The video pipeline's rules that stand on their own: how a display's source is opened and when
// a new bitrate is worth passing to the encoder.
#pragma once

#include <cstdint>

#include "platform/video.h"

namespace wayfern::host {

struct VideoOpening {
  std::int64_t longSide = 0;
  std::int64_t fps = 0;
  std::int64_t bitrate = 0;
  platform::Encoders encoders = platform::Encoders::HardwareFirst;

  bool operator==(const VideoOpening&) const = default;
};

// Hardware: the configured long side (2560 when maxLongSide is 0 or less) at 60 fps; software:
// at most 1920 at 30 fps. Each of the n displays gets an equal share of the target.
VideoOpening OpeningFor(bool software, std::int64_t maxLongSide, std::int64_t target,
                        std::size_t displays);

// Whether the bitrate moved by more than 5 % from the one last given to the encoder.
bool BitrateMoved(std::int64_t last, std::int64_t next);

}  // namespace wayfern::host
