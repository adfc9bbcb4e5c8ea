#include "host/rate_control.h"

#include <algorithm>
#include <cmath>

namespace wayfern::host {
namespace {

constexpr std::int64_t kMinTarget = 400000;
constexpr std::int64_t kPerDisplayMax = 10000000;
constexpr std::int64_t kSingleDisplayMax = 16000000;
constexpr std::int64_t kPerDisplayStart = 6000000;
constexpr auto kSentWindow = std::chrono::seconds(2);
constexpr double kMaxRaiseSeconds = 3.0;

std::int64_t MaxFor(int displays) {
  return displays < 2 ? kSingleDisplayMax : displays * kPerDisplayMax;
}

// The target as a product, kept inside the 64-bit range so a hostile factor cannot overflow it.
std::int64_t Scaled(double factor, std::int64_t target) {
  double value = std::trunc(factor * static_cast<double>(target));
  if (!(value > 0)) return 0;
  if (value >= 9.0e18) return INT64_MAX;
  return static_cast<std::int64_t>(value);
}

}  // namespace

RateControl::RateControl(int displays, util::Clock& clock)
    : clock_(clock),
      min_(kMinTarget),
      max_(MaxFor(displays)),
      target_(std::min(max_, static_cast<std::int64_t>(displays) * kPerDisplayStart)),
      lastUp_(clock.Now()) {
  clamp();
}

std::shared_ptr<RateControl> NewRateControl(int displays, util::Clock& clock) {
  return std::make_shared<RateControl>(displays, clock);
}

std::int64_t RateControl::Target() const {
  std::lock_guard lock(mu_);
  return target_;
}

std::int64_t RateControl::REMB() const {
  std::lock_guard lock(mu_);
  return remb_;
}

void RateControl::Sent(std::int64_t bytes) {
  std::lock_guard lock(mu_);
  util::MonoTime now = clock_.Now();
  sent_.push_back({now, bytes});
  while (sent_.size() > 1 && now - sent_.front().at > kSentWindow) sent_.pop_front();
}

void RateControl::OnREMB(std::int64_t estimate) {
  std::lock_guard lock(mu_);
  const std::int64_t previous = remb_;
  remb_ = estimate;
  rembAt_ = clock_.Now();
  std::int64_t rate = sendRate();
  if (estimate >= rate * 95 / 100) {
    // The viewer received about all that was sent; below the target its estimate tells how
    // little that was, not what the link carries.
    quietEstimate_ = estimate < target_;
    return;
  }
  if (estimate >= target_) {
    quietEstimate_ = false;
    return;
  }
  // Chromium raises an estimate it formed while little was sent by 8 % a second, so it stays
  // far below the pictures that follow for a minute and more even on a fast link; a limit it
  // finds it reports by falling.
  if (quietEstimate_ && estimate >= previous) return;
  quietEstimate_ = false;
  // A negative estimate is nonsense from the wire; it only means "as low as allowed".
  target_ = std::max<std::int64_t>(estimate, 0) * 95 / 100;
  clamp();
}

void RateControl::OnLoss(double fraction) {
  std::lock_guard lock(mu_);
  util::MonoTime now = clock_.Now();
  if (fraction > 0.1) {
    target_ = Scaled(1 - 0.5 * fraction, target_);
  } else if (fraction < 0.02) {
    double seconds = std::chrono::duration<double>(now - lastUp_).count();
    seconds = std::clamp(seconds, 0.0, kMaxRaiseSeconds);
    target_ = Scaled(1 + 0.08 * seconds, target_);
  }
  lastUp_ = now;
  clamp();
}

std::int64_t RateControl::SendRate() const {
  std::lock_guard lock(mu_);
  return sendRate();
}

std::int64_t RateControl::sendRate() const {
  // Marks are dropped only when a frame is sent; while the picture stands still no frames go
  // out, so marks that have aged out since then must not count as sending.
  util::MonoTime now = clock_.Now();
  std::int64_t total = 0;
  for (const SentMark& mark : sent_) {
    if (now - mark.at <= kSentWindow) total += mark.bytes;
  }
  return total * 8 / 2;
}

void RateControl::clamp() {
  if (target_ < min_) target_ = min_;
  if (target_ > max_) target_ = max_;
}

}  // namespace wayfern::host
