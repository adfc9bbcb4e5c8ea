// One video thread per shown display: opens its capture-and-encode source, reports the opening,
// then, while the link is connected, writes the encoded pictures to the display's track and
// passes the pointer decision, bitrate changes and key-frame requests to the source.
#include "session/video_pipeline.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include "session/media_session.h"

namespace wayfern::host {
namespace {

constexpr std::int64_t kDefaultLongSide = 2560;
constexpr std::int64_t kSoftwareLongSide = 1920;
constexpr std::int64_t kHardwareFps = 60;
constexpr std::int64_t kSoftwareFps = 30;
constexpr auto kLinkWait = std::chrono::milliseconds(20);
// A source that answers "nothing new" at once instead of waiting for its frame interval would
// make the loop spin; it is given this pause instead.
constexpr auto kInstantAnswer = std::chrono::milliseconds(1);
constexpr auto kIdlePause = std::chrono::milliseconds(5);

}  // namespace

VideoOpening OpeningFor(bool software, std::int64_t maxLongSide, std::int64_t target,
                        std::size_t displays) {
  std::int64_t longSide = maxLongSide > 0 ? maxLongSide : kDefaultLongSide;
  std::int64_t bitrate = target / static_cast<std::int64_t>(std::max<std::size_t>(displays, 1));
  if (software) {
    return {std::min(longSide, kSoftwareLongSide), kSoftwareFps, bitrate,
            platform::Encoders::SoftwareOnly};
  }
  return {longSide, kHardwareFps, bitrate, platform::Encoders::HardwareFirst};
}

bool BitrateMoved(std::int64_t last, std::int64_t next) {
  return std::abs(next - last) * 100 > last * 5;
}

void runVideo(std::shared_ptr<SessionShared> shared, std::size_t index) {
  SessionShared& s = *shared;
  ThreadDone done(s.threads);
  const platform::Display& display = s.displays[index];
  const std::size_t n = s.displays.size();
  const int shown = static_cast<int>(index) + 1;
  auto open = [&](bool software) {
    VideoOpening how = OpeningFor(software, s.maxLongSide, s.rate->Target(), n);
    struct Opened {
      util::Result<std::unique_ptr<platform::VideoSource>> source;
      std::int64_t bitrate;
    };
    return Opened{platform::OpenVideo(display, how.longSide, how.fps, how.bitrate, how.encoders),
                  how.bitrate};
  };

  bool software = s.softwareVideo || SoftwareEncoderLatched();
  auto opened = open(software);
  if (!opened.source && !software) {
    s.logf("host: display %d: %v; trying the software encoder", shown, opened.source.error());
    LatchSoftwareEncoder();
    software = true;
    opened = open(true);
  }
  if (!opened.source) {
    s.openings.Push({index, 0, 0, {}, opened.source.error()});
    return;
  }
  std::unique_ptr<platform::VideoSource> source = std::move(*opened.source);
  const std::pair<int, int> firstSize = source->Size();
  s.openings.Push({index, firstSize.first, firstSize.second, source->Encoder(), std::nullopt});
  std::int64_t lastBitrate = opened.bitrate;
  bool drawn = true;
  std::atomic<bool>* needKey = &s.needKey[index];
  VideoTrack& track = *s.tracks[index];
  track.OnKeyframeNeeded = [needKey] { *needKey = true; };

  while (!s.stop.Fired()) {
    if (!s.peer->Connected()) {
      s.clock.SleepFor(kLinkWait, &s.stop);
      continue;
    }
    if (bool draw = s.cursorInVideo; draw != drawn) {
      drawn = draw;
      source->SetCursorVisible(draw);
    }
    if (std::int64_t b = s.rate->Target() / static_cast<std::int64_t>(n);
        BitrateMoved(lastBitrate, b)) {
      source->SetBitrate(b);
      lastBitrate = b;
    }
    if (needKey->exchange(false)) source->ForceKeyframe();

    util::MonoTime asked = s.clock.Now();
    util::Result<std::optional<platform::Sample>> next = source->Next();
    if (!next) {
      if (platform::IsResized(next.error())) {
        s.End("the monitor changed size");
        break;
      }
      s.logf("host: display %d: %v", shown, next.error());
      if (software) {
        s.End("screen capture stopped");
        break;
      }
      LatchSoftwareEncoder();
      software = true;
      source->Close();
      source.reset();
      auto reopened = open(true);
      if (!reopened.source) {
        s.End("screen capture stopped");
        break;
      }
      source = std::move(*reopened.source);
      lastBitrate = reopened.bitrate;
      drawn = true;
      s.logf("host: display %d now on %s", shown, source->Encoder());
      if (source->Size() != firstSize) {
        s.End("switching to the software encoder");
        break;
      }
      continue;
    }
    if (*next) {
      if (!track.Write((*next)->Data)) *needKey = true;
    } else if (s.clock.Now() - asked < kInstantAnswer) {
      s.clock.SleepFor(kIdlePause, &s.stop);
    }
  }
  if (source) source->Close();
}

}  // namespace wayfern::host
