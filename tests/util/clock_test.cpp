/*
 * Pins down what a sleep returns on the system clock and on a hand-driven one: true when its time
 * has run out, false when a StopSignal cuts it short. Fake-clock tests with a sleeping thread keep
 * one order: start the sleeper, wait until the clock has registered it, and only then advance the
 * time or fire the signal. Joining the thread or getting its future comes before the checks on
 * what it left behind.
 */
#include "util/clock.h"

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace wayfern::util {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(SystemClockTest, SleepsAndIsCutShortByTheStopSignal) {
  Clock& clock = SystemClock();
  MonoTime start = clock.Now();
  EXPECT_TRUE(clock.SleepFor(milliseconds(5)));
  EXPECT_GE(clock.Now() - start, milliseconds(5));
  // A negative length counts as a sleep that has already run its full time, hence true.
  EXPECT_TRUE(clock.SleepFor(milliseconds(-5)));

  StopSignal fired;
  fired.Fire();
  // The signal fired before the sleep began, so it must be noticed on entry; otherwise the test
  // would hang for an hour.
  EXPECT_FALSE(clock.SleepFor(hours(1), &fired));

  // A sleep "for ever" must not overflow into an immediate return.
  StopSignal stop;
  std::thread firer([&] {
    std::this_thread::sleep_for(milliseconds(30));
    stop.Fire();
  });
  start = clock.Now();
  EXPECT_FALSE(clock.SleepFor(Duration::max(), &stop));
  EXPECT_GE(clock.Now() - start, milliseconds(30));
  firer.join();
}

TEST(FakeClockTest, TimeMovesOnlyWhenAdvanced) {
  FakeClock clock;
  MonoTime mono = clock.Now();
  WallTime wall = clock.WallNow();
  clock.Advance(seconds(90));
  EXPECT_EQ(clock.Now() - mono, seconds(90));
  EXPECT_EQ(clock.WallNow() - wall, seconds(90));
  // Setting the wall clock back must not disturb the monotonic one, which still shows the 90
  // seconds.
  clock.SetWall(wall);
  EXPECT_EQ(clock.WallNow(), wall);
  EXPECT_EQ(clock.Now() - mono, seconds(90));
}

TEST(FakeClockTest, SleepersWakeWhenTheirDeadlineIsReached) {
  FakeClock clock;
  MonoTime start = clock.Now();
  std::vector<int> woke;
  std::mutex woke_mutex;
  auto sleeper = [&](int id, seconds duration) {
    EXPECT_TRUE(clock.SleepFor(duration));
    std::lock_guard lock(woke_mutex);
    woke.push_back(id);
  };
  std::thread short_sleeper(sleeper, 1, seconds(20));
  std::thread long_sleeper(sleeper, 2, seconds(120));
  // Both deadlines must be fixed before time moves. A thread that began its sleep after an Advance
  // would count from the later time and miss the wake-up expected below.
  ASSERT_TRUE(clock.WaitForSleepers(2));

  // At 19 seconds nobody is due; one more reaches the first deadline of 20 exactly, and another
  // 100 reaches the second at 120.
  clock.Advance(seconds(19));
  EXPECT_EQ(clock.Sleepers(), 2u);
  clock.Advance(seconds(1));
  short_sleeper.join();
  EXPECT_EQ(clock.Sleepers(), 1u);
  clock.Advance(seconds(100));
  long_sleeper.join();
  EXPECT_EQ(woke, (std::vector<int>{1, 2}));
  EXPECT_EQ(clock.Now() - start, seconds(120));
  EXPECT_EQ(clock.Sleepers(), 0u);
}

TEST(FakeClockTest, ZeroAndPastSleepsReturnAtOnce) {
  FakeClock clock;
  EXPECT_TRUE(clock.SleepFor(Duration::zero()));
  EXPECT_TRUE(clock.SleepFor(seconds(-3)));
  EXPECT_TRUE(clock.SleepUntil(clock.Now() - seconds(1)));
  StopSignal fired;
  fired.Fire();
  // A fired signal takes precedence even over a sleep of no length, which would otherwise return
  // true.
  EXPECT_FALSE(clock.SleepFor(Duration::zero(), &fired));
  EXPECT_FALSE(clock.SleepFor(hours(1), &fired));
}

TEST(FakeClockTest, TheStopSignalWakesASleeper) {
  FakeClock clock;
  StopSignal stop;
  auto result =
      std::async(std::launch::async, [&] { return clock.SleepFor(Duration::max(), &stop); });
  ASSERT_TRUE(clock.WaitForSleepers(1));
  // Even a year forward must not reach the deadline of an endless sleep; only the signal ends it.
  clock.Advance(hours(24 * 365));
  EXPECT_EQ(clock.Sleepers(), 1u);
  stop.Fire();
  EXPECT_FALSE(result.get());
  EXPECT_EQ(clock.Sleepers(), 0u);
}

TEST(FakeClockTest, SleepUntilWakesAtTheDeadline) {
  FakeClock clock;
  MonoTime deadline = clock.Now() + seconds(10);
  auto result = std::async(std::launch::async, [&] { return clock.SleepUntil(deadline); });
  ASSERT_TRUE(clock.WaitForSleepers(1));
  clock.Advance(seconds(10));
  EXPECT_TRUE(result.get());
}

TEST(FakeClockTest, WaitForSleeperUntilTellsTimersApart) {
  FakeClock clock;
  MonoTime start = clock.Now();
  StopSignal stop;
  auto result = std::async(std::launch::async, [&] { return clock.SleepFor(seconds(15), &stop); });
  EXPECT_TRUE(clock.WaitForSleeperUntil(start + seconds(15)));
  // The sleeper is due at 15 seconds, so asking for 20 finds none and gives up after the short
  // limit.
  EXPECT_FALSE(clock.WaitForSleeperUntil(start + seconds(20), milliseconds(10)));
  clock.Advance(seconds(15));
  EXPECT_TRUE(result.get());
  // The deadline is the same as before, but the sleeper has returned and must no longer be found.
  EXPECT_FALSE(clock.WaitForSleeperUntil(start + seconds(15), milliseconds(10)));
}

TEST(FakeClockTest, WaitForSleepersGivesUpAfterItsLimit) {
  FakeClock clock;
  // Nobody advances this clock, so the limit has to run in real time.
  EXPECT_FALSE(clock.WaitForSleepers(1, milliseconds(10)));
}

// Deadline and stop at the same moment: whichever wins, the sleeper returns once, and the stop
// callback never touches a sleep that has already ended.
TEST(FakeClockTest, AdvanceAndStopRacingAreSafe) {
  // Which side wins depends on thread scheduling, so many rounds are run to meet different orders.
  for (int round = 0; round < 200; ++round) {
    FakeClock clock;
    StopSignal stop;
    auto result = std::async(std::launch::async, [&] { return clock.SleepFor(seconds(1), &stop); });
    ASSERT_TRUE(clock.WaitForSleepers(1));
    std::thread advancer([&] { clock.Advance(seconds(1)); });
    stop.Fire();
    // The value is not checked, since both true and false are valid here; what counts is that the
    // sleep returns and leaves no sleeper registered.
    result.get();
    advancer.join();
    EXPECT_EQ(clock.Sleepers(), 0u);
  }
}

}  // namespace
}  // namespace wayfern::util
