// The sound the computer plays, captured as 48 kHz stereo float samples.
#pragma once

#include <memory>
#include <span>

#include "util/result.h"

namespace wayfern::platform {

// Opened, read and closed by one thread (the native error text is per thread).
class AudioSource {
 public:
  virtual ~AudioSource() = default;

  // Fills the buffer with interleaved stereo samples (left, right) and gives the number of
  // stereo frames written, 0 when none are ready; an odd last sample is left alone.
  virtual util::Result<int> Read(std::span<float> buffer) = 0;
  // Releases the native source; later calls do nothing. The destructor closes too.
  virtual void Close() = 0;
};

util::Result<std::unique_ptr<AudioSource>> OpenAudio();

}  // namespace wayfern::platform
