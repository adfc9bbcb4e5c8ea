#include "session/pacing.h"

#include <algorithm>
#include <chrono>

namespace wayfern::host {

util::Duration PacingWait(std::size_t k, std::size_t m, std::int64_t bytesSoFar,
                          std::int64_t target, std::int64_t estimate, util::Duration elapsed) {
  constexpr std::int64_t kSlowest = 5'000'000;
  constexpr util::Duration kShortest = std::chrono::microseconds(500);
  if (k < 10 || k + 1 >= m || bytesSoFar <= 0) return util::Duration::zero();
  // 128 bits hold every product here, so no target or byte count overflows.
  const std::int64_t slowest = estimate > 0 ? std::min(estimate, kSlowest) : kSlowest;
  const __int128 rate = std::max<__int128>(static_cast<__int128>(target) * 5 / 2, slowest);
  // bytes * 8 bits / rate seconds, in nanoseconds.
  const auto due = util::Duration(
      static_cast<std::int64_t>(static_cast<__int128>(bytesSoFar) * 8'000'000'000 / rate));
  const util::Duration wait = due - elapsed;
  return wait > kShortest ? wait : util::Duration::zero();
}

}  // namespace wayfern::host
