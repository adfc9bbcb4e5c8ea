// Lets calls through until Close, and makes Close wait for the calls already inside, so that
// once Close has returned no callback is running or will start, and nothing touches what Close
// tears down. A call that closes the gate itself waits only for the others.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace wayfern::host {

class CallbackGate {
 public:
  // Runs fn unless the gate is closed; false when it did not run.
  template <typename Fn>
  bool Run(Fn&& fn) {
    {
      std::lock_guard lock(mu_);
      if (closed_) return false;
      ++inside_;
    }
    inside().push_back(this);
    fn();
    inside().pop_back();
    std::lock_guard lock(mu_);
    --inside_;
    left_.notify_all();
    return true;
  }

  // Closes for good and waits for every call inside (but the caller's own).
  void Close() {
    const auto& mine = inside();
    int own = static_cast<int>(std::count(mine.begin(), mine.end(), this));
    std::unique_lock lock(mu_);
    closed_ = true;
    left_.wait(lock, [&] { return inside_ <= own; });
  }

 private:
  static std::vector<const CallbackGate*>& inside() {
    thread_local std::vector<const CallbackGate*> gates;
    return gates;
  }

  std::mutex mu_;
  std::condition_variable left_;
  int inside_ = 0;
  bool closed_ = false;
};

}  // namespace wayfern::host
