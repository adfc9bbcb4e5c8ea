#include "util/sync.h"

#include <vector>

namespace wayfern::util {

void StopSignal::Fire() {
  std::vector<Callback> to_run;
  {
    std::lock_guard lock(mutex_);
    if (fired_) return;
    fired_ = true;
    for (auto& [token, callback] : callbacks_) to_run.push_back(std::move(callback));
    callbacks_.clear();
  }
  fired_cv_.notify_all();
  for (auto& callback : to_run) callback();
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
  return fired_cv_.wait_for(lock, duration, [&] { return fired_; });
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
  std::lock_guard lock(mutex_);
  callbacks_.erase(token);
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
  return zero_.wait_for(lock, duration, [&] { return count_ <= 0; });
}

}  // namespace wayfern::util
