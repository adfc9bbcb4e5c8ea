// The video source end to end on a private 1920x1080 Xvfb, against ffmpeg's x11grab + libx264
// and GStreamer's ximagesrc ! videoconvert ! x264enc on the same content, all three with the
// same libx264 settings: ultrafast, zerolatency, 4 sliced threads, 8 Mbit/s with an equal
// maximum and a half-second buffer, one key frame at the start, no scene cuts, no look-ahead, NV12.
//   - a changing desktop (a textured page scrolling at 60 Hz) captured at 30 pictures per second,
//     the three pipelines taking turns over several runs: pictures delivered per second and CPU
//     seconds per delivered picture of each;
//   - grab-to-access-unit latency of our pictures over the steady state (after the first two
//     seconds of each run), pooled over the runs (p50, p99);
//   - a still desktop polled as the video pipeline does: CPU use of one core, against ffmpeg.
// The content is drawn by a child process, so nobody's CPU time includes it; the X server's own
// work is outside all of them. The x264 settings string each encoder writes into its first
// picture goes to standard error ("settings <pipeline>: ..."), so that the runs can be seen to
// compare like with like.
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
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kWidth = 1920, kHeight = 1080, kFps = 30;
constexpr int kBitrate = 8'000'000;
constexpr int kKeyInterval = kFps * 3600;  // as the video source sets it
constexpr auto kStillRun = std::chrono::seconds(5);
constexpr auto kChangingRun = std::chrono::seconds(8);
constexpr int kRuns = 3;
constexpr double kWarmUpMs = 2000;  // latency is taken after this much of each run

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
  ~Child() { Stop(SIGTERM); }
  rusage Stop(int signal) {
    rusage usage{};
    if (pid <= 0) return usage;
    kill(pid, signal);
    return Wait();
  }
  rusage Wait() {
    rusage usage{};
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

// One run of one pipeline.
struct Run {
  double cpu_seconds = 0;
  double seconds = 0;
  int pictures = 0;
  std::vector<double> latency_ms;  // ours only, steady state
  std::string settings;            // the x264 settings string of its first picture
};

// The text x264 writes into an SEI message of its first picture ("x264 - core ...").
std::string X264Settings(const std::string& stream) {
  const std::size_t at = stream.find("x264 - core");
  if (at == std::string::npos) return "(none found)";
  std::size_t end = at;
  while (end < stream.size() && stream[end] >= 0x20 && stream[end] < 0x7f) ++end;
  return stream.substr(at, end - at);
}

// Pictures in an H.264 byte stream: slices whose first macroblock is the picture's first.
int CountPictures(const std::string& stream) {
  int pictures = 0;
  for (std::size_t i = 0; i + 4 < stream.size(); ++i) {
    if (stream[i] != 0 || stream[i + 1] != 0 || stream[i + 2] != 1) continue;
    const int type = stream[i + 3] & 0x1f;
    // first_mb_in_slice = 0 is the single bit 1 in Exp-Golomb code.
    if ((type == 1 || type == 5) && (static_cast<uint8_t>(stream[i + 4]) & 0x80) != 0) {
      ++pictures;
    }
    i += 2;
  }
  return pictures;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// What is counted: everything from the open on (like the other pipelines' whole runs), or only
// the steady state after the first picture.
enum class Count { kWholeRun, kAfterFirstPicture };

Run RunSource(const wf_display& monitor, std::chrono::seconds duration, Count count) {
  Run run;
  double cpu_before = OwnCpuSeconds();
  double start_ms = wf_media::NowMs();
  WFVideo* video = wf_video_open(&monitor, kWidth, kFps, kBitrate, 1);
  if (video == nullptr) return run;
  auto end = std::chrono::steady_clock::now() + duration;
  bool first = true;
  while (std::chrono::steady_clock::now() < end) {
    const uint8_t* data = nullptr;
    int length = 0, key = 0;
    const int result = wf_video_next(video, &data, &length, &key);
    if (result < 0) break;
    if (result == 0) continue;
    if (first) {
      first = false;
      run.settings = X264Settings(std::string(reinterpret_cast<const char*>(data), length));
      if (count == Count::kAfterFirstPicture) {
        cpu_before = OwnCpuSeconds();
        start_ms = wf_media::NowMs();
        end = std::chrono::steady_clock::now() + duration;
        continue;
      }
    }
    ++run.pictures;
    if (video->copy_ms - start_ms >= kWarmUpMs) {
      run.latency_ms.push_back(wf_media::NowMs() - video->copy_ms);
    }
  }
  run.seconds = (wf_media::NowMs() - start_ms) / 1000;
  run.cpu_seconds = OwnCpuSeconds() - cpu_before;
  wf_video_close(video);
  return run;
}

// Runs the program with its output into `stream_path` for the duration (ending it with SIGINT
// when it does not end by itself), and reads what it encoded.
Run RunTool(const std::vector<std::string>& args, const std::string& stream_path,
            std::chrono::seconds duration, bool interrupt) {
  Run run;
  const auto start = std::chrono::steady_clock::now();
  Child tool;
  tool.pid = fork();
  if (tool.pid == 0) {
    const int null = open("/dev/null", O_RDWR);
    dup2(null, STDIN_FILENO);
    dup2(null, STDOUT_FILENO);
    dup2(null, STDERR_FILENO);
    std::vector<char*> argv;
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  if (tool.pid < 0) return run;
  rusage usage{};
  if (interrupt) {
    std::this_thread::sleep_for(duration);
    usage = tool.Stop(SIGINT);
  } else {
    usage = tool.Wait();
  }
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  run.cpu_seconds = CpuSeconds(usage);
  const std::string stream = ReadFile(stream_path);
  unlink(stream_path.c_str());
  run.pictures = CountPictures(stream);
  run.settings = X264Settings(stream);
  return run;
}

std::string TempPath(const char* name) {
  return "/tmp/wayfern-bench-" + std::to_string(getpid()) + "-" + name + ".h264";
}

Run RunFfmpeg(const std::string& display, std::chrono::seconds duration) {
  const std::string path = TempPath("ffmpeg");
  return RunTool({"ffmpeg",
                  "-hide_banner",
                  "-nostats",
                  "-y",
                  "-f",
                  "x11grab",
                  "-framerate",
                  std::to_string(kFps),
                  "-video_size",
                  std::to_string(kWidth) + "x" + std::to_string(kHeight),
                  "-i",
                  display,
                  "-c:v",
                  "libx264",
                  "-preset",
                  "ultrafast",
                  "-tune",
                  "zerolatency",
                  "-threads",
                  "4",
                  "-b:v",
                  std::to_string(kBitrate),
                  "-maxrate",
                  std::to_string(kBitrate),
                  "-bufsize",
                  std::to_string(kBitrate / 2),
                  "-g",
                  std::to_string(kKeyInterval),
                  "-bf",
                  "0",
                  "-x264-params",
                  "scenecut=0:rc-lookahead=0:sync-lookahead=0:sliced-threads=1",
                  "-pix_fmt",
                  "nv12",
                  "-t",
                  std::to_string(duration.count()),
                  "-f",
                  "h264",
                  path},
                 path, duration, false);
}

Run RunGstreamer(const std::string& display, std::chrono::seconds duration) {
  const std::string path = TempPath("gstreamer");
  return RunTool({"gst-launch-1.0",
                  "-q",
                  "-e",
                  "ximagesrc",
                  "display-name=" + display,
                  "!",
                  "video/x-raw,framerate=" + std::to_string(kFps) + "/1",
                  "!",
                  "videoconvert",
                  "!",
                  "video/x-raw,format=NV12",
                  "!",
                  "x264enc",
                  "speed-preset=ultrafast",
                  "tune=zerolatency",
                  "threads=4",
                  "sliced-threads=true",
                  "pass=cbr",
                  "bitrate=" + std::to_string(kBitrate / 1000),
                  "vbv-buf-capacity=500",
                  "key-int-max=" + std::to_string(kKeyInterval),
                  "bframes=0",
                  "rc-lookahead=0",
                  "sync-lookahead=0",
                  "option-string=scenecut=0",
                  "!",
                  "filesink",
                  "location=" + path},
                 path, duration, true);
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

// The runs of one pipeline added up.
struct Total {
  double cpu_seconds = 0, seconds = 0;
  int pictures = 0;
  std::vector<double> latency_ms;
  std::string settings;

  void Add(const Run& run) {
    cpu_seconds += run.cpu_seconds;
    seconds += run.seconds;
    pictures += run.pictures;
    latency_ms.insert(latency_ms.end(), run.latency_ms.begin(), run.latency_ms.end());
    if (settings.empty()) settings = run.settings;
  }
  double CpuMsPerPicture() const { return pictures > 0 ? 1000 * cpu_seconds / pictures : 0; }
  double Fps() const { return seconds > 0 ? pictures / seconds : 0; }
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
  Total ours, ffmpeg, gstreamer;
  for (auto _ : state) {
    // Taking turns, so that a slow phase of the machine does not fall on one side only.
    for (int run = 0; run < kRuns; ++run) {
      ours.Add(RunSource(desktop.monitor, kChangingRun, Count::kWholeRun));
      ffmpeg.Add(RunFfmpeg(desktop.xvfb.display(), kChangingRun));
      gstreamer.Add(RunGstreamer(desktop.xvfb.display(), kChangingRun));
    }
  }
  if (ours.pictures == 0 || ffmpeg.pictures == 0 || gstreamer.pictures == 0) {
    state.SkipWithError("a pipeline delivered no pictures");
    return;
  }
  std::fprintf(stderr, "settings wayfern: %s\nsettings ffmpeg: %s\nsettings gstreamer: %s\n",
               ours.settings.c_str(), ffmpeg.settings.c_str(), gstreamer.settings.c_str());
  state.counters["runs"] = kRuns;
  state.counters["fps"] = ours.Fps();
  state.counters["cpu_ms_per_picture"] = ours.CpuMsPerPicture();
  state.counters["ffmpeg_fps"] = ffmpeg.Fps();
  state.counters["ffmpeg_cpu_ms_per_picture"] = ffmpeg.CpuMsPerPicture();
  state.counters["gstreamer_fps"] = gstreamer.Fps();
  state.counters["gstreamer_cpu_ms_per_picture"] = gstreamer.CpuMsPerPicture();
  state.counters["ratio"] = ours.CpuMsPerPicture() / ffmpeg.CpuMsPerPicture();
  state.counters["gstreamer_ratio"] = ours.CpuMsPerPicture() / gstreamer.CpuMsPerPicture();
  state.counters["latency_pictures"] = static_cast<double>(ours.latency_ms.size());
  state.counters["latency_p50_ms"] = Percentile(ours.latency_ms, 0.50);
  state.counters["latency_p99_ms"] = Percentile(ours.latency_ms, 0.99);
}

void BM_StillDesktop1080p(benchmark::State& state) {
  Desktop desktop;
  if (!desktop.Start(state)) return;
  Run ours, ffmpeg;
  for (auto _ : state) {
    ours = RunSource(desktop.monitor, kStillRun, Count::kAfterFirstPicture);
    ffmpeg = RunFfmpeg(desktop.xvfb.display(), kStillRun);
  }
  state.counters["pictures"] = ours.pictures;
  state.counters["cpu_percent"] = 100 * ours.cpu_seconds / ours.seconds;
  state.counters["ffmpeg_cpu_percent"] = 100 * ffmpeg.cpu_seconds / ffmpeg.seconds;
}

}  // namespace

BENCHMARK(BM_ChangingDesktop1080p30)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_StillDesktop1080p)->Iterations(1)->Unit(benchmark::kSecond);
