#include "session/rtp_history.h"

#include <gtest/gtest.h>

#include <vector>

namespace wayfern::host {
namespace {

util::Bytes PacketFor(std::uint32_t n) {
  return util::Bytes(20 + n % 7, static_cast<std::uint8_t>(n));
}

// Adds `count` packets from `first` on (wrapping), each with its own contents.
void AddRun(RtpHistory& history, std::uint16_t first, std::uint32_t count) {
  for (std::uint32_t i = 0; i < count; ++i) {
    const auto sequence = static_cast<std::uint16_t>(first + i);
    history.Add(sequence, PacketFor(sequence));
  }
}

TEST(RtpHistory, KeepsTheLast1024AcrossTheWrap) {
  struct Case {
    const char* name;
    std::uint16_t first;
    std::uint32_t count;
    std::vector<std::uint16_t> held;
    std::vector<std::uint16_t> gone;
  };
  const std::vector<Case> cases = {
      {"nothing added", 0, 0, {}, {0, 1, 65535}},
      {"a few", 10, 3, {10, 11, 12}, {9, 13, 0}},
      {"exactly full", 0, 1024, {0, 512, 1023}, {1024, 65535}},
      {"one evicted", 0, 1025, {1, 1024}, {0, 1025}},
      {"across the wrap", 65000, 1036, {65012, 65535, 0, 499}, {65011, 500, 64999}},
      {"round the whole space", 7, 70000, {4470, 3447}, {3446, 4471}},
  };
  for (const Case& c : cases) {
    RtpHistory history;
    AddRun(history, c.first, c.count);
    util::Bytes out;
    for (std::uint16_t sequence : c.held) {
      ASSERT_TRUE(history.Copy(sequence, out)) << c.name << " " << sequence;
      EXPECT_EQ(out, PacketFor(sequence)) << c.name << " " << sequence;
    }
    for (std::uint16_t sequence : c.gone) {
      EXPECT_FALSE(history.Copy(sequence, out)) << c.name << " " << sequence;
    }
  }
}

// A viewer repeats its NACK until the packet arrives: a resend on its way is not sent twice,
// a packet added again under its number may be resent at once, and Copy never counts.
TEST(RtpHistory, AResendIsNotRepeatedWithinTheGap) {
  using std::chrono::milliseconds;
  const util::MonoTime t0{std::chrono::hours(1)};
  const milliseconds gap(40);
  RtpHistory history;
  AddRun(history, 100, 10);
  util::Bytes out;
  struct Step {
    const char* name;
    std::uint16_t sequence;
    milliseconds at;
    bool resent;
  };
  const Step steps[] = {
      {"first ask", 103, milliseconds(0), true},
      {"asked again at once", 103, milliseconds(1), false},
      {"just inside the gap", 103, milliseconds(39), false},
      {"another packet", 104, milliseconds(39), true},
      {"the gap has passed", 103, milliseconds(40), true},
      {"never sent", 200, milliseconds(50), false},
  };
  for (const Step& step : steps) {
    EXPECT_EQ(history.CopyForResend(step.sequence, t0 + step.at, gap, out), step.resent)
        << step.name;
    if (step.resent) {
      EXPECT_EQ(out, PacketFor(step.sequence)) << step.name;
    }
  }
  EXPECT_TRUE(history.Copy(103, out));
  history.Add(103, PacketFor(103));  // the number came round again with a new packet
  EXPECT_TRUE(history.CopyForResend(103, t0 + milliseconds(41), gap, out));
}

TEST(RtpHistory, OversizedPacketIsNotKept) {
  RtpHistory history;
  history.Add(5, util::Bytes(kMaxRtpPacketSize, 1));
  history.Add(6, util::Bytes(kMaxRtpPacketSize + 1, 2));
  util::Bytes out;
  EXPECT_TRUE(history.Copy(5, out));
  EXPECT_EQ(out.size(), kMaxRtpPacketSize);
  EXPECT_FALSE(history.Copy(6, out));
  // Its slot no longer answers for the packet that was there before.
  history.Add(6 + 1024, util::Bytes(kMaxRtpPacketSize + 1, 3));
  EXPECT_FALSE(history.Copy(6 + 1024, out));
}

TEST(RtpHistory, SkippedNumbersAreNotFound) {
  RtpHistory history;
  history.Add(100, PacketFor(100));
  history.Add(1124, PacketFor(1124));  // the same slot, 1024 later
  util::Bytes out;
  EXPECT_FALSE(history.Copy(100, out));
  EXPECT_TRUE(history.Copy(1124, out));
  EXPECT_FALSE(history.Copy(1123, out));
}

}  // namespace
}  // namespace wayfern::host
