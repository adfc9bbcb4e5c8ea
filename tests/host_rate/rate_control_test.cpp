#include "host/rate_control.h"

#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

namespace wayfern::host {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// One step of a scripted run against the controller.
struct Wait {
  util::Duration by;
};
struct Send {
  std::int64_t bytes;
};
struct Estimate {
  std::int64_t bitsPerSecond;
};
struct Loss {
  double fraction;
};
using Step = std::variant<Wait, Send, Estimate, Loss>;

struct Case {
  std::string name;
  int displays;
  std::vector<Step> steps;
  std::int64_t target;
  std::int64_t sendRate;
};

void Play(RateControl& rate, util::FakeClock& clock, const std::vector<Step>& steps) {
  for (const Step& step : steps) {
    if (auto* wait = std::get_if<Wait>(&step)) clock.Advance(wait->by);
    if (auto* send = std::get_if<Send>(&step)) rate.Sent(send->bytes);
    if (auto* estimate = std::get_if<Estimate>(&step)) rate.OnREMB(estimate->bitsPerSecond);
    if (auto* loss = std::get_if<Loss>(&step)) rate.OnLoss(loss->fraction);
  }
}

std::vector<Step> LowLossFor(int reports) {
  std::vector<Step> steps;
  for (int i = 0; i < reports; ++i) {
    steps.push_back(Wait{seconds(3)});
    steps.push_back(Loss{0});
  }
  return steps;
}

// What the viewer's estimator reports after a still desktop: it measured the few bytes that
// were sent, then, while a megabyte of pictures goes out every second, rises by 8 % a second.
std::vector<Step> QuietThenBusy(int busySeconds) {
  std::vector<Step> steps = {Send{100}, Estimate{10000}};
  double estimate = 10000;
  for (int second = 0; second < busySeconds; ++second) {
    estimate *= 1.08;
    steps.push_back(Wait{seconds(1)});
    steps.push_back(Send{1000000});
    steps.push_back(Estimate{static_cast<std::int64_t>(estimate)});
  }
  return steps;
}

std::vector<Step> Then(std::vector<Step> steps, std::initializer_list<Step> more) {
  steps.insert(steps.end(), more);
  return steps;
}

TEST(RateControl, Table) {
  const std::vector<Case> cases = {
      {"first target, one display", 1, {}, 6000000, 0},
      {"first target, two displays", 2, {}, 12000000, 0},
      {"first target, three displays", 3, {}, 18000000, 0},
      {"estimate below 95 % of a 4 Mbit/s send rate lowers the target",
       1,
       {Send{500000}, Wait{seconds(1)}, Send{500000}, Estimate{3000000}},
       2850000,
       4000000},
      {"the same estimate at a 2 Mbit/s send rate changes nothing",
       1,
       {Send{250000}, Wait{seconds(1)}, Send{250000}, Estimate{3000000}},
       6000000,
       2000000},
      {"an estimate above the target changes nothing",
       1,
       {Send{5000000}, Estimate{7000000}},
       6000000,
       20000000},
      {"an estimate far below the send rate stops at the floor",
       1,
       {Send{1000000}, Estimate{100000}},
       400000,
       4000000},
      {"a negative estimate stops at the floor", 1, {Send{1000000}, Estimate{-5}}, 400000, 4000000},
      {"loss 128/256 lowers to 75 %", 1, {Loss{128.0 / 256}}, 4500000, 0},
      {"loss 255/256 lowers to a little over half", 1, {Loss{255.0 / 256}}, 3011718, 0},
      {"loss 25/256 leaves the target", 1, {Wait{seconds(1)}, Loss{25.0 / 256}}, 6000000, 0},
      {"loss 5/256 one second later raises by 8 %",
       1,
       {Wait{seconds(1)}, Loss{5.0 / 256}},
       6480000,
       0},
      {"low loss five seconds later raises by 24 %, not 40 %",
       1,
       {Wait{seconds(5)}, Loss{0}},
       7440000,
       0},
      {"the middle band still restarts the raise clock",
       1,
       {Wait{seconds(5)}, Loss{0.05}, Wait{seconds(1)}, Loss{0}},
       6480000,
       0},
      {"heavy loss again and again stops at the floor",
       1,
       {Loss{1}, Loss{1}, Loss{1}, Loss{1}, Loss{1}, Loss{1}, Loss{1}, Loss{1}},
       400000,
       0},
      {"long low loss stops at the maximum, one display", 1, LowLossFor(20), 16000000, 0},
      {"long low loss stops at the maximum, three displays", 3, LowLossFor(20), 30000000, 0},
      {"a mark exactly two seconds old still counts",
       1,
       {Send{1000}, Wait{seconds(2)}, Send{1000}},
       6000000,
       8000},
      {"a mark older than two seconds is dropped",
       1,
       {Send{1000}, Wait{seconds(2) + milliseconds(1)}, Send{1000}},
       6000000,
       4000},
      {"marks age out while nothing is sent",
       1,
       {Send{1000000}, Wait{seconds(3)}, Estimate{1000000}},
       6000000,
       0},
      // An estimate formed while little was sent says how much was sent, not what the link
      // carries: the pictures after a still desktop go out at the target while it catches up.
      {"an estimate from a still desktop is not compared with the pictures that follow", 1,
       QuietThenBusy(1), 6000000, 4000400},
      {"nor while it rises after them", 1, QuietThenBusy(20), 6000000, 12000000},
      {"nor when it is repeated unchanged after a still time in which the target rose",
       1,
       {Send{500000}, Wait{seconds(1)}, Send{500000}, Estimate{3000000}, Wait{seconds(3)}, Loss{0},
        Send{100}, Estimate{3000000}, Send{1000000}, Estimate{3000000}},
       3534000,
       4000400},
      {"once it falls while the pictures go out it lowers the target by the rule",
       1,
       {Send{100}, Estimate{2000000}, Send{1000000}, Estimate{2000000}, Estimate{1700000}},
       1615000,
       4000400},
      {"after it fell it is compared as before, also when it rises", 1,
       Then(QuietThenBusy(1),
            {Estimate{10000}, Wait{seconds(3)}, Loss{0}, Send{1000000}, Estimate{450000}}),
       427500, 4000000},
      {"after it reached the target it is compared as before, also when it rises", 1,
       Then(QuietThenBusy(1), {Estimate{7000000}, Wait{seconds(3)}, Loss{0}, Send{1000000},
                               Send{1000000}, Send{1000000}, Estimate{7200000}}),
       6840000, 12000000},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    util::FakeClock clock;
    auto rate = NewRateControl(c.displays, clock);
    Play(*rate, clock, c.steps);
    EXPECT_EQ(rate->Target(), c.target);
    EXPECT_EQ(rate->SendRate(), c.sendRate);
    EXPECT_GE(rate->Target(), rate->Min());
    EXPECT_LE(rate->Target(), rate->Max());
  }
}

TEST(RateControl, LimitsFollowTheDisplayCount) {
  util::FakeClock clock;
  EXPECT_EQ(NewRateControl(1, clock)->Max(), 16000000);
  EXPECT_EQ(NewRateControl(2, clock)->Max(), 20000000);
  EXPECT_EQ(NewRateControl(3, clock)->Max(), 30000000);
  EXPECT_EQ(NewRateControl(3, clock)->Min(), 400000);
}

TEST(RateControl, EstimateIsKeptWhetherOrNotItApplies) {
  util::FakeClock clock;
  auto rate = NewRateControl(1, clock);
  EXPECT_EQ(rate->REMB(), 0);
  rate->OnREMB(9000000);
  EXPECT_EQ(rate->REMB(), 9000000);
  EXPECT_EQ(rate->Target(), 6000000);
}

}  // namespace
}  // namespace wayfern::host
