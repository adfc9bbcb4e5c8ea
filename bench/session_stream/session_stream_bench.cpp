// The whole media session streaming a private 1920x1080 Xvfb to headless Chromium over
// loopback: a Host with the real session, webrtcbin peer and Linux backend (software encoder at
// 30 pictures per second), the test viewer's page answering the offer.
//   - change to display: the root window is filled with a new colour at random intervals; the
//     page reports the first presented frame that shows it. Per change: the total and its
//     stages, from the video source's trace (WAYFERN_VIDEO_TRACE) and the frame's metadata in
//     the page: capture wait (change to desktop copy), conversion (copy and NV12), encode,
//     send (encoded to the frame's last packet received by the browser: packetizing, pacing,
//     SRTP, loopback) and browser (jitter buffer, decoding, presentation).
//   - CPU of this process (the agent's threads; the page and the X server are other processes)
//     while a child process scrolls a page over the whole screen, and with the screen still.
//   - rate (only with --only rate): the bitrate target, the viewer's estimate, the send rate,
//     what the page received and the mean quantiser of its pictures, twice a second, through
//     B seconds of scrolling, S seconds of a still screen where only a text caret blinks, and
//     A seconds of scrolling again. --before 0 starts the session on the still screen.
// Prints one JSON object on standard output; scripts/bench-session.sh turns it into a table.
//
//   session_stream_bench [--flips N] [--seconds S] [--no-playout-delay] [--only latency|cpu]
//                        [--verbose]
//   session_stream_bench --only rate [--before B] [--still S] [--after A] [--no-caret]
//                        [--no-remb] [--no-nack] [--drop N] [--verbose]
// --no-playout-delay, --no-remb and --no-nack take that feature out of the offer, as a viewer
// that does not know it would; --drop N loses every Nth video packet on the way (resends go
// out).
//
// Our headers first: Xlib's macros (Status, None) would break them.
#include "host/host.h"
#include "host/rate_control.h"
#include "platform/desktop.h"
#include "session/peer.h"
#include "session/session.h"
#include "store/store.h"
#include "support/browser_peer.h"
#include "support/temp_dir.h"
#include "support/xvfb.h"
#include "util/json.h"
#include "util/queue.h"

#include "bench/support/scrolling_page.h"

#include <X11/Xlib.h>
#include <errno.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using namespace std::chrono_literals;
using wayfern::util::Json;
namespace host = wayfern::host;
namespace testing = wayfern::testing;
namespace util = wayfern::util;

constexpr int kWidth = 1920, kHeight = 1080;
constexpr const char* kViewer = "0123456789abcdef";
constexpr const char* kSid = "bench";
// Where the page reads the colour: away from the pointer, which sits in the middle.
constexpr int kProbeX = 240, kProbeY = 200;
constexpr unsigned kPalette[][3] = {{220, 40, 40},  {40, 190, 60},  {40, 70, 220},   {230, 220, 40},
                                    {200, 50, 200}, {40, 200, 210}, {235, 235, 235}, {30, 30, 30}};
constexpr int kPaletteSize = sizeof(kPalette) / sizeof(kPalette[0]);
constexpr int kWarmUpFlips = 5;
// Each change repaints every macroblock (about 10 KB), and the viewer's estimate, which sets
// the bitrate, follows what it receives: changes several times a second starve the encoder's
// buffer, and its pictures lose their colour. Half a second apart on average keeps within it.
constexpr std::pair<int, int> kFlipGapMs{200, 800};

struct Options {
  int flips = 120;
  int seconds = 10;
  bool playoutDelay = true;
  bool remb = true;
  bool nack = true;
  int dropEveryNth = 0;
  // The rate run's phases and whether a caret blinks in the still one.
  int beforeSeconds = 15;
  int stillSeconds = 30;
  int afterSeconds = 40;
  bool caret = true;
  std::string only;
  bool verbose = false;
};

double WallMs() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<double>(now.tv_sec) * 1000 + static_cast<double>(now.tv_nsec) / 1e6;
}

// The signalling client's place: what the host sends to the viewer goes to a queue the relay
// works off; what the page says comes back as if the server had delivered it.
class RelaySignal final : public wayfern::proto::Signal {
 public:
  explicit RelaySignal(util::BoundedQueue<Json>& toViewer) : toViewer_(toViewer) {}

  void Start(const wayfern::proto::ServerURL&, std::string, std::string) override {}
  void Stop() override {}
  void SetHost(bool) override {}
  void Send(const std::string& to, const Json& message) override {
    if (to == kViewer) toViewer_.Push(message);
  }
  void RefreshIce() override {}
  std::vector<wayfern::proto::IceServer> Ice() override { return {}; }
  std::string Account() override { return {}; }
  void OnState(StateHandler) override {}
  void OnMessage(MessageHandler handler) override {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
  }

  void Deliver(const Json& body) {
    MessageHandler handler;
    {
      std::lock_guard lock(mutex_);
      handler = handler_;
    }
    if (handler) handler(kViewer, {}, body);
  }

 private:
  util::BoundedQueue<Json>& toViewer_;
  std::mutex mutex_;
  MessageHandler handler_;
};

// The offer without the lines that end in `what`, as a viewer that does not know it sees it.
std::string Without(const std::string& sdp, const std::string& what) {
  std::istringstream in(sdp);
  std::string out, line;
  while (std::getline(in, line)) {
    std::string_view text(line);
    if (text.ends_with('\r')) text.remove_suffix(1);
    if (!text.ends_with(what)) out += line + "\n";
  }
  return out;
}

// ---- CPU time of this process, in all and per thread name ----

double ProcessCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec +
         usage.ru_stime.tv_usec / 1e6;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Clock ticks per thread id, with the thread's name.
std::map<long, std::pair<std::string, long>> ThreadTicks() {
  std::map<long, std::pair<std::string, long>> ticks;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    const std::string dir = entry.path().string();
    std::string stat = ReadFile(dir + "/stat");
    std::string name = ReadFile(dir + "/comm");
    if (!name.empty() && name.back() == '\n') name.pop_back();
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    long utime = 0, stime = 0;
    // Fields after the name start with the state (field 3); utime and stime are 14 and 15.
    for (int i = 3; i <= 15 && fields >> field; ++i) {
      if (i == 14) utime = std::stol(field);
      if (i == 15) stime = std::stol(field);
    }
    ticks[std::stol(entry.path().filename().string())] = {name, utime + stime};
  }
  return ticks;
}

// Percent of one core per thread name over the interval, the busiest first. Threads nobody
// named carry the program's name; they are told apart by their id.
Json ThreadShares(const std::map<long, std::pair<std::string, long>>& before,
                  const std::map<long, std::pair<std::string, long>>& after, double seconds) {
  const std::string unnamed = std::string(program_invocation_short_name).substr(0, 15);
  std::map<std::string, long> byName;
  for (const auto& [tid, named] : after) {
    auto earlier = before.find(tid);
    const std::string name =
        named.first == unnamed ? "unnamed " + std::to_string(tid) : named.first;
    byName[name] += named.second - (earlier != before.end() ? earlier->second.second : 0);
  }
  std::vector<std::pair<std::string, long>> sorted(byName.begin(), byName.end());
  std::sort(sorted.begin(), sorted.end(), [](auto& a, auto& b) { return a.second > b.second; });
  Json shares = Json::array();
  const double hz = static_cast<double>(sysconf(_SC_CLK_TCK));
  for (const auto& [name, ticks] : sorted) {
    if (ticks <= 0) break;
    shares.push_back({{"thread", name}, {"percent", 100.0 * ticks / hz / seconds}});
  }
  return shares;
}

// ---- the desktop ----

class Animation {
 public:
  bool Start() {
    char self[] = "/proc/self/exe";
    char flag[] = "--animate";
    char* argv[] = {self, flag, nullptr};
    return posix_spawn(&pid_, self, nullptr, nullptr, argv, environ) == 0;
  }
  ~Animation() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }

 private:
  pid_t pid_ = -1;
};

// Fills the root window with one colour.
class Painter {
 public:
  // On the display DISPLAY names.
  bool Open() {
    display_ = XOpenDisplay(nullptr);
    if (display_ != nullptr) gc_ = XCreateGC(display_, DefaultRootWindow(display_), 0, nullptr);
    return display_ != nullptr;
  }
  ~Painter() {
    if (display_ == nullptr) return;
    XFreeGC(display_, gc_);
    XCloseDisplay(display_);
  }
  // The wall time just before the server was asked to paint.
  double Fill(const unsigned rgb[3]) { return Rect(rgb, 0, 0, kWidth, kHeight); }
  double Rect(const unsigned rgb[3], int x, int y, int w, int h) {
    XSetForeground(display_, gc_, rgb[0] << 16 | rgb[1] << 8 | rgb[2]);
    const double at = WallMs();
    XFillRectangle(display_, DefaultRootWindow(display_), gc_, x, y, w, h);
    XSync(display_, False);
    return at;
  }

 private:
  Display* display_ = nullptr;
  GC gc_{};
};

// ---- statistics ----

double Percentile(std::vector<double> values, double fraction) {
  values.erase(std::remove_if(values.begin(), values.end(), [](double v) { return std::isnan(v); }),
               values.end());
  if (values.empty()) return NAN;
  std::sort(values.begin(), values.end());
  const std::size_t index =
      std::min(values.size() - 1, static_cast<std::size_t>(fraction * values.size()));
  return values[index];
}

Json Spread(const std::vector<double>& values) {
  auto number = [](double v) { return std::isnan(v) ? Json(nullptr) : Json(v); };
  return {{"p50", number(Percentile(values, 0.50))}, {"p95", number(Percentile(values, 0.95))}};
}

struct TracedPicture {
  double copy = 0, converted = 0, encoded = 0;
};

std::vector<TracedPicture> ReadTrace(const std::string& path) {
  std::vector<TracedPicture> pictures;
  std::ifstream in(path);
  int output = 0, key = 0;
  std::size_t bytes = 0;
  TracedPicture picture;
  while (in >> output >> picture.copy >> picture.converted >> picture.encoded >> bytes >> key) {
    pictures.push_back(picture);
  }
  return pictures;
}

double Number(const Json& event, const char* key) {
  auto found = event.find(key);
  return found != event.end() && found->is_number() ? found->get<double>() : NAN;
}

// ---- the run ----

class Bench {
 public:
  explicit Bench(Options options) : options_(std::move(options)) {}

  int Run() {
    // The test viewer's script and page live in the source tree.
    setenv("WAYFERN_SOURCE_DIR", WAYFERN_SOURCE_ROOT, 0);
    setenv("WAYFERN_KEY_FILE", folder_.File("key/secrets.key").c_str(), 1);
    // A trace file named from outside is kept for a closer look.
    setenv("WAYFERN_VIDEO_TRACE", folder_.File("video-trace.txt").c_str(), 0);
    if (auto started = xvfb_.Start(); !started) return Fail(started.error().text);
    wayfern::platform::Init();
    if (!painter_.Open()) return Fail("could not open the X display");
    shownColour_ = kPaletteSize - 1;
    painter_.Fill(kPalette[shownColour_]);
    if (!StartHost() || !StartViewer()) return 1;

    Json result = {{"playoutDelay", options_.playoutDelay}};
    if (options_.only.empty() || options_.only == "latency") result["latency"] = MeasureLatency();
    if (options_.only.empty() || options_.only == "cpu") {
      result["changing"] = MeasureCpu(true);
      result["still"] = MeasureCpu(false);
    }
    if (options_.only == "rate") result["rate"] = MeasureRateAfterStill();
    std::printf("%s\n", result.dump(2).c_str());
    Stop();
    return 0;
  }

 private:
  int Fail(const std::string& why) {
    std::fprintf(stderr, "session_stream_bench: %s\n", why.c_str());
    if (!options_.verbose) {
      std::lock_guard lock(logMutex_);
      for (const auto& line : log_) std::fprintf(stderr, "  %s\n", line.c_str());
    }
    if (browser_) std::fprintf(stderr, "%s\n", browser_->Log().c_str());
    Stop();
    return 1;
  }

  bool StartHost() {
    const std::string data = folder_.File("data");
    std::filesystem::create_directories(data);
    std::ofstream(data + "/settings.json") << R"({"softwareVideo": true})";
    auto store = wayfern::store::Store::OpenDir(data);
    if (!store) return Fail(store.error().text), false;
    host::Options options;
    options.startSession = host::SessionStarter([this](host::PeerOptions peer) {
      rate_ = peer.rate;
      peer.dropEveryNth = options_.dropEveryNth;
      return host::NewPeer(std::move(peer));
    });
    options.computerName = [] { return std::string("bench-pc"); };
    options.makeSignal = [this](const wayfern::proto::Identity&, util::Logf) {
      auto signal = std::make_unique<RelaySignal>(toViewer_);
      signal_ = signal.get();
      return signal;
    };
    auto made = host::Host::New(*store, util::Logf([this](std::string_view line) {
      if (options_.verbose) {
        std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
      }
      std::lock_guard lock(logMutex_);
      log_.emplace_back(line);
    }),
                                std::move(options));
    if (!made) return Fail(made.error().text), false;
    host_ = std::move(*made);
    loop_ = std::thread([this] { host_->Run(); });
    host::PreparePeers();
    return true;
  }

  bool StartViewer() {
    browser_ = std::make_unique<testing::BrowserPeer>();
    browser_->OnEvent = [this](const Json& event) {
      if (util::JsonString(event, "ev") != "candidate") return;
      Json ice = event;
      ice.erase("ev");
      ice["t"] = "ice";
      ice["sid"] = kSid;
      signal_->Deliver(ice);
    };
    if (auto started = browser_->Start(); !started) return Fail(started.error().text), false;
    relay_ = std::thread([this] { RelayToViewer(); });
    host::Pending pending{kViewer, {}, "Bench", {}, host_->Clock().Now(), {}};
    host_->Call([&] { host_->accept(pending, kSid); });
    const auto limit = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < limit) {
      auto stats = browser_->Stats();
      if (stats && !(*stats)["videos"].empty() && (*stats)["videos"][0]["framesDecoded"] > 0) {
        return true;
      }
      std::this_thread::sleep_for(100ms);
    }
    return Fail("the page decoded no video within 30 seconds"), false;
  }

  // Offer and candidates to the page, its answer back to the host.
  void RelayToViewer() {
    while (auto message = toViewer_.Pop()) {
      const std::string type = util::JsonString(*message, "t");
      if (type == "offer") {
        std::string sdp = util::JsonString(*message, "sdp");
        if (!options_.playoutDelay) sdp = Without(sdp, "playout-delay");
        if (!options_.remb) sdp = Without(sdp, " goog-remb");
        if (!options_.nack) sdp = Without(sdp, " nack");
        auto answer = browser_->Answer(sdp);
        if (!answer) {
          std::fprintf(stderr, "session_stream_bench: no answer: %s\n",
                       answer.error().text.c_str());
          continue;
        }
        signal_->Deliver({{"t", "answer"}, {"sid", kSid}, {"sdp", *answer}});
      } else if (type == "ice") {
        Json candidate = *message;
        candidate.erase("t");
        candidate.erase("sid");
        if (auto added = browser_->AddCandidate(candidate); !added && options_.verbose) {
          std::fprintf(stderr, "session_stream_bench: candidate refused: %s\n",
                       added.error().text.c_str());
        }
      }
    }
  }

  // Page time minus this machine's wall time, from the quickest of a few round trips.
  double PageClockOffset() {
    double best = INFINITY, offset = 0;
    for (int i = 0; i < 9; ++i) {
      const double before = WallMs();
      auto page = browser_->Eval("performance.timeOrigin + performance.now()");
      const double after = WallMs();
      if (!page || !page->is_number()) continue;
      if (after - before < best) {
        best = after - before;
        offset = page->get<double>() - (before + after) / 2;
      }
    }
    return offset;
  }

  Json MeasureLatency() {
    const std::string probe =
        ReadFile(std::string(WAYFERN_SOURCE_ROOT) + "/bench/session_stream/frame_probe.js");
    Json palette = Json::array();
    for (const auto& rgb : kPalette) palette.push_back({rgb[0], rgb[1], rgb[2]});
    auto installed = browser_->Eval("(" + probe + ")(" + palette.dump() + ", " +
                                    std::to_string(kProbeX) + ", " + std::to_string(kProbeY) + ")");
    if (!installed) return {{"error", installed.error().text}};
    const double offset = PageClockOffset();

    std::mt19937 random(11);
    std::uniform_int_distribution<int> gap(kFlipGapMs.first, kFlipGapMs.second);
    std::uniform_int_distribution<int> other(1, kPaletteSize - 1);
    struct Flip {
      double at = 0;
      Json shown;
    };
    std::vector<Flip> flips;
    int missed = 0, wrong = 0;
    for (int i = 0; i < kWarmUpFlips + options_.flips; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(gap(random)));
      shownColour_ = (shownColour_ + other(random)) % kPaletteSize;
      browser_->TakeEvents("shown");
      const int colour = shownColour_;
      const double at = painter_.Fill(kPalette[colour]);
      // The page reports changes of colour only, so the first report after the fill is its
      // picture, in the right colour or not.
      auto shown = browser_->WaitEvent(
          "shown", [&](const Json& e) { return Number(e, "presented") - offset > at; }, 1s);
      if (options_.verbose) {
        std::fprintf(stderr, "flip %d at %.3f to colour %d: %s\n", i, at, colour,
                     shown ? shown->dump().c_str() : "not shown");
      }
      if (i < kWarmUpFlips) continue;
      if (!shown) {
        ++missed;
      } else if (util::JsonInt(*shown, "colour") != colour) {
        ++wrong;
      } else {
        flips.push_back({at, *shown});
      }
    }

    if (auto stats = browser_->Stats(); stats && options_.verbose) {
      std::fprintf(stderr, "page: %s\n", (*stats)["videos"].dump().c_str());
    }
    const std::vector<TracedPicture> trace = ReadTrace(std::getenv("WAYFERN_VIDEO_TRACE"));
    std::vector<double> total, capture, conversion, encode, send, browser, decode;
    int untraced = 0;
    for (const Flip& flip : flips) {
      const double presented = Number(flip.shown, "presented") - offset;
      const double received = Number(flip.shown, "received") - offset;
      total.push_back(presented - flip.at);
      decode.push_back(Number(flip.shown, "decodeMs"));
      // The first picture copied after the change shows it.
      auto picture = std::find_if(trace.begin(), trace.end(),
                                  [&](const TracedPicture& p) { return p.copy > flip.at; });
      if (picture == trace.end() || picture->encoded > presented) {
        ++untraced;
        capture.push_back(NAN);
        conversion.push_back(NAN);
        encode.push_back(NAN);
        send.push_back(NAN);
        browser.push_back(received > 0 ? presented - received : NAN);
        continue;
      }
      capture.push_back(picture->copy - flip.at);
      conversion.push_back(picture->converted - picture->copy);
      encode.push_back(picture->encoded - picture->converted);
      send.push_back(received - picture->encoded);
      browser.push_back(presented - received);
    }
    return {{"flips", flips.size()},
            {"missed", missed},
            {"wrong", wrong},
            {"untraced", untraced},
            {"pageClockOffsetMs", offset},
            {"total", Spread(total)},
            {"capture", Spread(capture)},
            {"conversion", Spread(conversion)},
            {"encode", Spread(encode)},
            {"send", Spread(send)},
            {"browser", Spread(browser)},
            {"decode", Spread(decode)}};
  }

  Json MeasureCpu(bool changing) {
    Animation animation;
    if (changing && !animation.Start()) return {{"error", "could not start the animation"}};
    // Let the rate control and the encoder settle on the new content.
    std::this_thread::sleep_for(3s);
    auto framesDecoded = [this] {
      auto stats = browser_->Stats();
      return stats ? util::JsonInt((*stats)["videos"][0], "framesDecoded") : 0;
    };
    const std::int64_t framesBefore = framesDecoded();
    const auto threadsBefore = ThreadTicks();
    const double cpuBefore = ProcessCpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(options_.seconds));
    const double cpu = ProcessCpuSeconds() - cpuBefore;
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const auto threadsAfter = ThreadTicks();
    const std::int64_t frames = framesDecoded() - framesBefore;
    return {{"cpuPercent", 100 * cpu / seconds},
            {"framesPerSecond", frames / seconds},
            {"threads", ThreadShares(threadsBefore, threadsAfter, seconds)}};
  }

  // The page's received bytes, the sum of its decoded pictures' quantisers and their count.
  Json PageVideo() {
    auto got = browser_->Eval(R"((async () => {
      const report = await viewer.pc.getStats();
      let video = {};
      report.forEach((e) => {
        if (e.type === 'inbound-rtp' && e.kind === 'video') {
          video = {bytes: e.bytesReceived || 0, qp: e.qpSum || 0, frames: e.framesDecoded || 0};
        }
      });
      return video;
    })())");
    return got ? *got : Json::object();
  }

  // The target, the viewer's estimate and the send rate twice a second through a changing
  // desktop, a still one where only a text caret blinks, and a changing one again, with what
  // the page received and the mean quantiser of the pictures it decoded in each half second
  // (lower is sharper). The caret's few bytes are what the viewer measures while it is still.
  Json MeasureRateAfterStill() {
    struct Phase {
      const char* name;
      int seconds;
    };
    const Phase phases[] = {{"changing", options_.beforeSeconds},
                            {"still", options_.stillSeconds},
                            {"changing again", options_.afterSeconds}};
    Json samples = Json::array();
    const auto start = std::chrono::steady_clock::now();
    Json before = PageVideo();
    for (const Phase& phase : phases) {
      std::unique_ptr<Animation> animation;
      if (std::string(phase.name) != "still") {
        animation = std::make_unique<Animation>();
        if (!animation->Start()) return {{"error", "could not start the animation"}};
      }
      for (int half = 0; half < phase.seconds * 2; ++half) {
        if (!animation && options_.caret)
          painter_.Rect(kPalette[half % 2 == 0 ? 7 : 6], 600, 400, 2, 18);
        std::this_thread::sleep_for(500ms);
        host::RateControl* rate = rate_.load();
        Json now = PageVideo();
        const double frames = util::JsonNumber(now, "frames") - util::JsonNumber(before, "frames");
        Json sample = {
            {"t", std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count()},
            {"phase", phase.name},
            {"targetKbps", rate ? rate->Target() / 1000 : 0},
            {"rembKbps", rate ? rate->REMB() / 1000 : 0},
            {"sendKbps", rate ? rate->SendRate() / 1000 : 0},
            {"receivedKbps",
             (util::JsonNumber(now, "bytes") - util::JsonNumber(before, "bytes")) * 8 / 500},
            {"meanQp",
             frames > 0
                 ? Json((util::JsonNumber(now, "qp") - util::JsonNumber(before, "qp")) / frames)
                 : Json(nullptr)}};
        if (options_.verbose) std::fprintf(stderr, "%s\n", sample.dump().c_str());
        samples.push_back(std::move(sample));
        before = std::move(now);
      }
    }
    return samples;
  }

  void Stop() {
    if (host_) {
      host_->Call([this] { host_->endSession("bench over"); });
      toViewer_.Close();
      if (relay_.joinable()) relay_.join();
      host_->StopLoop();
      loop_.join();
      host_.reset();
    }
    browser_.reset();
  }

  Options options_;
  testing::TempDir folder_;
  testing::Xvfb xvfb_{testing::XvfbOptions{
      .width = kWidth, .height = kHeight, .monitors = testing::XvfbMonitors::kOne}};
  Painter painter_;
  int shownColour_ = 0;
  util::BoundedQueue<Json> toViewer_{1024};
  RelaySignal* signal_ = nullptr;
  std::unique_ptr<host::Host> host_;
  std::atomic<host::RateControl*> rate_{nullptr};
  std::thread loop_;
  std::unique_ptr<testing::BrowserPeer> browser_;
  std::thread relay_;
  std::mutex logMutex_;
  std::vector<std::string> log_;
};

}  // namespace

int main(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&] { return i + 1 < argc ? std::string(argv[++i]) : std::string(); };
    if (arg == "--animate") wayfern::bench::ScrollPage(kWidth, kHeight);
    if (arg == "--flips") {
      options.flips = std::max(1, std::atoi(value().c_str()));
    } else if (arg == "--seconds") {
      options.seconds = std::max(1, std::atoi(value().c_str()));
    } else if (arg == "--before") {
      options.beforeSeconds = std::max(0, std::atoi(value().c_str()));
    } else if (arg == "--still") {
      options.stillSeconds = std::max(1, std::atoi(value().c_str()));
    } else if (arg == "--after") {
      options.afterSeconds = std::max(1, std::atoi(value().c_str()));
    } else if (arg == "--no-playout-delay") {
      options.playoutDelay = false;
    } else if (arg == "--no-caret") {
      options.caret = false;
    } else if (arg == "--no-nack") {
      options.nack = false;
    } else if (arg == "--drop") {
      options.dropEveryNth = std::max(0, std::atoi(value().c_str()));
    } else if (arg == "--no-remb") {
      options.remb = false;
    } else if (arg == "--only") {
      options.only = value();
    } else if (arg == "--verbose") {
      options.verbose = true;
    } else {
      std::fprintf(stderr,
                   "usage: %s [--flips N] [--seconds S] [--before S] [--still S] [--after S] "
                   "[--no-caret] [--drop N] [--no-nack] [--no-playout-delay] [--no-remb] [--only "
                   "latency|cpu|rate] [--verbose]\n",
                   argv[0]);
      return 2;
    }
  }
  return Bench(std::move(options)).Run();
}
