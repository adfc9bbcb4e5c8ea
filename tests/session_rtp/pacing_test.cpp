/*
 * Checks the pause that PacingWait asks for after a packet of a frame, one table row per call. The
 * expected value is the time the bytes sent so far should take at the pacing rate, less the time
 * already spent. Rows cover the cases that give no wait, the choice of rate, and extreme numbers.
 */
#include "session/pacing.h"

#include <gtest/gtest.h>

#include <vector>

namespace wayfern::host {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

TEST(Pacing, WaitAfterEachPacket) {
  struct Case {
    const char* name;
    std::size_t k, m;
    std::int64_t bytes, target;
    util::Duration elapsed, want;
    // Rows that leave this out pass 0, and their results show the 5 Mbit/s floor unchanged.
    std::int64_t estimate = 0;
  };
  const util::Duration none = util::Duration::zero();
  // For example, 70800 bytes at 625 bytes/ms take 113.28 ms; with 112 ms spent, 1.28 ms remain. At
  // 10 Mbit/s a byte takes 800 ns, which gives the huge byte count's result without overflow. An
  // estimate of 2 Mbit/s stretches 12500 bytes to 50 ms, but does not slow a target of 4 Mbit/s,
  // which still gets 10 ms.
  const std::vector<Case> cases = {
      // 60 packets of 1200 bytes at a target of 1 Mbit/s: paced at 5 Mbit/s, 625 bytes/ms.
      {"59th packet of 60", 58, 60, 70800, 1'000'000, none, nanoseconds(113'280'000)},
      {"the last never waits", 59, 60, 72000, 1'000'000, none, none},
      {"the first ten never wait", 9, 60, 12000, 1'000'000, none, none},
      {"the eleventh", 10, 60, 13200, 1'000'000, none, nanoseconds(21'120'000)},
      {"time already spent counts", 58, 60, 70800, 1'000'000, milliseconds(112),
       nanoseconds(1'280'000)},
      {"ahead of schedule", 58, 60, 70800, 1'000'000, milliseconds(200), none},
      {"frame of 11 packets", 10, 11, 13200, 1'000'000, none, none},
      {"frame of 12 packets", 10, 12, 13200, 1'000'000, none, nanoseconds(21'120'000)},
      {"wait of 500 us is skipped", 10, 60, 625, 1'000'000, microseconds(500), none},
      {"wait of 501 us is kept", 10, 60, 625, 1'000'000, microseconds(499), microseconds(501)},
      // Above 2 Mbit/s the rate is 2.5 times the target: 10 Mbit/s, 1250 bytes/ms.
      {"high target", 20, 60, 12500, 4'000'000, none, milliseconds(10)},
      {"target at the floor", 20, 60, 12500, 2'000'000, none, milliseconds(20)},
      {"no target", 20, 60, 12500, 0, none, milliseconds(20)},
      {"negative target", 20, 60, 12500, -5, none, milliseconds(20)},
      {"huge target", 20, 60, 12500, INT64_MAX, none, none},
      {"huge byte count", 20, 60, INT64_MAX / 4000, 4'000'000, none,
       nanoseconds(INT64_MAX / 4000 * 800)},
      {"nothing sent", 20, 60, 0, 1'000'000, none, none},
      // A viewer whose estimate is below the floor gets the packets at that rate instead.
      {"estimate of 2 Mbit/s", 20, 60, 12500, 400'000, none, milliseconds(50), 2'000'000},
      {"estimate above the floor", 20, 60, 12500, 400'000, none, milliseconds(20), 8'000'000},
      {"target above the estimate", 20, 60, 12500, 4'000'000, none, milliseconds(10), 2'000'000},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PacingWait(c.k, c.m, c.bytes, c.target, c.estimate, c.elapsed), c.want) << c.name;
  }
}

}  // namespace
}  // namespace wayfern::host
