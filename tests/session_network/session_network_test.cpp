// The whole media session over a bad network: the agent (this process: Host, real session,
// webrtcbin) lives in network namespace a, headless Chromium in namespace b, and every packet
// between them crosses the user-space bridge, which loses, delays, limits or cuts them. The
// desktop keeps moving (a frame counter and fresh noise, 30 times a second), and the page
// records each presented frame's counter and its inbound-rtp figures every 200 ms.
//
// One case per link condition. In every one the picture keeps moving: after the first key frame
// framesDecoded rises in every 2-second window (except while the link is cut), frozen time stays
// small, lost packets are NACKed and come back, a link that returns after a cut shows live
// pictures within a second, and a cut that outlasts the 20-second drop timer ends the session.
//
// With WAYFERN_NETWORK_REPORT=<file> each case appends its measures to the file as one JSON
// line, and WAYFERN_NETWORK_SECONDS sets how long a condition is watched
// (scripts/bench-network.sh).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "moving_desktop.h"
#include "support/live_session.h"
#include "support/net_lab.h"
#include "support/process.h"
#include "support/xvfb.h"

namespace wayfern::host {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::NetLab;
using testing::WaitFor;

constexpr int kWidth = 640;
constexpr int kHeight = 360;
constexpr double kWindowMs = 2000;
// The aim is a live picture within a second of the link's return. The agent probes the quiet
// link every 200 ms, but Chromium answers only once its own ICE checks have made the pair
// writable again, 0.2 to 1.3 s after the return here; the bound leaves room for that, and the
// benchmark prints the time itself.
constexpr double kBackWithinMs = 2000;
constexpr auto kFirstFrameLimit = seconds(20);
constexpr auto kBeforeCut = seconds(2);
constexpr const char* kBusErrorPrefix = "host: WebRTC stack:";

struct Condition {
  const char* name;
  std::vector<std::string> link;  // bridge commands in force from the start
  seconds cut{0};                 // a cut of this length after kBeforeCut of pictures
  bool outlastsDropTimer = false;
  bool lossy = false;  // random loss: NACKs must be answered
  // Frozen time allowed, as a share of the time watched; a cut may add its own length and the
  // second the picture may take to come back.
  double frozenShare = 0;
  // Watched from this long after the first picture: a link slower than the session's first
  // target (6 Mbit/s) loses much of what is sent until the rate control has come down to it,
  // which took up to 6 s on a loaded two-core machine; from then on the picture must keep moving.
  seconds settle{0};
};

void PrintTo(const Condition& condition, std::ostream* out) { *out << condition.name; }

const Condition kConditions[] = {
    {"Clean", {}, seconds(0), false, false, 0.05},
    {"Loss2Percent", {"loss 2"}, seconds(0), false, true, 0.12},
    {"Loss5Percent", {"loss 5"}, seconds(0), false, true, 0.2},
    {"RoundTrip80msLoss2Percent", {"delay 40", "loss 2"}, seconds(0), false, true, 0.25},
    {"Rate2Mbit", {"rate 2000"}, seconds(0), false, false, 0.2, seconds(8)},
    {"Cut5s", {}, seconds(5), false, false, 0.05},
    {"Cut15s", {}, seconds(15), false, false, 0.05},
    {"Cut30sEndsTheSession", {}, seconds(30), true, false, 0},
};

double WallMs() {
  return std::chrono::duration<double, std::milli>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::chrono::seconds WatchTime() {
  const char* set = std::getenv("WAYFERN_NETWORK_SECONDS");
  int value = set ? std::atoi(set) : 0;
  return seconds(value > 0 ? value : 8);
}

double Percentile(std::vector<double> values, double p) {
  if (values.empty()) return std::nan("");
  std::sort(values.begin(), values.end());
  auto index = static_cast<std::size_t>(std::ceil(p / 100 * static_cast<double>(values.size())));
  return values[std::min(values.size() - 1, index == 0 ? 0 : index - 1)];
}

// The one lab of this process: made and entered before the first case starts any thread, kept
// until the process ends (later cases in the same process reuse it).
NetLab* Lab(std::string& failure) {
  static std::unique_ptr<NetLab> lab;
  static std::string error;
  static bool tried = false;
  if (!tried) {
    tried = true;
    auto made = NetLab::Create();
    if (!made) {
      error = made.error().text;
    } else if (auto entered = (*made)->EnterA(); !entered) {
      error = entered.error().text;
    } else {
      lab = std::move(*made);
    }
  }
  failure = error;
  return lab.get();
}

// What the page recorded, in wall-clock milliseconds.
struct PageRecord {
  std::vector<std::pair<double, std::int64_t>> frames;  // presented, counter (-1: unread)
  std::vector<util::Json> samples;                      // inbound-rtp every 200 ms
};

// The figures of one watched stretch (see scripts/bench-network.sh for their use).
struct Measures {
  double seconds = 0;
  double longestStallMs = 0;  // framesDecoded not rising, outside a cut
  double framesPerSecond = 0;
  std::int64_t freezes = 0;
  double frozenSeconds = 0;
  std::int64_t nacks = 0, plis = 0;
  std::int64_t packetsLost = 0;        // over the stretch, after what resends recovered
  double firstFrameMs = std::nan("");  // answer to the first decoded picture
  double linkBackMs = std::nan("");    // link back to the agent's "link connected"
  double ageP50 = std::nan(""), ageP99 = std::nan("");  // presented minus drawn, ms
  std::int64_t agedFrames = 0;
  double backAfterMs = std::nan("");  // link back to the first live picture shown
  // From the bridge, agent to viewer.
  double sendKbps = 0;       // what the agent sent
  double deliveredKbps = 0;  // what crossed
  std::int64_t rtpDropped = 0, rtpResent = 0, overflow = 0;
  double linkKbps = 0;

  util::Json ToJson() const {
    auto number = [](double value) { return std::isnan(value) ? util::Json() : util::Json(value); };
    return {{"seconds", seconds},
            {"longestStallMs", longestStallMs},
            {"framesPerSecond", framesPerSecond},
            {"freezes", freezes},
            {"frozenSeconds", frozenSeconds},
            {"nacks", nacks},
            {"plis", plis},
            {"packetsLost", packetsLost},
            {"ageP50", number(ageP50)},
            {"ageP99", number(ageP99)},
            {"agedFrames", agedFrames},
            {"backAfterMs", number(backAfterMs)},
            {"firstFrameMs", number(firstFrameMs)},
            {"linkBackMs", number(linkBackMs)},
            {"sendKbps", sendKbps},
            {"deliveredKbps", deliveredKbps},
            {"rtpDropped", rtpDropped},
            {"rtpResent", rtpResent},
            {"overflow", overflow},
            {"linkKbps", linkKbps}};
  }
};

std::int64_t Field(const util::Json& sample, const char* name) {
  return util::JsonInt(sample, name);
}

class SessionNetwork : public testing::LiveSessionFixture,
                       public ::testing::WithParamInterface<Condition> {
 protected:
  void SetUp() override {
    if (auto why = NetLab::Unavailable()) GTEST_SKIP() << *why;
    std::string failure;
    lab_ = Lab(failure);
    ASSERT_TRUE(lab_) << failure;
    ASSERT_TRUE(lab_->Clear().ok());
    xvfb_ = std::make_unique<testing::Xvfb>(testing::XvfbOptions{
        .width = kWidth, .height = kHeight, .monitors = testing::XvfbMonitors::kOne});
    ASSERT_TRUE(xvfb_->Start().ok());
    desktop_ = std::make_unique<testing::MovingDesktop>(kWidth, kHeight);
    ASSERT_TRUE(desktop_->Start().ok());
    StartAgent();
    browserLauncher_ = lab_->InB({});
  }

  void TearDown() override {
    LiveSessionFixture::TearDown();
    if (desktop_) desktop_->Stop();
  }

  // Moves what the page recorded since the last call into record_.
  void Collect() {
    auto taken = browser_->Eval("net.take()");
    if (!taken.ok()) return;
    for (const auto& frame : util::JsonArray(*taken, "frames")) {
      record_.frames.emplace_back(frame[0].get<double>(), frame[1].get<std::int64_t>());
    }
    for (const auto& sample : util::JsonArray(*taken, "samples")) record_.samples.push_back(sample);
  }

  // Collects for the duration (in real time).
  void Watch(std::chrono::milliseconds duration) {
    auto end = std::chrono::steady_clock::now() + duration;
    while (std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(
          milliseconds(500), end - std::chrono::steady_clock::now()));
      Collect();
    }
  }

  std::optional<double> FirstDecodedAt() const {
    for (const auto& sample : record_.samples) {
      if (Field(sample, "framesDecoded") > 0) return util::JsonNumber(sample, "at");
    }
    return std::nullopt;
  }

  // The figures between two wall-clock times; a cut from cutAt to backAt is left out of the
  // stall measure.
  Measures Measure(double from, double until, const util::Json& bridgeBefore,
                   const util::Json& bridgeAfter, double cutAt, double backAt) const {
    Measures m;
    m.seconds = (until - from) / 1000;
    std::vector<const util::Json*> in;
    for (const auto& sample : record_.samples) {
      double at = util::JsonNumber(sample, "at");
      if (at >= from && at <= until) in.push_back(&sample);
    }
    if (in.size() >= 2) {
      const util::Json& first = *in.front();
      const util::Json& last = *in.back();
      double lastRise = util::JsonNumber(first, "at");
      std::int64_t decoded = Field(first, "framesDecoded");
      for (const util::Json* sample : in) {
        double at = util::JsonNumber(*sample, "at");
        bool rose = Field(*sample, "framesDecoded") > decoded;
        bool overCut = cutAt <= at && lastRise <= backAt;
        if (!overCut) m.longestStallMs = std::max(m.longestStallMs, at - lastRise);
        if (rose || overCut) {
          decoded = Field(*sample, "framesDecoded");
          lastRise = at;
        }
      }
      // A picture that stopped for good reads as a stall until the end.
      if (!(cutAt <= until && lastRise <= backAt)) {
        m.longestStallMs = std::max(m.longestStallMs, until - lastRise);
      }
      double span = (util::JsonNumber(last, "at") - util::JsonNumber(first, "at")) / 1000;
      m.framesPerSecond =
          span > 0
              ? static_cast<double>(Field(last, "framesDecoded") - Field(first, "framesDecoded")) /
                    span
              : 0;
      m.freezes = Field(last, "freezeCount") - Field(first, "freezeCount");
      m.frozenSeconds = util::JsonNumber(last, "totalFreezesDuration") -
                        util::JsonNumber(first, "totalFreezesDuration");
      m.nacks = Field(last, "nackCount") - Field(first, "nackCount");
      m.plis = Field(last, "pliCount") - Field(first, "pliCount");
      m.packetsLost = Field(last, "packetsLost") - Field(first, "packetsLost");
    } else {
      m.longestStallMs = until - from;
    }
    std::vector<double> ages;
    for (const auto& [presented, counter] : record_.frames) {
      if (presented < from || presented > until || counter < 0) continue;
      auto drawn = desktop_->DrawnAt(counter);
      if (!drawn || presented < *drawn || presented - *drawn > 60000) continue;
      ages.push_back(presented - *drawn);
      if (!std::isnan(backAt) && std::isnan(m.backAfterMs) && *drawn >= backAt) {
        m.backAfterMs = presented - backAt;
      }
    }
    m.agedFrames = static_cast<std::int64_t>(ages.size());
    m.ageP50 = Percentile(ages, 50);
    m.ageP99 = Percentile(ages, 99);

    const util::Json& before = bridgeBefore["a>b"];
    const util::Json& after = bridgeAfter["a>b"];
    auto delta = [&](const char* name) {
      return util::JsonInt(after, name) - util::JsonInt(before, name);
    };
    auto rtp = [&](const char* name) {
      return util::JsonInt(after["kinds"]["rtp"], name) -
             util::JsonInt(before["kinds"]["rtp"], name);
    };
    m.sendKbps = static_cast<double>(delta("bytes")) * 8 / 1000 / m.seconds;
    m.deliveredKbps = static_cast<double>(delta("sentBytes")) * 8 / 1000 / m.seconds;
    m.rtpDropped = rtp("lost") + rtp("overflow") + rtp("cut");
    m.rtpResent = delta("rtpResent");
    m.overflow = delta("overflow");
    return m;
  }

  std::string BridgeText() {
    auto stats = lab_->Stats();
    return stats.ok() ? stats->dump() : stats.error().text;
  }

  // The page's ICE and connection states in the order they came.
  std::string PageStates() {
    std::string states = "page:";
    for (const auto& event : browser_->TakeEvents("state")) {
      states += " " + util::JsonString(event, "ice") + "/" + util::JsonString(event, "connection");
    }
    return states;
  }

  std::string BusErrors() {
    std::string errors;
    for (const auto& line : Log()) {
      if (line.rfind(kBusErrorPrefix, 0) == 0) errors += line + "\n";
    }
    return errors;
  }

  // The agent's log lines about the link and the video, for failure messages.
  std::string SessionLog() {
    std::string lines;
    for (const auto& line : Log()) {
      if (line.rfind("host: link", 0) == 0 || line.rfind("host: video", 0) == 0 ||
          line.rfind(kBusErrorPrefix, 0) == 0 || line.rfind("host: session", 0) == 0) {
        lines += line + "\n";
      }
    }
    return lines;
  }

  void Report(const Condition& condition, const Measures& m) {
    util::Json line = m.ToJson();
    for (const auto& [key, value] : line.items()) {
      if (value.is_number()) RecordProperty(key, util::DumpJson(value));
    }
    const char* path = std::getenv("WAYFERN_NETWORK_REPORT");
    if (!path) return;
    line["condition"] = condition.name;
    line["passed"] = !HasFailure();
    std::ofstream(path, std::ios::app) << util::DumpJson(line) << "\n";
  }

  NetLab* lab_ = nullptr;
  std::unique_ptr<testing::Xvfb> xvfb_;
  std::unique_ptr<testing::MovingDesktop> desktop_;
  PageRecord record_;
};

TEST_P(SessionNetwork, ThePictureKeepsMoving) {
  const Condition& condition = GetParam();
  double linkKbps = 0;
  for (const auto& command : condition.link) {
    ASSERT_TRUE(lab_->Set(command).ok());
    if (command.rfind("rate ", 0) == 0) linkKbps = std::stod(command.substr(5));
  }
  double answered = WallMs();
  Connect({}, "s1", seconds(30));
  if (HasFatalFailure()) return;
  std::string checks = testing::ReadWholeFile(std::string(WAYFERN_TEST_SOURCE_DIR) +
                                              "/tests/session_network/network_checks.js");
  auto installed = browser_->Eval("(" + checks + ")(" + util::DumpJson(desktop_->Code()) + ")");
  ASSERT_TRUE(installed.ok()) << installed.error().text;

  auto giveUp = std::chrono::steady_clock::now() + kFirstFrameLimit;
  while (!FirstDecodedAt() && std::chrono::steady_clock::now() < giveUp) Watch(milliseconds(200));
  ASSERT_TRUE(FirstDecodedAt()) << "no picture was decoded\n" << SessionLog() << BridgeText();
  if (condition.settle.count() > 0) Watch(condition.settle);
  double from = condition.settle.count() > 0 ? WallMs() : *FirstDecodedAt();
  auto bridgeBefore = lab_->Stats();
  ASSERT_TRUE(bridgeBefore.ok());

  double cutAt = std::nan(""), backAt = std::nan(""), linkBack = std::nan("");
  if (condition.cut.count() == 0) {
    Watch(WatchTime());
  } else {
    Watch(kBeforeCut);
    ASSERT_TRUE(lab_->Set("cut on").ok());
    cutAt = WallMs();
    if (condition.outlastsDropTimer) {
      // The agent notices the silence, then its drop timer runs on the session's clock: jumped
      // here, as the rest of a 30-second cut would run it.
      ASSERT_TRUE(WaitFor([&] { return Logged("host: link disconnected"); }, seconds(10)))
          << SessionLog();
      clock_.Advance(seconds(15));
      std::this_thread::sleep_for(milliseconds(500));
      EXPECT_TRUE(SessionRunning()) << "the session ended before its 20-second drop timer";
      clock_.Advance(seconds(5));
      EXPECT_TRUE(
          WaitFor([&] { return Logged("host: session ended (connection lost)"); }, seconds(5)))
          << SessionLog();
      EXPECT_FALSE(SessionRunning());
      return;
    }
    Watch(condition.cut);
    auto connects = [&] {
      auto log = Log();
      return std::count(log.begin(), log.end(), std::string("host: link connected"));
    };
    auto before = connects();
    ASSERT_TRUE(lab_->Set("cut off").ok());
    backAt = WallMs();
    if (WaitFor([&] { return connects() > before; }, seconds(4))) linkBack = WallMs() - backAt;
    Watch(std::max<std::chrono::milliseconds>(WatchTime() / 2, seconds(4)) -
          milliseconds(static_cast<std::int64_t>(WallMs() - backAt)));
  }
  double until = WallMs();
  Collect();
  auto bridgeAfter = lab_->Stats();
  ASSERT_TRUE(bridgeAfter.ok());
  Measures m = Measure(from, until, *bridgeBefore, *bridgeAfter, cutAt, backAt);
  m.linkKbps = linkKbps;
  m.firstFrameMs = from - answered;
  m.linkBackMs = linkBack;
  std::string context =
      util::DumpJson(m.ToJson()) + "\n" + SessionLog() + BridgeText() + "\n" + PageStates();

  EXPECT_EQ(BusErrors(), "") << "the WebRTC stack failed";
  EXPECT_LT(m.longestStallMs, kWindowMs) << "framesDecoded stood still\n" << context;
  double frozenAllowed = condition.frozenShare * m.seconds;
  if (condition.cut.count() > 0) {
    frozenAllowed += static_cast<double>(condition.cut.count()) + kBackWithinMs / 1000;
  }
  EXPECT_LE(m.frozenSeconds, frozenAllowed) << "the picture froze too long\n" << context;
  if (condition.lossy) {
    EXPECT_GT(m.nacks, 0) << "the viewer never asked for a lost packet\n" << context;
    EXPECT_GT(m.rtpResent, 0) << "the agent resent nothing\n" << context;
    // What the bridge dropped is asked for again and mostly comes back.
    EXPECT_LE(m.packetsLost, m.rtpDropped / 5 + 10) << "lost packets were not recovered\n"
                                                    << context;
  }
  if (condition.cut.count() > 0) {
    EXPECT_LE(m.backAfterMs, kBackWithinMs)
        << "no live picture within two seconds of the link's return\n"
        << context;
  }
  EXPECT_TRUE(SessionRunning()) << SessionLog();
  Report(condition, m);
}

INSTANTIATE_TEST_SUITE_P(Links, SessionNetwork, ::testing::ValuesIn(kConditions),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace wayfern::host
