// The one injectable clock: monotonic time for timers, wall time for stamps, and sleeps that a
// stop signal can cut short. Tests use FakeClock to run long timers in milliseconds.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <list>
#include <mutex>

#include "util/sync.h"

namespace wayfern::util {

using Duration = std::chrono::nanoseconds;
using MonoTime = std::chrono::steady_clock::time_point;
using WallTime = std::chrono::system_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual MonoTime Now() const = 0;
  virtual WallTime WallNow() const = 0;
  // Sleeps for the duration on this clock. False when the stop signal fired first.
  virtual bool SleepFor(Duration duration, StopSignal* stop = nullptr) = 0;
  bool SleepUntil(MonoTime deadline, StopSignal* stop = nullptr) {
    return SleepFor(deadline - Now(), stop);
  }
};

// The real clocks of the operating system.
Clock& SystemClock();

// Time moves only when a test calls Advance; sleepers wake when their deadline is reached.
class FakeClock final : public Clock {
 public:
  FakeClock();

  MonoTime Now() const override;
  WallTime WallNow() const override;
  bool SleepFor(Duration duration, StopSignal* stop = nullptr) override;

  // Moves both clocks forward and wakes every sleeper whose deadline has come.
  void Advance(Duration duration);
  // Moves only the wall clock (a clock that is set, not one that runs).
  void SetWall(WallTime wall);
  // Number of threads sleeping right now.
  std::size_t Sleepers() const;
  // Blocks (in real time, at most `limit`) until at least `count` threads sleep.
  bool WaitForSleepers(std::size_t count, Duration limit = std::chrono::seconds(5)) const;
  // Blocks (in real time, at most `limit`) until a thread sleeps with exactly this deadline, so
  // a test can tell which timer is running and for how long.
  bool WaitForSleeperUntil(MonoTime deadline, Duration limit = std::chrono::seconds(5)) const;

 private:
  struct Sleeper {
    MonoTime deadline;
    bool woken = false;
  };

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  MonoTime mono_;
  WallTime wall_;
  std::list<Sleeper*> sleepers_;
};

}  // namespace wayfern::util
