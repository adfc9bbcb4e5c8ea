#include "platform/audio.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "platform/native_call.h"
#include "wf.h"

namespace wayfern::platform {

namespace {

class NativeAudio final : public AudioSource {
 public:
  explicit NativeAudio(WFAudio* audio) : audio_(audio) {}
  ~NativeAudio() override { Close(); }

  util::Result<int> Read(std::span<float> buffer) override {
    if (audio_ == nullptr) return util::Error{"the sound source is closed"};
    const std::size_t frames =
        std::min<std::size_t>(buffer.size() / 2, std::numeric_limits<std::int32_t>::max());
    const std::int32_t result =
        wf_audio_read(audio_, buffer.data(), static_cast<std::int32_t>(frames));
    if (result < 0) return detail::LastError();
    return static_cast<int>(result);
  }

  void Close() override {
    if (audio_ == nullptr) return;
    wf_audio_close(std::exchange(audio_, nullptr));
  }

 private:
  WFAudio* audio_;
};

}  // namespace

util::Result<std::unique_ptr<AudioSource>> OpenAudio() {
  WFAudio* audio = wf_audio_open();
  if (audio == nullptr) return detail::LastError();
  return std::unique_ptr<AudioSource>(std::make_unique<NativeAudio>(audio));
}

}  // namespace wayfern::platform
