// The control channel's pieces that stand on their own.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace wayfern::host {

// One track's item of the video statistics line, "[screen 1920x1080 30fps 2400kbps enc=...]",
// from what it sent over the given seconds.
std::string StatsItem(const std::string& id, std::pair<int, int> size, std::int64_t frames,
                      std::int64_t bytes, double seconds, const std::string& encoder);

}  // namespace wayfern::host
