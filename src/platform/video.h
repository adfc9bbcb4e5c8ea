// Encoded H.264 pictures of one monitor.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "platform/display.h"
#include "util/bytes.h"
#include "util/result.h"

namespace wayfern::platform {

// One access unit in Annex B form. A key picture carries the sequence and picture parameter
// sets whenever the encoder has provided them.
struct Sample {
  util::Bytes Data;
  bool Key = false;
};

// Opened, driven and closed by one thread (the native error text is per thread), except
// SetBitrate, ForceKeyframe and SetCursorVisible, which any thread may call.
class VideoSource {
 public:
  virtual ~VideoSource() = default;

  // Releases the native source; later calls do nothing. The destructor closes too.
  virtual void Close() = 0;
  // The encoder's description, fixed for the life of the source.
  virtual std::string Encoder() const = 0;
  virtual void ForceKeyframe() = 0;
  // A picture, nothing when none is new, or an error: ErrResized when the monitor changed size
  // (the owner opens a new source), otherwise the native text.
  virtual util::Result<std::optional<Sample>> Next() = 0;
  virtual void SetBitrate(std::int64_t bitsPerSecond) = 0;
  virtual void SetCursorVisible(bool visible) = 0;
  // Width and height of the encoded pictures, fixed for the life of the source.
  virtual std::pair<int, int> Size() const = 0;
};

enum class Encoders { HardwareFirst, SoftwareOnly };

// Capture of the display scaled to fit longSide, encoded at fps and bitrate (bits per second).
util::Result<std::unique_ptr<VideoSource>> OpenVideo(const Display& display, std::int64_t longSide,
                                                     std::int64_t fps, std::int64_t bitrate,
                                                     Encoders encoders);

// "the monitor changed size"; IsResized tells it from every other error.
extern const util::Error ErrResized;
bool IsResized(const util::Error& error);

// Whether the Annex B bytes hold a sequence parameter set (a start code 00 00 01 followed by a
// unit of type 7).
bool HasParamSets(util::ByteView data);

}  // namespace wayfern::platform
