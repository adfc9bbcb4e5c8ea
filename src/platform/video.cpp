/*
 * Captures one monitor as encoded pictures through a native video source. OpenVideo opens the
 * source and reads its size and encoder text once; NativeVideo keeps these beside the handle, so
 * Size and Encoder need no native call. Close nulls the handle, after which the control calls do
 * nothing and Next returns an error.
 */
#include "platform/video.h"

#include <utility>

#include "platform/native_call.h"
#include "wf.h"

namespace wayfern::platform {

const util::Error ErrResized{"the monitor changed size"};

// The comparison is by text, so an error with the same words counts as a resize.
bool IsResized(const util::Error& error) { return error.text == ErrResized.text; }

bool HasParamSets(util::ByteView data) {
  // The index is added to because size() - 4 would wrap for shorter data. In 00 00 00 01 67 42 the
  // match comes at i = 1, where 0x67 & 0x1f = 7; a unit byte of 0x65 gives 5 and is passed over.
  for (std::size_t i = 0; i + 4 < data.size(); ++i) {
    if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1 && (data[i + 3] & 0x1f) == 7) {
      return true;
    }
  }
  return false;
}

namespace {

util::Bytes Copy(const std::uint8_t* data, std::int32_t length) {
  if (data == nullptr || length <= 0) return {};
  return util::Bytes(data, data + length);
}

class NativeVideo final : public VideoSource {
 public:
  NativeVideo(WFVideo* video, int width, int height, std::string encoder)
      : video_(video), width_(width), height_(height), encoder_(std::move(encoder)) {}
  ~NativeVideo() override { Close(); }

  void Close() override {
    if (video_ == nullptr) return;
    wf_video_close(std::exchange(video_, nullptr));
  }

  std::string Encoder() const override { return encoder_; }

  void ForceKeyframe() override {
    if (video_ != nullptr) wf_video_force_key(video_);
  }

  util::Result<std::optional<Sample>> Next() override {
    if (video_ == nullptr) return util::Error{"the video source is closed"};
    const std::uint8_t* data = nullptr;
    std::int32_t length = 0;
    std::int32_t key = 0;
    const std::int32_t result = wf_video_next(video_, &data, &length, &key);
    // The native result is 1 for a picture, 0 for none yet and -2 for a changed monitor size.
    // Other values are failures, whose text must be fetched on this same thread.
    if (result == -2) return ErrResized;
    if (result == 0) return std::optional<Sample>();
    if (result != 1) return detail::LastError();
    Sample sample{Copy(data, length), key != 0};
    if (sample.Key && !HasParamSets(sample.Data)) {
      const std::uint8_t* header = nullptr;
      util::Bytes prefix = Copy(header, wf_video_header(video_, &header));
      sample.Data.insert(sample.Data.begin(), prefix.begin(), prefix.end());
    }
    return std::optional<Sample>(std::move(sample));
  }

  void SetBitrate(std::int64_t bitsPerSecond) override {
    if (video_ != nullptr) wf_video_set_bitrate(video_, detail::Narrow(bitsPerSecond));
  }

  void SetCursorVisible(bool visible) override {
    if (video_ != nullptr) wf_video_show_cursor(video_, visible ? 1 : 0);
  }

  std::pair<int, int> Size() const override { return {width_, height_}; }

 private:
  WFVideo* video_;
  const int width_;
  const int height_;
  const std::string encoder_;
};

}  // namespace

util::Result<std::unique_ptr<VideoSource>> OpenVideo(const Display& display, std::int64_t longSide,
                                                     std::int64_t fps, std::int64_t bitrate,
                                                     Encoders encoders) {
  // The primary and rotation fields are sent as 0 whatever the display holds; the others saturate
  // at 32 bits.
  const wf_display native{.adapter = detail::Narrow(display.adapter),
                          .output = detail::Narrow(display.output),
                          .x = detail::Narrow(display.X),
                          .y = detail::Narrow(display.Y),
                          .w = detail::Narrow(display.W),
                          .h = detail::Narrow(display.H),
                          .primary = 0,
                          .rotation = 0};
  WFVideo* video =
      wf_video_open(&native, detail::Narrow(longSide), detail::Narrow(fps), detail::Narrow(bitrate),
                    encoders == Encoders::SoftwareOnly ? 1 : 0);
  if (video == nullptr) return detail::LastError();
  std::int32_t width = 0;
  std::int32_t height = 0;
  wf_video_size(video, &width, &height);
  // A null description becomes empty text, since building a std::string from null is undefined.
  const char* encoder = wf_video_encoder(video);
  return std::unique_ptr<VideoSource>(
      std::make_unique<NativeVideo>(video, width, height, encoder ? encoder : ""));
}

}  // namespace wayfern::platform
