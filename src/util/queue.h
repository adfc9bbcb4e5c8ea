// A bounded first-in first-out queue: a full queue blocks the poster, an empty one the taker.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

namespace wayfern::util {

template <typename T>
class BoundedQueue {
 public:
  explicit BoundedQueue(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

  // Blocks while the queue is full. False when the queue was closed.
  bool Push(T item) {
    std::unique_lock lock(mutex_);
    not_full_.wait(lock, [&] { return closed_ || items_.size() < capacity_; });
    if (closed_) return false;
    items_.push_back(std::move(item));
    not_empty_.notify_one();
    return true;
  }

  // Blocks until an item is there, Wake is called, or the queue is closed and drained.
  // nullopt for a wake-up or a closed queue. When both an item and a wake-up wait, they take
  // turns, so a busy ticker cannot hold up the items and a busy poster cannot hold up the ticks.
  std::optional<T> Pop() {
    std::unique_lock lock(mutex_);
    not_empty_.wait(lock, [&] { return woken_ || closed_ || !items_.empty(); });
    bool wake_turn = woken_ && (items_.empty() || !last_pop_was_wake_);
    last_pop_was_wake_ = wake_turn;
    if (wake_turn) {
      woken_ = false;
      return std::nullopt;
    }
    if (items_.empty()) return std::nullopt;  // closed and drained
    return Take();
  }

  std::optional<T> TryPop() {
    std::lock_guard lock(mutex_);
    if (items_.empty()) return std::nullopt;
    return Take();
  }

  // Makes one waiting (or the next) Pop return nullopt: a tick or another out-of-band event.
  void Wake() {
    std::lock_guard lock(mutex_);
    woken_ = true;
    not_empty_.notify_one();
  }

  void Close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    not_empty_.notify_all();
    not_full_.notify_all();
  }

  std::size_t Size() const {
    std::lock_guard lock(mutex_);
    return items_.size();
  }

 private:
  T Take() {
    T item = std::move(items_.front());
    items_.pop_front();
    not_full_.notify_one();
    return item;
  }

  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable not_full_;
  std::condition_variable not_empty_;
  std::deque<T> items_;
  bool woken_ = false;
  bool last_pop_was_wake_ = false;
  bool closed_ = false;
};

}  // namespace wayfern::util
