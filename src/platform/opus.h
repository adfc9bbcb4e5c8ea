// 20-millisecond Opus packets from 48 kHz stereo float samples.
#pragma once

#include <cstdint>
#include <span>

#include "util/bytes.h"
#include "util/result.h"

struct OpusEncoder;  // libopus's encoder

namespace wayfern::platform {

// Used by one thread at a time.
class OpusEncoder {
 public:
  OpusEncoder(OpusEncoder&& other) noexcept;
  OpusEncoder& operator=(OpusEncoder&& other) noexcept;
  OpusEncoder(const OpusEncoder&) = delete;
  OpusEncoder& operator=(const OpusEncoder&) = delete;
  ~OpusEncoder();

  // Exactly 960 interleaved stereo frames (1920 samples). The packet lives in a buffer of the
  // encoder's own that the next Encode overwrites.
  util::Result<util::ByteView> Encode(std::span<const float> samples);
  // Releases the libopus encoder; later calls do nothing, a later Encode fails.
  void Close();

 private:
  friend util::Result<OpusEncoder> NewOpusEncoder(std::int64_t bitrate);
  explicit OpusEncoder(::OpusEncoder* encoder);

  ::OpusEncoder* encoder_ = nullptr;
  util::Bytes out_;
};

// "could not start the Opus sound encoder" when libopus refuses.
util::Result<OpusEncoder> NewOpusEncoder(std::int64_t bitrate);

}  // namespace wayfern::platform
