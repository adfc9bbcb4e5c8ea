// The self test: whether this computer can serve a viewer, told in a few plain lines. It opens
// the same native sources a session uses, each on a thread of its own with a time limit, so a
// stuck driver costs the limit and not the test.
#include <cmath>
#include <future>
#include <thread>

#include "host/host.h"
#include "platform/audio.h"
#include "platform/cursor.h"
#include "platform/desktop.h"
#include "platform/display.h"
#include "platform/opus.h"
#include "platform/shell.h"
#include "platform/video.h"

namespace wayfern::host {
namespace {

using Steady = std::chrono::steady_clock;

constexpr auto kMonitorLimit = std::chrono::seconds(20);
constexpr auto kSoundLimit = std::chrono::seconds(10);
constexpr auto kEncodeTime = std::chrono::seconds(3);
constexpr auto kKeyframeAfter = std::chrono::milliseconds(1500);
constexpr auto kListenTime = std::chrono::seconds(1);
constexpr std::size_t kMaxMonitors = 3;

void Pause() { std::this_thread::sleep_for(std::chrono::milliseconds(2)); }

std::string CheckMonitor(const platform::Display& display, bool software) {
  std::string note;
  auto opened = platform::OpenVideo(
      display, 2560, 60, 8000000,
      software ? platform::Encoders::SoftwareOnly : platform::Encoders::HardwareFirst);
  if (!opened && !software) {
    note = " (the graphics chip's encoder did not start: " + opened.error().text + ")";
    opened = platform::OpenVideo(display, 1920, 30, 8000000, platform::Encoders::SoftwareOnly);
  }
  if (!opened) return "FAILED: " + opened.error().text + note;
  platform::VideoSource& source = **opened;
  auto [w, h] = source.Size();
  std::int64_t pictures = 0, keys = 0, bytes = 0;
  bool sps = false, askedForKey = false;
  auto start = Steady::now();
  while (Steady::now() - start < kEncodeTime) {
    if (!askedForKey && Steady::now() - start > kKeyframeAfter) {
      source.ForceKeyframe();
      askedForKey = true;
    }
    auto sample = source.Next();
    if (!sample) {
      return util::Format("FAILED after %d pictures: %v%s", pictures, sample.error(), note);
    }
    if (!*sample) {
      Pause();
      continue;
    }
    ++pictures;
    bytes += static_cast<std::int64_t>((*sample)->Data.size());
    if ((*sample)->Key) {
      ++keys;
      sps = sps || platform::HasParamSets((*sample)->Data);
    }
  }
  std::string verdict = pictures == 0 ? "FAILED: the encoder produced no pictures"
                        : keys == 0 ? "FAILED: no key frame came out, so a viewer could never start"
                        : sps       ? "OK"
                                    : "FAILED: key frames carry no start-up data (SPS), so a "
                                      "viewer could never start";
  return util::Format(
      "%s. %dx%d (monitor is %dx%d), %s, %d pictures and %d key frames in 3 "
      "seconds, %d KB%s",
      verdict, w, h, display.W, display.H, source.Encoder(), pictures, keys, bytes / 1024, note);
}

std::string CheckSound() {
  auto opened = platform::OpenAudio();
  if (!opened) return "FAILED: " + opened.error().text;
  auto encoder = platform::NewOpusEncoder(160000);
  if (!encoder) return "FAILED: " + encoder.error().text;
  std::vector<float> buffer(9600);
  std::int64_t frames = 0;
  float peak = 0;
  auto start = Steady::now();
  while (Steady::now() - start < kListenTime) {
    auto got = (*opened)->Read(buffer);
    if (!got) return "FAILED: " + got.error().text;
    if (*got == 0) {
      Pause();
      continue;
    }
    frames += *got;
    for (int i = 0; i < 2 * *got; ++i) peak = std::max(peak, std::fabs(buffer[i]));
  }
  std::vector<float> silence(1920);
  if (auto encoded = encoder->Encode(silence); !encoded) return "FAILED: " + encoded.error().text;
  if (frames == 0) {
    return "OK, but nothing was playing during the test (play a video and run it again to be "
           "sure).";
  }
  if (peak < 0.0005f) return "OK, but what was playing was silent.";
  return util::Format("OK. Heard sound (%d%% of full level).", static_cast<int>(peak * 100));
}

// Runs check on a thread of its own and waits up to limit for its answer. A check that misses
// it goes on alone; its answer then lands in a promise nobody reads.
std::optional<std::string> WithLimit(std::function<std::string()> check,
                                     std::chrono::seconds limit) {
  auto answer = std::make_shared<std::promise<std::string>>();
  std::future<std::string> result = answer->get_future();
  std::thread([answer, check = std::move(check)] { answer->set_value(check()); }).detach();
  if (result.wait_for(limit) != std::future_status::ready) return std::nullopt;
  return result.get();
}

}  // namespace

std::string Host::SelfTest() {
  bool busy = false;
  bool software = false;
  Call([&] {
    busy = session_ != nullptr;
    software = settings_.SoftwareVideo;
  });
  if (busy) return "Someone is connected right now. Disconnect first, then run the test.";

  std::vector<std::string> lines;
  auto add = [&](std::string line) {
    logf_("selftest: %s", line);
    lines.push_back(std::move(line));
  };
  add(platform::IsElevated() ? "Administrator rights: yes (can control every program)."
                             : "Administrator rights: no (programs opened \"as administrator\" "
                               "cannot be controlled).");

  auto displays = platform::Displays();
  if (!displays) add(util::Format("Monitors: FAILED: %v", displays.error()));
  std::vector<platform::Display> monitors = displays ? *displays : std::vector<platform::Display>{};
  for (std::size_t i = 0; i < monitors.size() && i < kMaxMonitors; ++i) {
    const platform::Display display = monitors[i];
    std::size_t n = i + 1;
    auto answer =
        WithLimit([display, software] { return CheckMonitor(display, software); }, kMonitorLimit);
    add(answer ? util::Format("Monitor %d: %s", n, *answer)
               : util::Format("Monitor %d: FAILED: no answer within 20 seconds (capture or "
                              "encoder is stuck).",
                              n));
    if (display.Rotation != 0) {
      add(util::Format("Monitor %d is rotated; this version shows rotated monitors sideways.", n));
    }
  }

  auto sound = WithLimit(CheckSound, kSoundLimit);
  add(sound ? "Sound: " + *sound : "Sound: FAILED: no answer within 10 seconds.");

  std::uint64_t serial = ~std::uint64_t{0};
  platform::CursorShapeResult pointer = platform::CursorShape(serial);
  if (pointer.shape) {
    add(util::Format("Pointer: OK. %dx%d pixels, display scale %d%%.", pointer.shape->W,
                     pointer.shape->H, static_cast<int>(100 * pointer.shape->Scale)));
  } else if (pointer.visible) {
    add("Pointer: FAILED: could not read the pointer's shape.");
  } else {
    add("Pointer: " + platform::PlatformName() +
        " is not showing a pointer right now (normal on a touch screen; move the mouse and run "
        "it again).");
  }

  std::string report;
  for (const auto& line : lines) report += (report.empty() ? "" : "\n") + line;
  return report;
}

}  // namespace wayfern::host
