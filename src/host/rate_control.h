// The session's video bitrate target, shared by all of its displays. The viewer's bandwidth
// estimate can only lower it; reported loss lowers it on heavy loss and raises it slowly on low
// loss. A two-second record of what was sent lets an estimate be compared with the real rate;
// an estimate the viewer formed while the desktop stood still is not compared with the
// pictures that follow until it shows a limit by falling.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

#include "util/clock.h"

namespace wayfern::host {

class RateControl {
 public:
  // Use NewRateControl; the clock must outlive the controller.
  RateControl(int displays, util::Clock& clock);
  RateControl(const RateControl&) = delete;
  RateControl& operator=(const RateControl&) = delete;

  // Bits per second.
  std::int64_t Target() const;
  // The last receiver estimate in bits per second, 0 until one arrived.
  std::int64_t REMB() const;
  // Records the RTP bytes written for one frame.
  void Sent(std::int64_t bytes);
  void OnREMB(std::int64_t estimate);
  // The loss fraction of one reception report block, 0 to 1.
  void OnLoss(double fraction);
  // Average send rate over the last two seconds, bits per second.
  std::int64_t SendRate() const;

  std::int64_t Min() const { return min_; }
  std::int64_t Max() const { return max_; }

 private:
  struct SentMark {
    util::MonoTime at;
    std::int64_t bytes;
  };

  // Both run with mu_ held.
  std::int64_t sendRate() const;
  void clamp();

  util::Clock& clock_;
  mutable std::mutex mu_;
  const std::int64_t min_;
  const std::int64_t max_;
  std::int64_t target_;
  std::int64_t remb_ = 0;
  util::MonoTime rembAt_{};
  // The estimate was formed while less than it was sent and it is below the target: it says
  // how little was sent, not what the link carries. Until it falls or reaches the target it is
  // not compared with the send rate.
  bool quietEstimate_ = false;
  util::MonoTime lastUp_;
  std::deque<SentMark> sent_;
};

// For the number of shown displays (1 to 3).
std::shared_ptr<RateControl> NewRateControl(int displays, util::Clock& clock);

}  // namespace wayfern::host
