// The failure back-off and the hashing queue's admission, on made-up times.
#include "throttle.h"

#include <gtest/gtest.h>

#include "hash_queue.h"

namespace wayfern::server {
namespace {

using std::chrono::seconds;

TEST(FailureThrottleTest, FreeFailuresThenDoublingWaitsThenLockOut) {
  FailureThrottle throttle({3, 6, seconds(900)});
  util::MonoTime t{};
  t += std::chrono::hours(1);
  struct Step {
    int failures;  // after this many failures in a row
    int wait;      // seconds until the next attempt is looked at
    bool locked;
  };
  const Step steps[] = {{1, 0, false}, {2, 0, false},  {3, 0, false}, {4, 1, false},
                        {5, 2, false}, {6, 900, true}, {7, 900, true}};
  int failures = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.failures);
    while (failures < step.failures) {
      throttle.Fail("ann@example.com", t);
      ++failures;
    }
    auto verdict = throttle.Check("ann@example.com", t);
    EXPECT_EQ(verdict.wait, seconds(step.wait));
    EXPECT_EQ(verdict.locked, step.locked);
  }
  EXPECT_EQ(throttle.Check("bob@example.com", t).wait, seconds(0));

  // The wait runs down and ends; one more failure after a lock-out locks again at once.
  EXPECT_EQ(throttle.Check("ann@example.com", t + seconds(899)).wait, seconds(1));
  EXPECT_EQ(throttle.Check("ann@example.com", t + seconds(900)).wait, seconds(0));
  throttle.Fail("ann@example.com", t + seconds(901));
  EXPECT_TRUE(throttle.Check("ann@example.com", t + seconds(901)).locked);

  // A right password forgives.
  throttle.Forgive("ann@example.com");
  EXPECT_EQ(throttle.Check("ann@example.com", t + seconds(901)).wait, seconds(0));
}

TEST(FailureThrottleTest, QuietSpellEndsTheBackOffAndTheTableStaysBounded) {
  FailureThrottle throttle({1, 5, seconds(60)}, 3);
  util::MonoTime t{};
  t += std::chrono::hours(1);
  for (int i = 0; i < 3; ++i) throttle.Fail("a", t);
  EXPECT_EQ(throttle.Check("a", t).wait, seconds(2));
  throttle.Fail("a", t + seconds(61));
  EXPECT_EQ(throttle.Check("a", t + seconds(61)).wait, seconds(0));

  // Full of keys failing right now: a new key is not recorded, the known ones still count.
  throttle.Fail("b", t + seconds(61));
  throttle.Fail("c", t + seconds(61));
  throttle.Fail("d", t + seconds(61));
  throttle.Fail("d", t + seconds(61));
  EXPECT_EQ(throttle.Check("d", t + seconds(61)).wait, seconds(0));
  throttle.Fail("a", t + seconds(61));
  EXPECT_EQ(throttle.Check("a", t + seconds(61)).wait, seconds(1));
  // Once the old keys are quiet, room is made for new ones.
  throttle.Fail("d", t + seconds(200));
  throttle.Fail("d", t + seconds(200));
  EXPECT_EQ(throttle.Check("d", t + seconds(200)).wait, seconds(1));
}

TEST(HashQueueTest, BoundedInAllAndPerClient) {
  HashQueue queue(3, 2);
  auto first = queue.Enter("192.0.2.1");
  auto second = queue.Enter("192.0.2.1");
  EXPECT_TRUE(first && second);
  EXPECT_FALSE(queue.Enter("192.0.2.1"));
  auto other = queue.Enter("192.0.2.2");
  EXPECT_TRUE(other);
  EXPECT_FALSE(queue.Enter("192.0.2.3"));
  EXPECT_EQ(queue.size(), 3u);
  first = {};
  EXPECT_EQ(queue.size(), 2u);
  EXPECT_TRUE(queue.Enter("192.0.2.3"));  // released again at once
  auto again = queue.Enter("192.0.2.1");
  EXPECT_TRUE(again);
}

}  // namespace
}  // namespace wayfern::server
