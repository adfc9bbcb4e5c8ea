// The sound thread's framing: captured samples cut into 20 ms stereo frames at 48 kHz, silent
// frames while nothing plays, and the packet form on the "audio" channel.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "util/bytes.h"
#include "util/clock.h"

namespace wayfern::host {

// 960 stereo frames.
constexpr std::size_t kSoundFrameSamples = 1920;

class SoundFramer {
 public:
  explicit SoundFramer(util::MonoTime start) : lastData_(start), lastSend_(start) {}

  // What one read gave at `now`. An empty read after more than 60 ms without data and at least
  // 18 ms after the last packet completes a frame with silence, which keeps the stream going
  // while nothing plays.
  void Add(std::span<const float> samples, util::MonoTime now);
  // Moves the oldest whole frame into `frame`; false when less than a frame is pending.
  bool TakeFrame(std::span<float, kSoundFrameSamples> frame);
  // A packet left at `now`.
  void Sent(util::MonoTime now) { lastSend_ = now; }
  std::size_t Pending() const { return pending_.size(); }

 private:
  std::vector<float> pending_;
  util::MonoTime lastData_;
  util::MonoTime lastSend_;
};

// The packet counter, most significant byte first, then the Opus packet.
util::Bytes SoundPacket(std::uint32_t counter, util::ByteView opus);

}  // namespace wayfern::host
