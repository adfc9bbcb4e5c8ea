#include "util/sync.h"

#include <algorithm>

namespace wayfern::util {

namespace {

// Waits longer than this are waits "for ever"; without the cap, adding a huge duration to the
// current time overflows and the wait ends at once.
std::chrono::nanoseconds Capped(std::chrono::nanoseconds duration) {
  constexpr std::chrono::nanoseconds kLongest = std::chrono::hours(24 * 365 * 100);
  return std::min(duration, kLongest);
}

}  // namespace

void StopSignal::Fire() {
  std::unique_lock lock(mutex_);
  if (fired_) return;
  fired_ = true;
  firing_thread_ = std::this_thread::get_id();
  fired_cv_.notify_all();
  // One at a time, so that Remove can take out a callback that has not run yet and wait for
  // the one that is running.
  while (!callbacks_.empty()) {
    auto first = callbacks_.begin();
    running_ = first->first;
    {
      Callback callback = std::move(first->second);
      callbacks_.erase(first);
      lock.unlock();
      callback();
    }
    lock.lock();
    running_ = 0;
    callback_done_.notify_all();
  }
}

bool StopSignal::Fired() const {
  std::lock_guard lock(mutex_);
  return fired_;
}

void StopSignal::Wait() const {
  std::unique_lock lock(mutex_);
  fired_cv_.wait(lock, [&] { return fired_; });
}

bool StopSignal::WaitFor(std::chrono::nanoseconds duration) const {
  std::unique_lock lock(mutex_);
  return fired_cv_.wait_for(lock, Capped(duration), [&] { return fired_; });
}

StopSignal::Token StopSignal::OnFire(Callback callback) {
  {
    std::lock_guard lock(mutex_);
    if (!fired_) {
      Token token = next_token_++;
      callbacks_.emplace(token, std::move(callback));
      return token;
    }
  }
  callback();
  return 0;
}

void StopSignal::Remove(Token token) {
  std::unique_lock lock(mutex_);
  callbacks_.erase(token);
  // A callback that removes itself, or another one, runs on the firing thread: no waiting there.
  if (token == 0 || firing_thread_ == std::this_thread::get_id()) return;
  callback_done_.wait(lock, [&] { return running_ != token; });
}

void WaitGroup::Add(int count) {
  std::lock_guard lock(mutex_);
  count_ += count;
  if (count_ <= 0) zero_.notify_all();
}

void WaitGroup::Done() { Add(-1); }

void WaitGroup::Wait() {
  std::unique_lock lock(mutex_);
  zero_.wait(lock, [&] { return count_ <= 0; });
}

bool WaitGroup::WaitFor(std::chrono::nanoseconds duration) {
  std::unique_lock lock(mutex_);
  return zero_.wait_for(lock, Capped(duration), [&] { return count_ <= 0; });
}

}  // namespace wayfern::util
