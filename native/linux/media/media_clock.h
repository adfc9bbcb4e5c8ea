// The one monotonic millisecond clock of the media sources.
#pragma once

#include <chrono>
#include <cstdint>
#include <thread>

namespace wf_media {

inline double NowMs() {
  using namespace std::chrono;
  return duration<double, std::milli>(steady_clock::now().time_since_epoch()).count();
}

inline void SleepMs(double ms) {
  std::this_thread::sleep_for(std::chrono::microseconds(static_cast<int64_t>(ms * 1000)));
}

}  // namespace wf_media
