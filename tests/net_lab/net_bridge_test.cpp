// The network lab for real: UDP between its two namespaces crosses the bridge, which loses,
// delays, limits and cuts it as told and counts what it did; names left by ended runs are
// removed and a lab removes its own.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

#include "support/net_lab.h"
#include "support/process.h"

namespace wayfern::testing {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr std::uint16_t kPort = 5004;

// A UDP socket bound in the namespace, made on a thread of its own so that this thread stays
// where it is (a socket belongs to the namespace it was made in).
int UdpSocketIn(const std::string& ns, const char* address) {
  int made = -1;
  std::thread([&] {
    int fd = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) return;
    close(fd);
    made = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int buffer = 4 << 20;
    setsockopt(made, SOL_SOCKET, SO_RCVBUFFORCE, &buffer, sizeof buffer);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(kPort);
    inet_pton(AF_INET, address, &local.sin_addr);
    if (bind(made, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      close(made);
      made = -1;
    }
  }).join();
  return made;
}

struct Datagram {
  std::int64_t index;
  Clock::time_point sent;
};

class NetBridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = NetLab::Unavailable()) GTEST_SKIP() << *why;
    auto lab = NetLab::Create();
    ASSERT_TRUE(lab.ok()) << lab.error().text;
    lab_ = std::move(*lab);
    a_ = UdpSocketIn(lab_->NamespaceA(), NetLab::kAddressA);
    b_ = UdpSocketIn(lab_->NamespaceB(), NetLab::kAddressB);
    ASSERT_GE(a_, 0);
    ASSERT_GE(b_, 0);
  }

  void TearDown() override {
    for (int fd : {a_, b_}) {
      if (fd >= 0) close(fd);
    }
  }

  // Sends `count` datagrams of `size` bytes from one side to the other, `gap` apart (none: as
  // fast as the socket takes them); payloads start with 'x' unless given.
  void SendFrom(int fd, const char* to, int count, std::size_t size, std::chrono::microseconds gap,
                std::uint8_t first = 'x') {
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(kPort);
    inet_pton(AF_INET, to, &peer.sin_addr);
    std::vector<std::uint8_t> payload(size, 0);
    auto start = Clock::now();
    for (std::int64_t i = 0; i < count; ++i) {
      Datagram stamp{i, Clock::now()};
      payload[0] = first;
      std::memcpy(payload.data() + 16, &stamp, sizeof stamp);
      sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&peer),
             sizeof peer);
      if (gap.count() > 0) std::this_thread::sleep_until(start + gap * (i + 1));
    }
  }

  // Everything that arrives until nothing has come for `quiet`: with its arrival time.
  std::vector<std::pair<Datagram, Clock::time_point>> Receive(int fd, milliseconds quiet) {
    std::vector<std::pair<Datagram, Clock::time_point>> got;
    std::uint8_t buffer[2048];
    for (;;) {
      pollfd wait = {fd, POLLIN, 0};
      if (poll(&wait, 1, static_cast<int>(quiet.count())) <= 0) return got;
      ssize_t size = recv(fd, buffer, sizeof buffer, 0);
      if (size < static_cast<ssize_t>(16 + sizeof(Datagram))) continue;
      Datagram stamp;
      std::memcpy(&stamp, buffer + 16, sizeof stamp);
      got.push_back({stamp, Clock::now()});
    }
  }

  util::Json Counters(const char* direction) {
    auto stats = lab_->Stats();
    EXPECT_TRUE(stats.ok()) << stats.error().text;
    return stats.ok() ? (*stats)[direction] : util::Json::object();
  }

  std::unique_ptr<NetLab> lab_;
  int a_ = -1;
  int b_ = -1;
};

TEST_F(NetBridgeTest, LossIsMadeInTheChosenDirectionsOnly) {
  struct Case {
    const char* command;
    int lowAB, highAB;  // lost of 1000 from a to b
    int lowBA, highBA;
  } cases[] = {
      {"loss 0", 0, 0, 0, 0},
      {"loss 10 a>b", 60, 140, 0, 0},
      {"loss 10", 60, 140, 60, 140},
      {"loss 100 b>a", 0, 0, 1000, 1000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    ASSERT_TRUE(lab_->Clear().ok());
    ASSERT_TRUE(lab_->Set(c.command).ok());
    auto before = lab_->Stats();
    ASSERT_TRUE(before.ok());
    std::thread sender([&] {
      SendFrom(a_, NetLab::kAddressB, 1000, 200, std::chrono::microseconds(200));
      SendFrom(b_, NetLab::kAddressA, 1000, 200, std::chrono::microseconds(200));
    });
    auto atB = Receive(b_, milliseconds(1500));
    auto atA = Receive(a_, milliseconds(300));
    sender.join();
    int lostAB = 1000 - static_cast<int>(atB.size());
    int lostBA = 1000 - static_cast<int>(atA.size());
    EXPECT_GE(lostAB, c.lowAB);
    EXPECT_LE(lostAB, c.highAB);
    EXPECT_GE(lostBA, c.lowBA);
    EXPECT_LE(lostBA, c.highBA);
    auto after = lab_->Stats();
    ASSERT_TRUE(after.ok());
    std::int64_t counted =
        (*after)["a>b"]["lost"].get<std::int64_t>() - (*before)["a>b"]["lost"].get<std::int64_t>();
    EXPECT_EQ(counted, lostAB) << "the bridge's own count of what it lost";
    EXPECT_EQ((*after)["kernelDrops"], 0);
  }
}

TEST_F(NetBridgeTest, DelayHoldsEachDirectionForItsTime) {
  for (int delay : {0, 40}) {
    SCOPED_TRACE(delay);
    ASSERT_TRUE(lab_->Set("delay " + std::to_string(delay)).ok());
    std::thread sender([&] { SendFrom(a_, NetLab::kAddressB, 50, 200, milliseconds(5)); });
    auto got = Receive(b_, milliseconds(500));
    sender.join();
    ASSERT_EQ(got.size(), 50u);
    std::vector<double> delays;
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].first.index, static_cast<std::int64_t>(i)) << "order is kept";
      delays.push_back(
          std::chrono::duration<double, std::milli>(got[i].second - got[i].first.sent).count());
    }
    std::sort(delays.begin(), delays.end());
    EXPECT_GE(delays.front(), delay);
    // The median allows for a loaded machine; the bridge adds well under a millisecond.
    EXPECT_LT(delays[delays.size() / 2], delay + 20.0);
  }
}

TEST_F(NetBridgeTest, ARateLimitCarriesItsRateAndDropsWhatOverflowsItsQueue) {
  ASSERT_TRUE(lab_->Set("rate 2000").ok());
  ASSERT_TRUE(lab_->Set("queue 100").ok());
  // 2 MB offered at about 10 Mbit/s for a link of 2 Mbit/s.
  std::thread sender(
      [&] { SendFrom(a_, NetLab::kAddressB, 1600, 1250, std::chrono::microseconds(1000)); });
  auto got = Receive(b_, milliseconds(500));
  sender.join();
  ASSERT_GT(got.size(), 100u);
  double seconds = std::chrono::duration<double>(got.back().second - got.front().second).count();
  double bits = static_cast<double>(got.size() - 1) * (1250 + 42) * 8;
  EXPECT_NEAR(bits / seconds / 1e6, 2.0, 0.2) << "Mbit/s on the wire";
  util::Json counters = Counters("a>b");
  EXPECT_GT(counters["overflow"].get<int>(), 0);
  EXPECT_EQ(counters["overflow"].get<std::size_t>() + got.size(), 1600u);
  EXPECT_LE(counters["peakQueueBytes"].get<int>(), 25000);
}

TEST_F(NetBridgeTest, ACutStopsEverythingUntilTheLinkReturns) {
  ASSERT_TRUE(lab_->Set("cut on").ok());
  std::thread sender([&] { SendFrom(a_, NetLab::kAddressB, 100, 200, milliseconds(1)); });
  auto during = Receive(b_, milliseconds(400));
  sender.join();
  EXPECT_TRUE(during.empty());
  ASSERT_TRUE(lab_->Set("cut off").ok());
  SendFrom(a_, NetLab::kAddressB, 10, 200, {});
  EXPECT_EQ(Receive(b_, milliseconds(400)).size(), 10u);
  EXPECT_EQ(Counters("a>b")["cut"], 100);
}

TEST_F(NetBridgeTest, RtpIsCountedByKindWithItsResends) {
  // Three "RTP" datagrams with the same sequence number: the first is news, the others resends.
  SendFrom(a_, NetLab::kAddressB, 3, 200, {}, 0x80);
  SendFrom(a_, NetLab::kAddressB, 2, 200, {}, 0x16);
  EXPECT_EQ(Receive(b_, milliseconds(300)).size(), 5u);
  util::Json counters = Counters("a>b");
  EXPECT_EQ(counters["kinds"]["rtp"]["frames"], 3);
  EXPECT_EQ(counters["kinds"]["dtls"]["frames"], 2);
  EXPECT_EQ(counters["rtpResent"], 2);
  EXPECT_EQ(counters["frames"], 5) << "nothing but the test's own datagrams crossed";
}

TEST(NetLabTest, LeftoversOfEndedRunsAreRemovedAndALabRemovesItsOwn) {
  if (auto why = NetLab::Unavailable()) GTEST_SKIP() << *why;
  // The id of a process that has ended.
  pid_t gone = fork();
  if (gone == 0) _exit(0);
  waitpid(gone, nullptr, 0);
  std::string stale = "wfn" + std::to_string(gone) + "_0";
  std::string live = "wfn" + std::to_string(getpid()) + "_99";
  for (const auto& stem : {stale, live}) {
    ASSERT_TRUE(RunChecked({"ip", "netns", "add", stem + "a"}).ok());
    ASSERT_TRUE(
        RunChecked({"ip", "link", "add", stem + "ra", "type", "veth", "peer", "name", stem + "rb"})
            .ok());
  }
  std::string kept;
  {
    auto lab = NetLab::Create();
    ASSERT_TRUE(lab.ok()) << lab.error().text;
    EXPECT_FALSE(std::filesystem::exists("/run/netns/" + stale + "a"));
    EXPECT_FALSE(std::filesystem::exists("/sys/class/net/" + stale + "ra"));
    EXPECT_FALSE(std::filesystem::exists("/sys/class/net/" + stale + "rb"));
    EXPECT_TRUE(std::filesystem::exists("/run/netns/" + live + "a"));
    EXPECT_TRUE(std::filesystem::exists("/sys/class/net/" + live + "ra"));
    EXPECT_TRUE(std::filesystem::exists("/sys/class/net/" + live + "rb"));
    kept = (*lab)->NamespaceA();
    EXPECT_TRUE(std::filesystem::exists("/run/netns/" + kept));
  }
  EXPECT_FALSE(std::filesystem::exists("/run/netns/" + kept));
  EXPECT_FALSE(std::filesystem::exists("/sys/class/net/" + kept.substr(0, kept.size() - 1) + "ra"));
  (void)RunCommand({"ip", "netns", "del", live + "a"});
  (void)RunCommand({"ip", "link", "del", live + "ra"});
}

}  // namespace
}  // namespace wayfern::testing
