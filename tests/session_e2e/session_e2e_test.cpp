// The whole media session against headless Chromium: Xvfb with RandR monitors of different
// colours, a PulseAudio null sink, the real peer, and the host relaying offer, answer and
// candidates through its signalling double. Time runs on the fake clock, driven in real time,
// so that the 20-second drop timer can be jumped.
#include <malloc.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <thread>

#include "host/rate_control.h"
#include "session/link_watch.h"
#include "support/live_session.h"
#include "support/process.h"
#include "support/pulse.h"
#include "support/xvfb.h"
#include "tests/linux_desktop/x_test_client.h"
#include "tests/linux_media/desktop.h"
#include "tests/session_logic/long_texts.h"
#include "util/encoding.h"

namespace wayfern::host {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::WaitFor;

constexpr int kMonitorWidth = 640;
constexpr int kMonitorHeight = 360;
// Where a video's colour is read: away from the pointer, which starts in the screen's middle.
constexpr int kSampleX = kMonitorWidth / 4;
constexpr int kSampleY = kMonitorHeight / 4;
struct Colour {
  std::uint8_t r, g, b;
};
constexpr Colour kColours[] = {{220, 40, 40}, {40, 200, 60}, {40, 60, 220}};

double EpochMs() {
  return std::chrono::duration<double, std::milli>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::vector<float> Tone(double hertz, double seconds) {
  std::vector<float> samples(static_cast<std::size_t>(48000 * seconds) * 2);
  for (std::size_t i = 0; i < samples.size() / 2; ++i) {
    float value = static_cast<float>(0.5 * std::sin(2 * M_PI * hertz * i / 48000.0));
    samples[2 * i] = samples[2 * i + 1] = value;
  }
  return samples;
}

class SessionE2E : public testing::LiveSessionFixture {
 protected:
  // An X screen of three monitors' width with the sound server; SetMonitors divides it.
  void StartDesktop() {
    xvfb_ = std::make_unique<testing::Xvfb>(
        testing::XvfbOptions{.width = kMonitorWidth * 3,
                             .height = kMonitorHeight,
                             .monitors = testing::XvfbMonitors::kOne});
    ASSERT_TRUE(xvfb_->Start().ok());
    desktop_ = std::make_unique<testing::Desktop>();
    ASSERT_TRUE(desktop_->connected());
    ASSERT_TRUE(pulse_.Start().ok());
  }

  // `count` RandR monitors side by side, each filled with its colour.
  void SetMonitors(int count) {
    for (int i = 0; i < 3; ++i) {
      (void)testing::RunCommand({"xrandr", "--delmonitor", util::Format("VIRT-%d", i)});
    }
    for (int i = 0; i < count; ++i) {
      std::string geometry =
          util::Format("%d/169x%d/95+%d+0", kMonitorWidth, kMonitorHeight, i * kMonitorWidth);
      auto set = testing::RunChecked({"xrandr", "--setmonitor", util::Format("VIRT-%d", i),
                                      geometry, i == 0 ? "screen" : "none"});
      ASSERT_TRUE(set.ok()) << set.error().text;
      desktop_->Fill(i * kMonitorWidth, 0, kMonitorWidth, kMonitorHeight, kColours[i].r,
                     kColours[i].g, kColours[i].b);
    }
  }

  // The usual set-up: three monitors, the agent, a connected page.
  void StartAll(std::set<std::string> caps) {
    StartDesktop();
    SetMonitors(3);
    StartAgent();
    Connect(std::move(caps));
  }

  // Admits the page and installs the page-side checks.
  void Connect(std::set<std::string> caps, const std::string& sid = "s1") {
    LiveSessionFixture::Connect(std::move(caps), sid);
    if (HasFatalFailure()) return;
    std::string checks = testing::ReadWholeFile(std::string(WAYFERN_TEST_SOURCE_DIR) +
                                                "/tests/session_e2e/viewer_checks.js");
    auto installed = browser_->Eval(checks);
    ASSERT_TRUE(installed.ok()) << installed.error().text;
  }

  std::string PixelText(int index, int x, int y) {
    auto pixel = browser_->Pixel(index, x, y);
    if (!pixel.ok()) return pixel.error().text;
    return util::Format("%d,%d,%d", (*pixel)[0], (*pixel)[1], (*pixel)[2]);
  }

  // Whether video `index` shows (nearly) the colour at (x, y).
  bool Shows(int index, int x, int y, Colour colour) {
    auto pixel = browser_->Pixel(index, x, y);
    if (!pixel.ok()) return false;
    return std::abs((*pixel)[0] - colour.r) < 30 && std::abs((*pixel)[1] - colour.g) < 30 &&
           std::abs((*pixel)[2] - colour.b) < 30;
  }

  std::unique_ptr<testing::Xvfb> xvfb_;
  std::unique_ptr<testing::Desktop> desktop_;
  testing::PulseServer pulse_;
};

TEST_F(SessionE2E, EveryMonitorIsDecodedInItsColour) {
  StartDesktop();
  StartAgent();
  for (int monitors : {1, 2, 3}) {
    SCOPED_TRACE(monitors);
    SetMonitors(monitors);
    Connect({"displays"});
    ASSERT_TRUE(WaitFor(
        [&] {
          auto stats = browser_->Stats();
          if (!stats.ok() || (*stats)["videos"].size() != static_cast<std::size_t>(monitors)) {
            return false;
          }
          for (const auto& video : (*stats)["videos"]) {
            if (video["framesDecoded"].get<int>() < 2) return false;
          }
          return true;
        },
        seconds(15)))
        << browser_->Log();
    for (int i = 0; i < monitors; ++i) {
      EXPECT_TRUE(WaitFor([&] { return Shows(i, kSampleX, kSampleY, kColours[i]); }))
          << "video " << i << " shows " << PixelText(i, kSampleX, kSampleY) << "; "
          << browser_->Stats()->dump();
    }
    EXPECT_TRUE(Logged(util::Format("host: showing %d display(s)", monitors)));
    auto info = NextControl("info");
    ASSERT_TRUE(info);
    EXPECT_EQ((*info)["displays"], monitors);
    EXPECT_EQ((*info)["w"], kMonitorWidth);
    if (monitors == 3) {
      // A rectangle drawn on the second monitor appears in the second video only.
      desktop_->Fill(kMonitorWidth + 100, 100, 80, 60, 255, 255, 255);
      EXPECT_TRUE(WaitFor([&] { return Shows(1, 140, 130, {255, 255, 255}); }));
      EXPECT_TRUE(Shows(0, 140, 130, kColours[0]));
      EXPECT_TRUE(Shows(2, 140, 130, kColours[2]));
    }
    StopRelay();
    browser_.reset();
    host_->Call([&] { host_->endSession("next layout"); });
  }
}

TEST_F(SessionE2E, ATonePlayedAfterSilenceIsHeardPromptlyAndTheCounterHasNoGap) {
  StartAll({"audio"});
  double since = EpochMs();
  std::this_thread::sleep_for(seconds(1));
  double played = EpochMs();
  ASSERT_TRUE(pulse_.Play(Tone(1000, 1.0)).ok());
  std::this_thread::sleep_for(milliseconds(4500));
  auto sound = browser_->Eval(util::Format("checks.sound(%s)", std::to_string(since)));
  ASSERT_TRUE(sound.ok()) << sound.error().text;
  SCOPED_TRACE(sound->dump());
  EXPECT_EQ((*sound)["gaps"], 0);
  EXPECT_EQ((*sound)["decodeErrors"], 0);
  // 5.5 seconds of 20 ms packets.
  EXPECT_GE((*sound)["packets"].get<int>(), 260);
  ASSERT_FALSE((*sound)["firstLoud"].is_null()) << "the tone never arrived";
  double delay = (*sound)["firstLoud"].get<double>() - played;
  EXPECT_LT(delay, 300) << "the tone started " << delay << " ms after the playback";
  EXPECT_NEAR((*sound)["hertz"].get<double>(), 1000, 20);
  EXPECT_GE((*sound)["loudFrames"].get<int>(), 45);
  // Silence keeps the 20 ms cadence.
  EXPECT_NEAR((*sound)["quietMedianMs"].get<double>(), 20, 4);
  RecordProperty("tone_delay_ms", std::to_string(static_cast<int>(delay)));
}

TEST_F(SessionE2E, PingsPointerShapesAndKeysFromThePage) {
  StartDesktop();
  SetMonitors(1);
  StartAgent();
  testing::TestWindow window(100, 100, 300, 200, "typing target");
  ASSERT_TRUE(window.ok());
  window.Focus();
  Connect({});
  ASSERT_TRUE(NextControl("info"));

  ASSERT_TRUE(browser_->Send("control", R"({"t":"ping","ts":42.5})").ok());
  auto pong = NextControl("pong");
  ASSERT_TRUE(pong);
  EXPECT_EQ((*pong)["ts"], 42.5);
  EXPECT_EQ((*pong)["n"], 0);

  // "cur" after "caps" and the first "mm".
  ASSERT_TRUE(browser_->Send("control", R"({"t":"caps","localCursor":true})").ok());
  ASSERT_TRUE(browser_->Send("control", R"({"t":"mm","x":0.4,"y":0.5})").ok());
  auto cursor = NextControl("cur");
  ASSERT_TRUE(cursor) << "no pointer shape came";
  EXPECT_EQ((*cursor)["v"], 2);
  auto png = util::Base64Decode((*cursor)["png"].get<std::string>());
  ASSERT_TRUE(png);
  EXPECT_EQ(util::Bytes(png->begin(), png->begin() + 4), (util::Bytes{0x89, 'P', 'N', 'G'}));

  // A key typed on the page reaches the X window.
  window.Focus();
  ASSERT_TRUE(browser_->Send("control", R"({"t":"k","d":true,"c":0,"f":0,"s":"a"})").ok());
  ASSERT_TRUE(browser_->Send("control", R"({"t":"k","d":false,"c":0,"f":0,"s":"a"})").ok());
  EXPECT_TRUE(window.PumpUntil([&] { return window.TypedText() == U"a"; }));
  // Hostile input on both paths changes nothing.
  for (const util::Json& bad : std::vector<util::Json>{
           {{"t", "answer"}, {"sid", "s1"}, {"sdp", "this is not SDP"}},
           {{"t", "ice"}, {"sid", "s1"}, {"candidate", 5}},
           {{"t", "ice"}, {"sid", "s1"}, {"candidate", "candidate:garbage"}, {"line", "x"}},
           {{"t", "ice"}, {"sid", "s1"}, {"candidate", {{"a", 1}}}, {"mid", 7}},
           {{"t", "ice"}, {"sid", "s1"}, {"candidate", "candidate:1 1 udp 1 x.local 9 typ host"}},
       }) {
    signal_->Deliver(kViewer, {}, bad);
  }
  for (const std::string& junk :
       {std::string("not json"), std::string("[1,2]"), std::string("null"),
        std::string("{\"t\":") + std::string(200000, '['), std::string(250000, 'x'),
        util::DumpJson({{"t", "clip"}, {"s", std::string(250000, 'q')}, {"extra", true}}),
        util::DumpJson({{"t", "mm"}, {"x", 1e308}, {"y", -1e308}, {"disp", 99}})}) {
    ASSERT_TRUE(browser_->Send("control", junk).ok());
  }
  ASSERT_TRUE(browser_->SendBinary("control", util::Bytes{0xff, 0xfe, 0, 1}).ok());
  ASSERT_TRUE(browser_->Send("control", R"({"t":"ping","ts":"again"})").ok());
  pong = NextControl("pong");
  ASSERT_TRUE(pong);
  EXPECT_GE((*pong)["n"].get<int>(), 3);  // the moves and the key's press and release
  EXPECT_TRUE(SessionRunning());
}

// Repaints a monitor with small squares of random colours 30 times a second until destroyed:
// pictures that take megabits to encode.
class Noise {
 public:
  Noise()
      : thread_([this] {
          testing::Desktop desktop;
          std::mt19937 random(5);
          std::uniform_int_distribution<int> x(0, kMonitorWidth - 16), y(0, kMonitorHeight - 16);
          std::uniform_int_distribution<int> level(0, 255);
          while (!stop_) {
            for (int i = 0; i < 200; ++i) {
              desktop.Fill(x(random), y(random), 16, 16, level(random), level(random),
                           level(random));
            }
            std::this_thread::sleep_for(milliseconds(33));
          }
        }) {}
  ~Noise() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Chromium forms its first estimate from what it received in the stream's first seconds, a
// few kbit/s of a still desktop, and raises it by 8 % a second once pictures come. That
// estimate must not throttle the pictures when the desktop starts to move.
TEST_F(SessionE2E, PicturesAfterAStillStartKeepTheirBitrate) {
  StartDesktop();
  SetMonitors(1);
  StartAgent();
  Connect({});
  ASSERT_TRUE(
      WaitFor([&] { return rate_.load() != nullptr && rate_.load()->REMB() > 0; }, seconds(20)))
      << "no estimate came";
  RateControl& rate = *rate_.load();
  const std::int64_t still = rate.REMB();
  ASSERT_LT(still, 200000) << "the estimate did not measure a still desktop";

  std::int64_t lowest = rate.Target();
  std::int64_t sent = 0;
  {
    Noise noise;
    const auto end = std::chrono::steady_clock::now() + seconds(5);
    while (std::chrono::steady_clock::now() < end) {
      lowest = std::min(lowest, rate.Target());
      sent = std::max(sent, rate.SendRate());
      std::this_thread::sleep_for(milliseconds(20));
    }
  }
  SCOPED_TRACE(util::Format("estimate when still %d, at the end %d; highest send rate %d", still,
                            rate.REMB(), sent));
  EXPECT_GT(sent, 10 * rate.REMB()) << "the estimate caught up: nothing was tested";
  EXPECT_GE(lowest, 3000000);
  RecordProperty("lowest_target", std::to_string(lowest));
  RecordProperty("highest_send_rate", std::to_string(sent));
}

std::string XClipboard() {
  auto out = testing::RunChecked({"xclip", "-o", "-selection", "clipboard"});
  return out.ok() ? *out : std::string("<no clipboard: ") + out.error().text + ">";
}

TEST_F(SessionE2E, AMillionBytesOfClipboardCrossBothWays) {
  StartAll({});
  const std::string text = testing::MixedText(1000000).first;
  ASSERT_TRUE(browser_->Send("control", R"({"t":"caps","clipParts":true})").ok());

  // From the page, in parts: X has the text with LF line ends (the Linux backend turns the
  // native interface's CR LF into LF at the X boundary), and it is not sent back.
  auto sent = browser_->Eval("checks.sendClipParts(" + util::DumpJson(text) + ")");
  ASSERT_TRUE(sent.ok()) << sent.error().text;
  EXPECT_GT(sent->get<int>(), 10);
  ASSERT_TRUE(WaitFor([&] { return XClipboard().size() == text.size(); }, seconds(10)))
      << XClipboard().size();
  EXPECT_TRUE(testing::SameText(XClipboard(), text));
  std::this_thread::sleep_for(milliseconds(1200));
  EXPECT_EQ(browser_->Eval("checks.clipCount")->get<int>(), 0);

  // A plain "clip" of 200000 bytes in one message (the peer joins the pieces it arrives in).
  std::string single = text.substr(0, 199996) + "done";
  ASSERT_TRUE(browser_->Send("control", util::DumpJson({{"t", "clip"}, {"s", single}})).ok());
  EXPECT_TRUE(WaitFor([&] { return XClipboard() == single; }, seconds(10)));

  // From X: copied there with LF, it reaches the page whole, in parts.
  std::string local = "local " + text.substr(6);
  ASSERT_TRUE(
      testing::RunCommand({"xclip", "-i", "-selection", "clipboard"}, {.input = local}).ok());
  ASSERT_TRUE(
      WaitFor([&] { return browser_->Eval("checks.clipCount")->get<int>() == 1; }, seconds(10)));
  auto got = browser_->Eval("checks.clip", seconds(20));
  ASSERT_TRUE(got.ok());
  EXPECT_TRUE(testing::SameText(got->get<std::string>(), local));
}

TEST_F(SessionE2E, AViewerThatVanishesIsDroppedAndTheNextOneAdmitted) {
  StartAll({"audio"});
  ASSERT_TRUE(WaitFor([&] { return Logged("host: link connected"); }));
  browser_->KillBrowser();
  auto killed = std::chrono::steady_clock::now();
  ASSERT_TRUE(WaitFor([&] { return Logged("host: link disconnected"); }, seconds(8)));
  double detect = std::chrono::duration<double>(std::chrono::steady_clock::now() - killed).count();
  EXPECT_LT(detect, 5.0);
  EXPECT_FALSE(Logged("host: session ended (connection lost)"));
  // The drop timer on the session's clock.
  clock_.Advance(seconds(20));
  ASSERT_TRUE(WaitFor([&] { return Logged("host: session ended (connection lost)"); }));
  EXPECT_FALSE(Logged("host: session threads still running after 3 seconds"));
  EXPECT_FALSE(SessionRunning());

  StopRelay();
  browser_.reset();
  Connect({"audio"}, "s2");
  EXPECT_TRUE(WaitFor([&] { return Shows(0, kSampleX, kSampleY, kColours[0]); }, seconds(10)));
  RecordProperty("disconnect_detect_s", std::to_string(detect));
}

// What the process holds: resident memory, threads and open descriptors.
struct Holdings {
  long rssKB = 0;
  long threads = 0;
  long descriptors = 0;
  long untrimmedRssKB = 0;  // before the allocator gave back what it keeps

  util::Json ToJson() const {
    return {{"rssKB", rssKB},
            {"threads", threads},
            {"descriptors", descriptors},
            {"untrimmedRssKB", untrimmedRssKB}};
  }
};

long Entries(const char* folder) {
  long count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder)) ++count;
  return count;
}

long ResidentKB() {
  std::istringstream status(testing::ReadWholeFile("/proc/self/status"));
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::atol(line.c_str() + 6);
  }
  return 0;
}

Holdings Held() {
  Holdings held;
  held.untrimmedRssKB = ResidentKB();
  // Memory freed but still kept in the allocator's per-thread arenas goes back first, so that
  // the reading counts what is in use: every session's threads are new ones, and the arenas
  // they used keep their high-water mark.
  malloc_trim(0);
  held.rssKB = ResidentKB();
  held.threads = Entries("/proc/self/task");
  // The iterator's own descriptor is counted too, the same each time.
  held.descriptors = Entries("/proc/self/fd");
  return held;
}

// What a session left behind takes a moment to go: the peer closes beside the event loop, the
// last thread out frees the session's state, and GStreamer's pooled threads end about half a
// second after their task. A reading counts once it held for a second (at most ten seconds).
Holdings Settled() {
  long untrimmed = ResidentKB();
  Holdings last = Held();
  int same = 0;
  for (int i = 0; i < 50 && same < 5; ++i) {
    std::this_thread::sleep_for(milliseconds(200));
    Holdings now = Held();
    same = now.threads == last.threads && now.descriptors == last.descriptors ? same + 1 : 0;
    last = now;
  }
  last.untrimmedRssKB = untrimmed;
  return last;
}

enum class Ending { kAtThisComputer, kViewerLeaves, kViewerKilled };

// Sessions one after another, ended by the host, by a viewer that says goodbye and by one whose
// browser is killed. What one session holds (its pipeline with webrtcbin's threads and
// sockets, the encoders, the sound connection) must be gone once it ends: after them all the
// process holds what it held after the first two, when GStreamer's one-time state exists. A
// leak of a thread or a descriptor per session, or of a megabyte, fails.
// WAYFERN_CHURN_SESSIONS sets the count; with WAYFERN_CHURN_REPORT each settled reading is
// appended there as a JSON line (scripts/bench-churn.sh).
TEST_F(SessionE2E, EndedSessionsLeaveNothingBehind) {
  constexpr std::pair<Ending, const char*> kEndings[] = {
      {Ending::kAtThisComputer, "ended at this computer"},
      {Ending::kViewerLeaves, "the viewer left"},
      {Ending::kAtThisComputer, "ended at this computer"},
      {Ending::kViewerLeaves, "the viewer left"},
      {Ending::kViewerKilled, "the viewer's browser was killed"}};
  constexpr int kBaselineAfter = 2;
  constexpr long kThreadSlack = 3;
  constexpr long kDescriptorSlack = 12;
  constexpr long kRssSlackKB = 32 * 1024;
  const char* count = std::getenv("WAYFERN_CHURN_SESSIONS");
  const int sessions = count ? std::max(std::atoi(count), kBaselineAfter + 1) : 50;
  const char* reportPath = std::getenv("WAYFERN_CHURN_REPORT");
  auto report = [&](int ended, const Holdings& held) {
    if (!reportPath) return;
    util::Json line = held.ToJson();
    line["sessions"] = ended;
    std::ofstream(reportPath, std::ios::app) << util::DumpJson(line) << "\n";
  };

  StartDesktop();
  SetMonitors(2);
  StartAgent();
  ASSERT_NO_FATAL_FAILURE(StartBrowser());
  if (reportPath) report(0, Settled());
  auto lines = [&](const std::string& line) {
    auto log = Log();
    return std::count(log.begin(), log.end(), line);
  };
  Holdings baseline, after;
  for (int i = 0; i < sessions; ++i) {
    const auto [ending, how] = kEndings[i % std::size(kEndings)];
    SCOPED_TRACE(util::Format("session %d, %s", i + 1, how));
    const std::string sid = util::Format("c%d", i + 1);
    auto connected = lines("host: link connected");
    ASSERT_NO_FATAL_FAILURE(Connect({"audio", "displays"}, sid));
    ASSERT_TRUE(WaitFor([&] { return lines("host: link connected") > connected; }))
        << browser_->Log();
    switch (ending) {
      case Ending::kAtThisComputer:
        host_->Call([&] { host_->Disconnect(); });
        break;
      case Ending::kViewerLeaves:
        ASSERT_TRUE(browser_->Request({{"op", "close"}}).ok());
        signal_->Deliver(kViewer, {}, {{"t", "bye"}, {"sid", sid}});
        break;
      case Ending::kViewerKilled: {
        auto disconnected = lines("host: link disconnected");
        browser_->KillBrowser();
        // The viewer's silence, then the drop timer, on the session's clock.
        clock_.Advance(LinkWatch::kSilence + milliseconds(500));
        ASSERT_TRUE(WaitFor([&] { return lines("host: link disconnected") > disconnected; }));
        clock_.Advance(seconds(20));
        break;
      }
    }
    ASSERT_TRUE(WaitFor([&] {
      bool gone = false;
      host_->Call([&] { gone = host_->CurrentSession() == nullptr; });
      return gone;
    }));
    StopRelay();
    if (ending == Ending::kViewerKilled) {
      browser_.reset();
      ASSERT_NO_FATAL_FAILURE(StartBrowser());
    }
    // Left over by the page between sessions: its messages, channel and state events.
    for (const char* ev : {"message", "channel", "state", "track", "candidate"}) {
      browser_->TakeEvents(ev);
    }
    const int ended = i + 1;
    if (ended == kBaselineAfter || ended % 50 == 0 || ended == sessions) {
      after = Settled();
      report(ended, after);
      if (ended == kBaselineAfter) baseline = after;
    }
  }
  EXPECT_EQ(lines("host: session threads still running after 3 seconds"), 0);
  SCOPED_TRACE(util::Format("after %d sessions: %s; after %d: %s", kBaselineAfter,
                            util::DumpJson(baseline.ToJson()), sessions,
                            util::DumpJson(after.ToJson())));
  EXPECT_LE(after.threads, baseline.threads + kThreadSlack);
  EXPECT_LE(after.descriptors, baseline.descriptors + kDescriptorSlack);
  EXPECT_LE(after.rssKB, baseline.rssKB + kRssSlackKB);
  RecordProperty("rss_growth_kb", std::to_string(after.rssKB - baseline.rssKB));
}

}  // namespace
}  // namespace wayfern::host
