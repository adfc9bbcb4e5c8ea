/*
 * Supplies time and sleeping from the system's clocks, or from a fake clock that moves only when
 * told to. In the fake, a sleeping thread lists a Sleeper from its own stack in sleepers_, Advance
 * marks those that are due, and changed_ wakes both sleepers and threads waiting for sleepers to
 * appear. SleepFor returns true when the time was slept out, false when the stop signal ended it.
 */
#include "util/clock.h"

#include <algorithm>
#include <thread>

namespace wayfern::util {
namespace {

class RealClock final : public Clock {
 public:
  MonoTime Now() const override { return std::chrono::steady_clock::now(); }
  WallTime WallNow() const override { return std::chrono::system_clock::now(); }
  bool SleepFor(Duration duration, StopSignal* stop) override {
    if (duration < Duration::zero()) duration = Duration::zero();
    if (stop) return !stop->WaitFor(duration);
    std::this_thread::sleep_for(duration);
    return true;
  }
};

}  // namespace

Clock& SystemClock() {
  static RealClock clock;
  return clock;
}

FakeClock::FakeClock()
    : mono_(std::chrono::steady_clock::time_point(std::chrono::hours(1000))),
      wall_(std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000))) {}

MonoTime FakeClock::Now() const {
  std::lock_guard lock(mutex_);
  return mono_;
}

WallTime FakeClock::WallNow() const {
  std::lock_guard lock(mutex_);
  return wall_;
}

bool FakeClock::SleepFor(Duration duration, StopSignal* stop) {
  std::unique_lock lock(mutex_);
  // A sleep "for ever" (Duration::max()) ends only by the stop signal; it must not overflow.
  duration = std::max(duration, Duration::zero());
  Sleeper self{duration >= MonoTime::max() - mono_ ? MonoTime::max() : mono_ + duration};
  if (self.deadline <= mono_) return !(stop && stop->Fired());
  sleepers_.push_back(&self);
  changed_.notify_all();
  bool stopped = false;
  StopSignal::Token on_stop = 0;
  if (stop) {
    // Unlocked: a signal that has fired already runs the callback at once, on this thread.
    lock.unlock();
    on_stop = stop->OnFire([&] {
      std::lock_guard inner(mutex_);
      stopped = true;
      changed_.notify_all();
    });
    // An Advance in the unlocked gap is not missed: self is listed already, and the wait checks
    // woken before it blocks.
    lock.lock();
  }
  changed_.wait(lock, [&] { return self.woken || stopped; });
  bool slept = !stopped;
  sleepers_.remove(&self);
  changed_.notify_all();
  // The callback takes mutex_, so calling Remove with it held could deadlock with a callback
  // waiting for the lock.
  lock.unlock();
  // Waits for a callback that is running right now, so it cannot touch this frame once gone.
  if (stop) stop->Remove(on_stop);
  return slept;
}

void FakeClock::Advance(Duration duration) {
  std::lock_guard lock(mutex_);
  mono_ += duration;
  wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(duration);
  for (Sleeper* sleeper : sleepers_) {
    // Marking the sleeper here makes Sleepers stop counting it at once, even before its thread
    // runs again.
    if (sleeper->deadline <= mono_) sleeper->woken = true;
  }
  changed_.notify_all();
}

// Wakes no sleeper, since deadlines are on the monotonic clock.
void FakeClock::SetWall(WallTime wall) {
  std::lock_guard lock(mutex_);
  wall_ = wall;
}

std::size_t FakeClock::Sleepers() const {
  std::lock_guard lock(mutex_);
  return std::count_if(sleepers_.begin(), sleepers_.end(),
                       [](const Sleeper* s) { return !s->woken; });
}

// limit is real time. Waiting here before Advance matters: a 5 s sleep that begins after Advance(5
// s) is due 10 s from the start, not 5.
bool FakeClock::WaitForSleepers(std::size_t count, Duration limit) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] {
    return static_cast<std::size_t>(std::count_if(sleepers_.begin(), sleepers_.end(),
                                                  [](const Sleeper* s) { return !s->woken; })) >=
           count;
  });
}

bool FakeClock::WaitForSleeperUntil(MonoTime deadline, Duration limit) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] {
    return std::any_of(sleepers_.begin(), sleepers_.end(),
                       [&](const Sleeper* s) { return !s->woken && s->deadline == deadline; });
  });
}

}  // namespace wayfern::util
