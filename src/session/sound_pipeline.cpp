// The sound thread: captures what this computer plays, sends it as 20 ms Opus packets on the
// "audio" channel, fills silence with silent packets, and reopens a failing capture with
// back-off. Sound never ends the session.
#include "session/sound_pipeline.h"

#include <algorithm>
#include <array>
#include <chrono>

#include "platform/audio.h"
#include "platform/opus.h"
#include "session/media_session.h"

namespace wayfern::host {
namespace {

constexpr std::int64_t kOpusBitrate = 160000;
constexpr std::size_t kReadSamples = 9600;  // 100 ms
constexpr auto kQuietBeforeSilence = std::chrono::milliseconds(60);
constexpr auto kSilenceSpacing = std::chrono::milliseconds(18);
constexpr auto kLinkWait = std::chrono::milliseconds(50);
constexpr auto kRetryOpen = std::chrono::seconds(2);
constexpr auto kRetryRead = std::chrono::seconds(1);
// An empty read normally waits about 20 ms inside the source; one that answers at once gets a
// pause here instead of a spinning loop.
constexpr auto kInstantAnswer = std::chrono::milliseconds(1);
constexpr auto kIdlePause = std::chrono::milliseconds(10);

}  // namespace

void SoundFramer::Add(std::span<const float> samples, util::MonoTime now) {
  if (!samples.empty()) {
    pending_.insert(pending_.end(), samples.begin(), samples.end());
    lastData_ = now;
    return;
  }
  if (now - lastData_ > kQuietBeforeSilence && now - lastSend_ >= kSilenceSpacing &&
      pending_.size() < kSoundFrameSamples) {
    pending_.resize(kSoundFrameSamples, 0.0f);
  }
}

bool SoundFramer::TakeFrame(std::span<float, kSoundFrameSamples> frame) {
  if (pending_.size() < kSoundFrameSamples) return false;
  std::copy_n(pending_.begin(), kSoundFrameSamples, frame.begin());
  pending_.erase(pending_.begin(), pending_.begin() + kSoundFrameSamples);
  return true;
}

util::Bytes SoundPacket(std::uint32_t counter, util::ByteView opus) {
  util::Bytes packet(4 + opus.size());
  for (int i = 0; i < 4; ++i) packet[i] = static_cast<std::uint8_t>(counter >> (24 - 8 * i));
  std::copy(opus.begin(), opus.end(), packet.begin() + 4);
  return packet;
}

void runAudio(std::shared_ptr<SessionShared> shared) {
  SessionShared& s = *shared;
  ThreadDone done(s.threads);
  util::Result<platform::OpusEncoder> encoder = platform::NewOpusEncoder(kOpusBitrate);
  if (!encoder) {
    s.logf("host: no sound: %v", encoder.error());
    return;
  }
  SoundFramer framer(s.clock.Now());
  std::unique_ptr<platform::AudioSource> source;
  util::MonoTime reopenAt{};
  bool toldNoSound = false;
  std::uint32_t counter = 0;
  std::vector<float> buffer(kReadSamples);
  std::array<float, kSoundFrameSamples> frame{};

  while (!s.stop.Fired()) {
    if (!s.peer->Connected()) {
      s.clock.SleepFor(kLinkWait, &s.stop);
      continue;
    }
    if (!source) {
      if (s.clock.Now() < reopenAt) {
        s.clock.SleepFor(kLinkWait, &s.stop);
        continue;
      }
      util::Result<std::unique_ptr<platform::AudioSource>> opened = platform::OpenAudio();
      if (!opened) {
        if (!std::exchange(toldNoSound, true)) s.logf("host: no sound: %v", opened.error());
        reopenAt = s.clock.Now() + kRetryOpen;
        continue;
      }
      s.logf("host: sound capture started");
      source = std::move(*opened);
    }
    util::MonoTime asked = s.clock.Now();
    util::Result<int> read = source->Read(buffer);
    if (!read) {
      s.logf("host: sound: %v; reopening", read.error());
      source->Close();
      source.reset();
      reopenAt = s.clock.Now() + kRetryRead;
      continue;
    }
    util::MonoTime now = s.clock.Now();
    framer.Add(std::span<const float>(buffer).first(static_cast<std::size_t>(*read) * 2), now);
    while (framer.TakeFrame(frame)) {
      util::Result<util::ByteView> packet = encoder->Encode(frame);
      if (!packet) continue;
      ++counter;
      s.peer->SendAudio(SoundPacket(counter, *packet));
      framer.Sent(now);
    }
    if (*read == 0 && now - asked < kInstantAnswer) s.clock.SleepFor(kIdlePause, &s.stop);
  }
  if (source) source->Close();
  encoder->Close();
}

}  // namespace wayfern::host
