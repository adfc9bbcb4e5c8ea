/*
 * Exercises a bounded queue shared between threads: Push blocks while it is full, Pop blocks while
 * there is nothing to take, and Wake makes a Pop return nullopt without an item. Close ends the
 * blocking for both sides but leaves queued items to be taken. Blocking is shown by waiting
 * kSettle and finding the other thread still stuck, after which the test does what should release
 * it.
 */
#include "util/queue.h"

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace wayfern::util {
namespace {

using std::chrono::milliseconds;

// Long enough for a thread that is not blocked to have got on; used only to show that one is.
constexpr milliseconds kSettle(50);

TEST(BoundedQueueTest, ItemsComeOutInTheOrderTheyWentIn) {
  BoundedQueue<int> queue(8);
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(queue.Push(i));
  EXPECT_EQ(queue.Size(), 8u);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(queue.Pop(), i);
  EXPECT_EQ(queue.TryPop(), std::nullopt);
}

TEST(BoundedQueueTest, AFullQueueBlocksThePoster) {
  BoundedQueue<int> queue(2);
  ASSERT_TRUE(queue.Push(1));
  ASSERT_TRUE(queue.Push(2));
  std::atomic<bool> pushed{false};
  std::thread poster([&] {
    EXPECT_TRUE(queue.Push(3));
    pushed = true;
  });
  std::this_thread::sleep_for(kSettle);
  EXPECT_FALSE(pushed);
  // Taking 1 frees a slot, which lets the waiting Push(3) finish. The join comes before pushed is
  // read again, so the flag is final by then.
  EXPECT_EQ(queue.Pop(), 1);
  poster.join();
  EXPECT_TRUE(pushed);
  EXPECT_EQ(queue.Pop(), 2);
  EXPECT_EQ(queue.Pop(), 3);
}

TEST(BoundedQueueTest, CapacityZeroHoldsOneItem) {
  // Taken literally, a capacity of 0 would make the first Push wait for good.
  BoundedQueue<int> queue(0);
  ASSERT_TRUE(queue.Push(1));
  // launch::async forces a thread of its own. A deferred call would not start until get(), and
  // wait_for would report deferred, not timeout.
  auto second = std::async(std::launch::async, [&] { return queue.Push(2); });
  EXPECT_EQ(second.wait_for(kSettle), std::future_status::timeout);
  EXPECT_EQ(queue.Pop(), 1);
  EXPECT_TRUE(second.get());
}

TEST(BoundedQueueTest, WakeMakesOnePopReturnNothing) {
  BoundedQueue<int> queue(4);
  auto waiting = std::async(std::launch::async, [&] { return queue.Pop(); });
  EXPECT_EQ(waiting.wait_for(kSettle), std::future_status::timeout);
  queue.Wake();
  EXPECT_EQ(waiting.get(), std::nullopt);

  // Wake-ups that nobody has taken yet count once.
  queue.Wake();
  queue.Wake();
  EXPECT_EQ(queue.Pop(), std::nullopt);
  ASSERT_TRUE(queue.Push(7));
  EXPECT_EQ(queue.Pop(), 7);
}

TEST(BoundedQueueTest, TryPopTakesItemsAndLeavesWakeUps) {
  BoundedQueue<int> queue(4);
  queue.Wake();
  EXPECT_EQ(queue.TryPop(), std::nullopt);
  ASSERT_TRUE(queue.Push(1));
  EXPECT_EQ(queue.TryPop(), 1);
  EXPECT_EQ(queue.Pop(), std::nullopt);  // the wake-up is still there
}

// A ticker that wakes the consumer before every Pop must not hold up the items, and a steady
// stream of items must not hold up the ticks.
TEST(BoundedQueueTest, ItemsAndWakeUpsDoNotStarveEachOther) {
  BoundedQueue<int> queue(16);
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(queue.Push(i));
  std::vector<int> items;
  int wakes = 0;
  int run = 0;  // consecutive results of the same kind
  bool last_was_wake = false;
  while (items.size() < 10) {
    // Pending wake-ups count once, so calling this on each round does not pile them up.
    queue.Wake();
    std::optional<int> item = queue.Pop();
    bool wake = !item.has_value();
    // Results must alternate, so run stays at 1. If the first result is an item it matches the
    // initial false and gives 0 + 1 = 1; if it is a wake-up, run is set to 1.
    run = wake == last_was_wake ? run + 1 : 1;
    last_was_wake = wake;
    EXPECT_LE(run, 1) << "two of a kind in a row while the other kind waited";
    if (wake) {
      ++wakes;
    } else {
      items.push_back(*item);
    }
  }
  EXPECT_EQ(items, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
  // Ten alternating items have nine gaps with a wake-up in each; whether one also precedes the
  // first item is left open.
  EXPECT_GE(wakes, 9);
}

TEST(BoundedQueueTest, CloseReleasesEveryoneAndDrainsWhatIsLeft) {
  BoundedQueue<int> queue(1);
  ASSERT_TRUE(queue.Push(1));
  auto blocked_poster = std::async(std::launch::async, [&] { return queue.Push(2); });
  EXPECT_EQ(blocked_poster.wait_for(kSettle), std::future_status::timeout);
  queue.Close();
  EXPECT_FALSE(blocked_poster.get());
  EXPECT_FALSE(queue.Push(3));
  // The refused 2 and 3 were not queued, so 1 is the last item. Unlike a wake-up, the closed state
  // is not used up by one Pop.
  EXPECT_EQ(queue.Pop(), 1);
  EXPECT_EQ(queue.Pop(), std::nullopt);
  EXPECT_EQ(queue.Pop(), std::nullopt);

  BoundedQueue<int> empty(1);
  auto blocked_taker = std::async(std::launch::async, [&] { return empty.Pop(); });
  EXPECT_EQ(blocked_taker.wait_for(kSettle), std::future_status::timeout);
  empty.Close();
  EXPECT_EQ(blocked_taker.get(), std::nullopt);
}

TEST(BoundedQueueTest, ManyPostersKeepTheirOwnOrder) {
  constexpr int kPosters = 4;
  constexpr int kEach = 2000;
  BoundedQueue<std::pair<int, int>> queue(8);
  std::vector<std::thread> posters;
  for (int poster = 0; poster < kPosters; ++poster) {
    // poster is captured by value because the loop changes it while the threads are already
    // running.
    posters.emplace_back([&, poster] {
      for (int i = 0; i < kEach; ++i) ASSERT_TRUE(queue.Push({poster, i}));
    });
  }
  std::thread ticker([&] {
    for (int i = 0; i < 500; ++i) queue.Wake();
  });
  std::vector<int> next(kPosters, 0);
  int received = 0;
  while (received < kPosters * kEach) {
    auto item = queue.Pop();
    // An empty result here is one of the ticker's wake-ups, not the end, so it does not count
    // toward received.
    if (!item) continue;
    // next holds the number expected from each poster. Order between different posters is not
    // checked, since they race.
    ASSERT_EQ(item->second, next[item->first]) << "poster " << item->first;
    ++next[item->first];
    ++received;
    EXPECT_LE(queue.Size(), 8u);
  }
  for (auto& poster : posters) poster.join();
  ticker.join();
}

}  // namespace
}  // namespace wayfern::util
