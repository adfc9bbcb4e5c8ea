// The video source end to end on a private 1920x1080 Xvfb, against ffmpeg's x11grab + libx264
// pipeline on the same content for the same time:
//   - a changing desktop (a textured page scrolling at 60 Hz) captured at 30 pictures per second:
//     CPU seconds per delivered picture for both, and their ratio;
//   - grab-to-access-unit latency of our pictures (p50, p99);
//   - a still desktop polled as the video pipeline does: CPU use of one core, for both.
// The content is drawn by a child process, so neither side's CPU time includes it; the X server's
// own work is outside both.
// Our headers first: Xlib's macros (Status, None) would break them.
#include "linux/media/video_source.h"
#include "native/wf.h"
#include "support/xvfb.h"

#include <X11/Xlib.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kWidth = 1920, kHeight = 1080, kFps = 30;
constexpr auto kRun = std::chrono::seconds(5);

double CpuSeconds(const rusage& usage) {
  return usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec +
         usage.ru_stime.tv_usec / 1e6;
}

double OwnCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return CpuSeconds(usage);
}

// Scrolls a text-like textured page over the whole root window until killed.
[[noreturn]] void Animate() {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) _exit(1);
  const Window root = DefaultRootWindow(display);
  const int depth = DefaultDepth(display, DefaultScreen(display));
  const Pixmap page = XCreatePixmap(display, root, kWidth, kHeight * 2, depth);
  GC gc = XCreateGC(display, page, 0, nullptr);
  XSetForeground(display, gc, 0xf4f4f0);
  XFillRectangle(display, page, gc, 0, 0, kWidth, kHeight * 2);
  unsigned seed = 1;
  for (int line = 0; line * 18 < kHeight * 2; ++line) {
    for (int x = 40; x < kWidth - 40;) {
      seed = seed * 1103515245u + 12345u;
      const int word = 12 + (seed >> 16) % 70;
      XSetForeground(display, gc, (seed >> 8) % 7 == 0 ? 0x2050c0 : 0x202020);
      XFillRectangle(display, page, gc, x, line * 18 + 4, word, 10);
      x += word + 8;
    }
  }
  for (int offset = 0;; offset = (offset + 7) % kHeight) {
    XCopyArea(display, page, root, gc, 0, offset, kWidth, kHeight, 0, 0);
    XSync(display, False);
    std::this_thread::sleep_for(std::chrono::milliseconds(16));
  }
}

struct Child {
  pid_t pid = -1;
  ~Child() { Stop(); }
  rusage Stop() {
    rusage usage{};
    if (pid <= 0) return usage;
    kill(pid, SIGTERM);
    int status = 0;
    wait4(pid, &status, 0, &usage);
    pid = -1;
    return usage;
  }
};

bool StartAnimation(Child* child) {
  child->pid = fork();
  if (child->pid == 0) Animate();
  return child->pid > 0;
}

struct SourceRun {
  double cpu_seconds = 0;
  int pictures = 0;
  std::vector<double> latency_ms;
};

// What is counted: everything from the open on (like ffmpeg's whole run), or only the steady
// state after the first picture.
enum class Count { kWholeRun, kAfterFirstPicture };

SourceRun RunSource(const wf_display& monitor, std::chrono::seconds duration, Count count) {
  SourceRun run;
  double cpu_before = OwnCpuSeconds();
  WFVideo* video = wf_video_open(&monitor, kWidth, kFps, 8'000'000, 0);
  if (video == nullptr) return run;
  auto end = std::chrono::steady_clock::now() + duration;
  bool first = true;
  while (std::chrono::steady_clock::now() < end) {
    const uint8_t* data = nullptr;
    int length = 0, key = 0;
    const int result = wf_video_next(video, &data, &length, &key);
    if (result < 0) break;
    if (result == 0) continue;
    if (first && count == Count::kAfterFirstPicture) {
      first = false;
      cpu_before = OwnCpuSeconds();
      end = std::chrono::steady_clock::now() + duration;
      continue;
    }
    ++run.pictures;
    run.latency_ms.push_back(wf_media::NowMs() - video->copy_ms);
  }
  run.cpu_seconds = OwnCpuSeconds() - cpu_before;
  wf_video_close(video);
  return run;
}

struct FfmpegRun {
  double cpu_seconds = 0;
  int pictures = 0;
};

FfmpegRun RunFfmpeg(const std::string& display, std::chrono::seconds duration) {
  FfmpegRun run;
  char log_name[] = "/tmp/wayfern-ffmpeg-XXXXXX";
  const int log = mkstemp(log_name);
  if (log < 0) return run;
  const std::string seconds = std::to_string(duration.count());
  const std::string size = std::to_string(kWidth) + "x" + std::to_string(kHeight);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(log, STDERR_FILENO);
    const int null = open("/dev/null", O_RDWR);
    dup2(null, STDIN_FILENO);
    dup2(null, STDOUT_FILENO);
    execlp("ffmpeg", "ffmpeg", "-hide_banner", "-f", "x11grab", "-framerate", "30", "-video_size",
           size.c_str(), "-i", display.c_str(), "-c:v", "libx264", "-preset", "ultrafast", "-tune",
           "zerolatency", "-pix_fmt", "yuv420p", "-t", seconds.c_str(), "-f", "null", "-",
           static_cast<char*>(nullptr));
    _exit(127);
  }
  close(log);
  rusage usage{};
  int status = 0;
  wait4(pid, &status, 0, &usage);
  run.cpu_seconds = CpuSeconds(usage);
  std::ifstream in(log_name);
  std::stringstream text;
  text << in.rdbuf();
  unlink(log_name);
  const std::string output = text.str();
  static const std::regex frame(R"(frame=\s*(\d+))");
  for (auto it = std::sregex_iterator(output.begin(), output.end(), frame);
       it != std::sregex_iterator(); ++it) {
    run.pictures = std::stoi((*it)[1].str());
  }
  return run;
}

double Percentile(std::vector<double> values, double fraction) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t index = std::min(values.size() - 1, static_cast<size_t>(fraction * values.size()));
  return values[index];
}

struct Desktop {
  wayfern::testing::Xvfb xvfb{wayfern::testing::XvfbOptions{
      .width = kWidth, .height = kHeight, .monitors = wayfern::testing::XvfbMonitors::kOne}};
  wf_display monitor{};

  bool Start(benchmark::State& state) {
    auto started = xvfb.Start();
    if (!started.ok()) {
      state.SkipWithError(started.error().text.c_str());
      return false;
    }
    if (wf_displays(&monitor, 1) != 1) {
      state.SkipWithError("no monitor");
      return false;
    }
    return true;
  }
};

void BM_ChangingDesktop1080p30(benchmark::State& state) {
  Desktop desktop;
  if (!desktop.Start(state)) return;
  Child animation;
  if (!StartAnimation(&animation)) {
    state.SkipWithError("could not start the animation");
    return;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  SourceRun ours;
  FfmpegRun ffmpeg;
  for (auto _ : state) {
    ours = RunSource(desktop.monitor, kRun, Count::kWholeRun);
    ffmpeg = RunFfmpeg(desktop.xvfb.display(), kRun);
  }
  if (ours.pictures == 0 || ffmpeg.pictures == 0) {
    state.SkipWithError("a pipeline delivered no pictures");
    return;
  }
  const double ours_per_picture = ours.cpu_seconds / ours.pictures;
  const double ffmpeg_per_picture = ffmpeg.cpu_seconds / ffmpeg.pictures;
  state.counters["pictures"] = ours.pictures;
  state.counters["cpu_ms_per_picture"] = ours_per_picture * 1000;
  state.counters["ffmpeg_pictures"] = ffmpeg.pictures;
  state.counters["ffmpeg_cpu_ms_per_picture"] = ffmpeg_per_picture * 1000;
  state.counters["ratio"] = ours_per_picture / ffmpeg_per_picture;
  state.counters["latency_p50_ms"] = Percentile(ours.latency_ms, 0.50);
  state.counters["latency_p99_ms"] = Percentile(ours.latency_ms, 0.99);
}

void BM_StillDesktop1080p(benchmark::State& state) {
  Desktop desktop;
  if (!desktop.Start(state)) return;
  SourceRun ours;
  FfmpegRun ffmpeg;
  for (auto _ : state) {
    ours = RunSource(desktop.monitor, kRun, Count::kAfterFirstPicture);
    ffmpeg = RunFfmpeg(desktop.xvfb.display(), kRun);
  }
  const double seconds = static_cast<double>(kRun.count());
  state.counters["pictures"] = ours.pictures;
  state.counters["cpu_percent"] = 100 * ours.cpu_seconds / seconds;
  state.counters["ffmpeg_cpu_percent"] = 100 * ffmpeg.cpu_seconds / seconds;
}

}  // namespace

BENCHMARK(BM_ChangingDesktop1080p30)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_StillDesktop1080p)->Iterations(1)->Unit(benchmark::kSecond);
