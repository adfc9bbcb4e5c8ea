#include "host/typist.h"

namespace wayfern::host {
namespace {

using platform::InputEvent;
using platform::InputKind;

// Releases are quick; they go out in calls of up to this many.
constexpr std::size_t kMostPerCall = 64;

bool FirstHalf(const InputEvent& event) {
  return event.Kind == InputKind::Char && event.Char >= 0xD800 && event.Char <= 0xDBFF;
}

// The end of the next native call's actions: up to one pressed character (a surrogate pair
// stays together), as few as a stop has to wait for.
std::size_t CallEnd(const std::vector<InputEvent>& events, std::size_t from) {
  std::size_t end = from;
  while (end < events.size()) {
    const InputEvent& event = events[end++];
    if (FirstHalf(event)) continue;
    if ((event.Kind == InputKind::Char && event.Down) || end - from >= kMostPerCall) break;
  }
  return end;
}

}  // namespace

Typist::~Typist() {
  {
    std::lock_guard lock(mutex_);
    quit_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void Typist::Type(std::vector<InputEvent> events) {
  {
    std::lock_guard lock(mutex_);
    events_ = std::move(events);
    next_ = 0;
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
  }
  changed_.notify_all();
}

bool Typist::Busy() const {
  std::lock_guard lock(mutex_);
  return injecting_ || next_ < events_.size();
}

std::vector<InputEvent> Typist::Stop() {
  std::unique_lock lock(mutex_);
  std::vector<InputEvent> left(events_.begin() + static_cast<std::ptrdiff_t>(next_), events_.end());
  events_.clear();
  next_ = 0;
  changed_.wait(lock, [&] { return !injecting_; });
  return left;
}

void Typist::run() {
  std::unique_lock lock(mutex_);
  while (true) {
    changed_.wait(lock, [&] { return quit_ || next_ < events_.size(); });
    if (quit_) return;
    std::size_t from = next_;
    next_ = CallEnd(events_, from);
    std::vector<InputEvent> call(events_.begin() + static_cast<std::ptrdiff_t>(from),
                                 events_.begin() + static_cast<std::ptrdiff_t>(next_));
    injecting_ = true;
    lock.unlock();
    platform::Inject(call);
    lock.lock();
    injecting_ = false;
    changed_.notify_all();
  }
}

}  // namespace wayfern::host
