#include "util/sync.h"

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace wayfern::util {
namespace {

using std::chrono::milliseconds;

TEST(StopSignalTest, FiresOnceAndRunsEachCallbackOnce) {
  StopSignal stop;
  int runs = 0;
  stop.OnFire([&] { ++runs; });
  StopSignal::Token removed = stop.OnFire([&] { runs += 100; });
  stop.Remove(removed);
  EXPECT_FALSE(stop.Fired());
  stop.Fire();
  stop.Fire();
  EXPECT_TRUE(stop.Fired());
  EXPECT_EQ(runs, 1);
  // Registered after firing: runs at once, and removing it later is harmless.
  StopSignal::Token late = stop.OnFire([&] { ++runs; });
  EXPECT_EQ(runs, 2);
  stop.Remove(late);
}

TEST(StopSignalTest, StopCallbackUnregistersWhenItGoesAway) {
  StopSignal stop;
  int runs = 0;
  {
    StopCallback scoped(stop, [&] { ++runs; });
  }
  StopCallback kept(stop, [&] { runs += 10; });
  stop.Fire();
  EXPECT_EQ(runs, 10);
}

TEST(StopSignalTest, WaitersWakeWhenFired) {
  StopSignal stop;
  EXPECT_FALSE(stop.WaitFor(milliseconds(1)));
  std::thread firer([&] { stop.Fire(); });
  stop.Wait();
  EXPECT_TRUE(stop.WaitFor(milliseconds(0)));
  firer.join();
}

TEST(StopSignalTest, ACallbackMayRemoveAnotherOrItselfWhileFiring) {
  StopSignal stop;
  int second_runs = 0;
  StopSignal::Token first = 0;
  StopSignal::Token second = 0;
  first = stop.OnFire([&] {
    stop.Remove(first);   // itself: must not wait for itself
    stop.Remove(second);  // not run yet: must not run at all
  });
  second = stop.OnFire([&] { ++second_runs; });
  stop.Fire();
  EXPECT_EQ(second_runs, 0);
}

// After Remove returns, the callback's captures may be destroyed, so Remove must wait for a
// callback that another thread is running at that moment.
TEST(StopSignalTest, RemoveWaitsForACallbackRunningElsewhere) {
  StopSignal stop;
  std::promise<void> started;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> finished{false};
  StopSignal::Token token = stop.OnFire([&] {
    started.set_value();
    released.wait();
    finished = true;
  });
  std::thread firer([&] { stop.Fire(); });
  started.get_future().wait();

  std::atomic<bool> removed{false};
  std::thread remover([&] {
    stop.Remove(token);
    removed = true;
    EXPECT_TRUE(finished);
  });
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_FALSE(removed);
  release.set_value();
  remover.join();
  firer.join();
  EXPECT_TRUE(removed);
}

TEST(WaitGroupTest, WaitReturnsWhenAllAreDone) {
  WaitGroup group;
  EXPECT_TRUE(group.WaitFor(milliseconds(0)));  // nothing to wait for
  group.Add(3);
  EXPECT_FALSE(group.WaitFor(milliseconds(5)));
  std::atomic<int> done{0};
  std::vector<std::thread> workers;
  for (int i = 0; i < 3; ++i) {
    workers.emplace_back([&] {
      ++done;
      group.Done();
    });
  }
  group.Wait();
  EXPECT_EQ(done, 3);
  for (auto& worker : workers) worker.join();
}

}  // namespace
}  // namespace wayfern::util
