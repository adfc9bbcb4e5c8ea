// A one-shot stop signal and a wait group, shared by every module that runs threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace wayfern::util {

class StopSignal {
 public:
  using Callback = std::function<void()>;
  using Token = std::uint64_t;

  // Fires once; later calls do nothing. Callbacks run on the firing thread, without the lock.
  void Fire();
  bool Fired() const;
  // Blocks until fired.
  void Wait() const;
  // Real-time wait; true when fired within the duration.
  bool WaitFor(std::chrono::nanoseconds duration) const;

  // Runs the callback when the signal fires (at once, on this thread, when it already has).
  // The token removes it again, also after firing. When another thread is running the callback
  // at that moment, Remove waits until it has returned, so that whatever the callback uses may
  // be destroyed once Remove returns; do not call Remove while holding a lock the callback takes.
  Token OnFire(Callback callback);
  void Remove(Token token);

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable fired_cv_;
  std::condition_variable callback_done_;
  bool fired_ = false;
  std::thread::id firing_thread_;
  Token running_ = 0;  // the callback that Fire is running right now; 0 for none
  Token next_token_ = 1;
  std::map<Token, Callback> callbacks_;
};

// Removes a stop callback when it goes out of scope.
class StopCallback {
 public:
  StopCallback(StopSignal& signal, StopSignal::Callback callback)
      : signal_(signal), token_(signal.OnFire(std::move(callback))) {}
  ~StopCallback() { signal_.Remove(token_); }
  StopCallback(const StopCallback&) = delete;
  StopCallback& operator=(const StopCallback&) = delete;

 private:
  StopSignal& signal_;
  StopSignal::Token token_;
};

class WaitGroup {
 public:
  void Add(int count = 1);
  void Done();
  void Wait();
  // Real-time wait; true when the count reached zero within the duration.
  bool WaitFor(std::chrono::nanoseconds duration);

 private:
  std::mutex mutex_;
  std::condition_variable zero_;
  int count_ = 0;
};

}  // namespace wayfern::util
