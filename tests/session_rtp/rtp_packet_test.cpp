#include "session/rtp_packet.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <vector>

namespace wayfern::host {
namespace {

using std::chrono::nanoseconds;

util::Bytes Write(const RtpHeader& header, const RtpExtensions& extensions,
                  const RtpPayload& payload, std::size_t room = kMaxRtpPacketSize) {
  util::Bytes out(room);
  out.resize(WriteRtpPacket(out, header, extensions, payload));
  return out;
}

TEST(RtpPacket, HeaderAndExtensionBytes) {
  const util::Bytes body = {0xAA, 0xBB};
  const RtpPayload payload{{0x7C, 0x85}, 2, body};
  const RtpHeader header{104, true, 0xBEEF, 0x01020304, 0xCAFEF00D};
  const util::Bytes fixed = {0x80, 0x80 | 104, 0xBE, 0xEF, 1, 2, 3, 4, 0xCA, 0xFE, 0xF0, 0x0D};

  struct Case {
    const char* name;
    RtpHeader header;
    RtpExtensions extensions;
    util::Bytes want;
  };
  auto with = [&](std::uint8_t first, util::Bytes extension) {
    util::Bytes packet = fixed;
    packet[0] = first;
    packet.insert(packet.end(), extension.begin(), extension.end());
    packet.insert(packet.end(), {0x7C, 0x85, 0xAA, 0xBB});
    return packet;
  };
  RtpHeader plain = header;
  plain.marker = false;
  plain.payloadType = 0;
  util::Bytes plainBytes = with(0x80, {});
  plainBytes[1] = 0;
  RtpHeader padded = header;
  padded.padding = 3;
  auto withPadding = [](util::Bytes packet) {
    packet.insert(packet.end(), {0, 0, 3});
    return packet;
  };
  const std::vector<Case> cases = {
      {"no extension", header, {}, with(0x80, {})},
      {"marker clear, payload type 0", plain, {}, plainBytes},
      {"abs-send-time",
       header,
       {3, 0x123456},
       with(0x90, {0xBE, 0xDE, 0, 1, 0x32, 0x12, 0x34, 0x56})},
      {"value above 24 bits is cut",
       header,
       {3, 0xFF123456},
       with(0x90, {0xBE, 0xDE, 0, 1, 0x32, 0x12, 0x34, 0x56})},
      {"abs-send-time and playout delay 0/0",
       header,
       {3, 0x123456, 5, 0, 0},
       with(0x90, {0xBE, 0xDE, 0, 2, 0x32, 0x12, 0x34, 0x56, 0x52, 0, 0, 0})},
      {"playout delay alone, 100 ms to 1 s",
       header,
       {0, 0, 14, 10, 100},
       with(0x90, {0xBE, 0xDE, 0, 1, 0xE2, 0x00, 0xA0, 0x64})},
      {"padding: the P bit, zeros, and the count last", padded, {}, withPadding(with(0xA0, {}))},
      {"padding after the extension block",
       padded,
       {3, 0x123456},
       withPadding(with(0xB0, {0xBE, 0xDE, 0, 1, 0x32, 0x12, 0x34, 0x56}))},
      {"playout delay of 12 bits each",
       header,
       {0, 0, 1, 0xFFFF, 0x1FFF},
       with(0x90, {0xBE, 0xDE, 0, 1, 0x12, 0xFF, 0xFF, 0xFF})},
  };
  for (const Case& c : cases) {
    const util::Bytes packet = Write(c.header, c.extensions, payload);
    EXPECT_EQ(packet, c.want) << c.name;
    EXPECT_EQ(packet.size(),
              kRtpHeaderSize + RtpExtensionSize(c.extensions) + payload.size() + c.header.padding)
        << c.name;
  }
}

TEST(RtpPacket, RefusesWhatCannotBeWritten) {
  const util::Bytes body(100, 1);
  const RtpPayload payload{{}, 0, body};
  const RtpExtensions both{1, 0, 2, 0, 0};
  EXPECT_EQ(Write({}, both, payload, 12 + 12 + 100).size(), 124u);
  EXPECT_TRUE(Write({}, both, payload, 12 + 12 + 99).empty());
  EXPECT_TRUE(Write({}, {}, payload, 11).empty());
  EXPECT_TRUE(Write({}, {15, 0}, payload).empty());  // 15 is reserved
  EXPECT_TRUE(Write({}, {0, 0, 15}, payload).empty());
  EXPECT_TRUE(Write({128, false, 0, 0, 0}, {}, payload).empty());
  // An empty payload is still a packet.
  EXPECT_EQ(Write({}, {}, RtpPayload{}).size(), kRtpHeaderSize);
}

// The NTP form computed the long way: 32.32 fixed point since 1900, bits 14 to 37.
std::uint32_t FromNtp(std::int64_t unixNanos) {
  const std::uint64_t seconds = static_cast<std::uint64_t>(unixNanos / 1'000'000'000) + 2208988800u;
  const std::uint64_t fraction =
      (static_cast<std::uint64_t>(unixNanos % 1'000'000'000) << 32) / 1'000'000'000;
  const std::uint64_t ntp = seconds << 32 | fraction;
  return static_cast<std::uint32_t>(ntp >> 14 & 0xFFFFFF);
}

TEST(RtpPacket, AbsSendTime) {
  struct Case {
    std::int64_t nanos;  // since 1970
    std::uint32_t want;
  };
  const std::vector<Case> cases = {
      {0, 0},
      {1'500'000'000, 0x60000},
      {3814, 0},  // one step is 2^-18 s, 3814.7 ns
      {3815, 1},
      {63'999'999'999, 0xFFFFFF},
      {64'000'000'000, 0},
      {65'250'000'000, 0x50000},
      {-1'000'000'000, 63u << 18},
      {-1, 0xFFFFFF},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AbsSendTime(util::WallTime(nanoseconds(c.nanos))), c.want) << c.nanos;
  }
  // Dates of this century against the long way round.
  for (std::int64_t nanos :
       {1'798'115'696'123'456'789LL, 1'700'000'000'999'999'999LL, 4'102'444'800'000'000'001LL}) {
    EXPECT_EQ(AbsSendTime(util::WallTime(nanoseconds(nanos))), FromNtp(nanos)) << nanos;
  }
}

TEST(RtpPacket, TimestampCountsAt90kHzAndWraps) {
  // The first moment of tick t: ceil(t * 10^9 / 90000) nanoseconds.
  auto tickStart = [](std::uint64_t t) {
    return nanoseconds(static_cast<std::int64_t>((t * 100000 + 8) / 9));
  };
  const std::uint64_t wrap = std::uint64_t{1} << 32;
  for (std::uint64_t t : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{90000}, wrap - 1, wrap,
                          wrap + 90000, 5 * wrap + 12345}) {
    EXPECT_EQ(RtpTimestamp(tickStart(t)), static_cast<std::uint32_t>(t)) << t;
    if (t > 0) {
      EXPECT_EQ(RtpTimestamp(tickStart(t) - nanoseconds(1)), static_cast<std::uint32_t>(t - 1))
          << t;
    }
  }
  EXPECT_EQ(RtpTimestamp(std::chrono::seconds(1)), 90000u);
  EXPECT_EQ(RtpTimestamp(std::chrono::milliseconds(33)), 2970u);
  // About 13.26 hours: the counter has come round to near 0 again.
  EXPECT_EQ(RtpTimestamp(std::chrono::hours(13) + std::chrono::minutes(16)), 3'432'704u);
}

}  // namespace
}  // namespace wayfern::host
