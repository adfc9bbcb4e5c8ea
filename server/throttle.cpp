#include "throttle.h"

#include <algorithm>

namespace wayfern::server {
namespace {

// Failures are remembered this long after the last one, so that the lock-out does not reset
// to free attempts as soon as it ends.
constexpr auto kMemory = std::chrono::hours(24);

}  // namespace

FailureThrottle::FailureThrottle(ThrottleRule rule, std::size_t maxKeys)
    : rule_(rule), maxKeys_(maxKeys) {}

util::MonoTime FailureThrottle::Until(const Entry& entry) const {
  if (entry.failures >= rule_.lockFailures) return entry.last + rule_.lockTime;
  if (entry.failures <= rule_.freeFailures) return entry.last;
  int step = std::min(entry.failures - rule_.freeFailures - 1, 30);
  auto wait =
      std::min<std::chrono::seconds>(std::chrono::seconds(std::int64_t{1} << step), rule_.lockTime);
  return entry.last + wait;
}

ThrottleVerdict FailureThrottle::Check(const std::string& key, util::MonoTime now) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return {};
  auto until = Until(it->second);
  if (until <= now) return {};
  // Rounded up, so that a client that waits as long as told is let in.
  auto wait = std::chrono::ceil<std::chrono::seconds>(until - now);
  return {wait, it->second.failures >= rule_.lockFailures};
}

void FailureThrottle::Fail(const std::string& key, util::MonoTime now) {
  std::lock_guard lock(mu_);
  if (entries_.size() >= maxKeys_ && !entries_.contains(key)) Prune(now);
  // Still full of keys failing right now: the other throttle (per address) has to do.
  if (entries_.size() >= maxKeys_ && !entries_.contains(key)) return;
  Entry& entry = entries_[key];
  // A quiet spell ends the back-off; only a key that was locked stays on one strike for a day.
  bool wasLocked = entry.failures >= rule_.lockFailures;
  if (entry.last + (wasLocked ? kMemory : rule_.lockTime) <= now) entry.failures = 0;
  entry.failures = std::min(entry.failures + 1, rule_.lockFailures);
  entry.last = now;
}

void FailureThrottle::Forgive(const std::string& key) {
  std::lock_guard lock(mu_);
  entries_.erase(key);
}

void FailureThrottle::Prune(util::MonoTime now) {
  std::erase_if(entries_, [&](const auto& item) {
    const Entry& entry = item.second;
    return entry.last + kMemory <= now ||
           (entry.failures <= rule_.freeFailures && entry.last + rule_.lockTime <= now);
  });
}

}  // namespace wayfern::server
