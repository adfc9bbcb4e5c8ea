/*
 * Wraps one libopus encoder that turns fixed 20 ms stereo blocks into packets. NewOpusEncoder
 * creates the handle, Encode writes into one reused buffer, and Close, the destructor and move
 * assignment free the handle by the same path. A null handle marks an encoder that is closed or
 * moved from.
 */
#include "platform/opus.h"

#include <opus/opus.h>

#include <utility>

#include "platform/native_call.h"
#include "wf.h"

namespace wayfern::platform {

namespace {
constexpr int kSampleRate = 48000;
constexpr int kChannels = 2;
constexpr int kFrameSize = 960;  // 20 ms
constexpr std::size_t kMaxPacket = 1500;
}  // namespace

OpusEncoder::OpusEncoder(::OpusEncoder* encoder) : encoder_(encoder), out_(kMaxPacket) {}

OpusEncoder::OpusEncoder(OpusEncoder&& other) noexcept
    : encoder_(std::exchange(other.encoder_, nullptr)), out_(std::move(other.out_)) {}

OpusEncoder& OpusEncoder::operator=(OpusEncoder&& other) noexcept {
  if (this == &other) return *this;
  // The handle held so far is freed first, as overwriting the pointer would leak it.
  Close();
  encoder_ = std::exchange(other.encoder_, nullptr);
  out_ = std::move(other.out_);
  return *this;
}

OpusEncoder::~OpusEncoder() { Close(); }

void OpusEncoder::Close() {
  if (encoder_ == nullptr) return;
  opus_encoder_destroy(std::exchange(encoder_, nullptr));
}

util::Result<util::ByteView> OpusEncoder::Encode(std::span<const float> samples) {
  // The size counts single floats, 960 * 2 = 1920, whereas libopus below is given 960, the frames
  // per channel.
  if (samples.size() != static_cast<std::size_t>(kFrameSize * kChannels)) {
    return util::Error{"opus: need 960 stereo frames"};
  }
  if (encoder_ == nullptr) return util::Error{"opus: encode failed"};
  const opus_int32 length = opus_encode_float(encoder_, samples.data(), kFrameSize, out_.data(),
                                              static_cast<opus_int32>(out_.size()));
  // Negative results are libopus error codes; cast to size_t they would become a huge length.
  if (length < 0) return util::Error{"opus: encode failed"};
  return util::ByteView(out_.data(), static_cast<std::size_t>(length));
}

util::Result<OpusEncoder> NewOpusEncoder(std::int64_t bitrate) {
  int status = OPUS_OK;
  ::OpusEncoder* encoder =
      opus_encoder_create(kSampleRate, kChannels, OPUS_APPLICATION_AUDIO, &status);
  if (status != OPUS_OK || encoder == nullptr) {
    if (encoder != nullptr) opus_encoder_destroy(encoder);
    return util::Error{"could not start the Opus sound encoder"};
  }
  // libopus keeps its default for a bitrate it refuses; its status changes nothing here.
  wf_opus_set_bitrate(encoder, detail::Narrow(bitrate));
  return OpusEncoder(encoder);
}

}  // namespace wayfern::platform
