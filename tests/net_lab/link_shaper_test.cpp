// The test bridge's link on a made-up time line: what it drops, when what it keeps arrives,
// how much a rate limit lets through and what its counters say.
#include "support/net_bridge/link_shaper.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

namespace wayfern::testing {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::seconds;

const LinkTime kStart = LinkTime{} + seconds(1000);

void Put16(util::Bytes& out, std::uint16_t value) {
  out.push_back(static_cast<std::uint8_t>(value >> 8));
  out.push_back(static_cast<std::uint8_t>(value));
}

// An Ethernet frame carrying one UDP datagram with this payload, over IPv4 or IPv6.
util::Bytes UdpFrame(const util::Bytes& payload, bool ipv6 = false, std::uint16_t fragment = 0) {
  util::Bytes frame(12, 0x02);
  Put16(frame, ipv6 ? 0x86dd : 0x0800);
  if (ipv6) {
    frame.insert(frame.end(), {0x60, 0, 0, 0});
    Put16(frame, static_cast<std::uint16_t>(8 + payload.size()));
    frame.insert(frame.end(), {17, 64});
    frame.insert(frame.end(), 32, 0);
  } else {
    frame.insert(frame.end(), {0x45, 0});
    Put16(frame, static_cast<std::uint16_t>(28 + payload.size()));
    frame.insert(frame.end(), {0, 0});
    Put16(frame, fragment);
    frame.insert(frame.end(), {64, 17, 0, 0, 10, 0, 0, 1, 10, 0, 0, 2});
  }
  frame.insert(frame.end(), {0x13, 0x88, 0x13, 0x89});
  Put16(frame, static_cast<std::uint16_t>(8 + payload.size()));
  frame.insert(frame.end(), {0, 0});
  frame.insert(frame.end(), payload.begin(), payload.end());
  return frame;
}

util::Bytes RtpPayload(std::uint16_t sequence, std::uint32_t ssrc = 0x11223344) {
  util::Bytes rtp = {0x80, 102};
  Put16(rtp, sequence);
  rtp.insert(rtp.end(), {0, 0, 0, 1});
  Put16(rtp, static_cast<std::uint16_t>(ssrc >> 16));
  Put16(rtp, static_cast<std::uint16_t>(ssrc));
  rtp.resize(100, 0xaa);
  return rtp;
}

util::Bytes Sized(std::size_t size) {
  util::Bytes frame = UdpFrame(RtpPayload(1));
  frame.resize(size, 0);
  return frame;
}

// Every delivery: when it happened (on the polled time line) and the frame's size.
struct Delivery {
  LinkTime at;
  std::size_t size;
};

// Polls the link every `step` until `until`, as the bridge's loop would, and records what
// comes out.
std::vector<Delivery> RunUntil(LinkShaper& link, LinkTime until, microseconds step) {
  std::vector<Delivery> out;
  for (LinkTime now = kStart; now <= until; now += step) {
    link.TakeDue(now, [&](util::ByteView frame) { out.push_back({now, frame.size()}); });
  }
  return out;
}

TEST(LinkShaperTest, FramesAreClassifiedByTheirUdpPayload) {
  util::Bytes arp(12, 0xff);
  Put16(arp, 0x0806);
  arp.resize(42, 0);
  util::Bytes tcp = UdpFrame({0x80, 102, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0});
  tcp[14 + 9] = 6;
  struct Case {
    const char* name;
    util::Bytes frame;
    FrameKind kind;
  } cases[] = {
      {"STUN binding request", UdpFrame({0x00, 0x01, 0x00, 0x00}), FrameKind::kStun},
      {"DTLS handshake", UdpFrame({0x16, 0xfe, 0xfd}), FrameKind::kDtls},
      {"RTP, payload type 102", UdpFrame(RtpPayload(7)), FrameKind::kRtp},
      {"RTP with the marker bit", UdpFrame({0x80, 0x80 | 102, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0}),
       FrameKind::kRtp},
      {"RTCP receiver report", UdpFrame({0x81, 201, 0, 7, 0, 0, 0, 1, 0, 0, 0, 2}),
       FrameKind::kRtcp},
      {"RTCP NACK", UdpFrame({0x81, 205, 0, 3, 0, 0, 0, 1, 0, 0, 0, 2}), FrameKind::kRtcp},
      {"RTP over IPv6", UdpFrame(RtpPayload(9), true), FrameKind::kRtp},
      {"a later IPv4 fragment", UdpFrame(RtpPayload(9), false, 185), FrameKind::kOther},
      {"RTP too short for its header", UdpFrame({0x80, 102, 0, 1}), FrameKind::kOther},
      {"ARP", arp, FrameKind::kOther},
      {"TCP", tcp, FrameKind::kOther},
      {"a runt frame", util::Bytes(10, 0), FrameKind::kOther},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Classify(c.frame), c.kind) << c.name;
  }
}

// The UDP checksum over the pseudo-header, computed from scratch.
std::uint16_t UdpChecksum(const util::Bytes& frame) {
  std::uint32_t sum = 0;
  auto word = [&](std::size_t at) {
    return static_cast<std::uint32_t>(frame[at] << 8 | frame[at + 1]);
  };
  for (std::size_t at = 26; at < 34; at += 2) sum += word(at);  // addresses
  std::size_t length = frame.size() - 34;
  sum += 17 + static_cast<std::uint32_t>(length);
  for (std::size_t at = 34; at < frame.size(); at += 2) {
    if (at == 40) continue;  // the checksum field itself
    sum += at + 1 < frame.size() ? word(at) : static_cast<std::uint32_t>(frame[at] << 8);
  }
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

TEST(LinkShaperTest, AChecksumLeftToTheInterfaceIsCompleted) {
  for (std::size_t payload : {12u, 13u, 200u, 1001u}) {
    SCOPED_TRACE(payload);
    util::Bytes frame = UdpFrame(RtpPayload(5));
    frame.resize(42 + payload, 0x5a);
    frame[38] = static_cast<std::uint8_t>((8 + payload) >> 8);
    frame[39] = static_cast<std::uint8_t>(8 + payload);
    std::uint16_t expected = UdpChecksum(frame);
    // What the sender leaves in the field: the pseudo-header's folded sum.
    std::uint32_t pseudo = 0x0a00 + 0x0001 + 0x0a00 + 0x0002 + 17 + 8 + payload;
    while (pseudo >> 16) pseudo = (pseudo & 0xffff) + (pseudo >> 16);
    frame[40] = static_cast<std::uint8_t>(pseudo >> 8);
    frame[41] = static_cast<std::uint8_t>(pseudo);
    ASSERT_TRUE(CompleteChecksum(frame, 34, 6));
    EXPECT_EQ(frame[40] << 8 | frame[41], expected);
  }
  util::Bytes runt(30, 0);
  EXPECT_FALSE(CompleteChecksum(runt, 34, 6));
  EXPECT_FALSE(CompleteChecksum(runt, 20, 9));
}

TEST(LinkShaperTest, AClearLinkDeliversAtOnceAndADelayedOneAfterItsDelayInOrder) {
  for (auto delay : {microseconds(0), microseconds(40000)}) {
    SCOPED_TRACE(delay.count());
    LinkShaper link(1);
    link.Set({.delay = delay});
    for (int i = 0; i < 3; ++i) link.Offer(Sized(100 + i), kStart + milliseconds(i));
    ASSERT_TRUE(link.NextDue());
    EXPECT_EQ(*link.NextDue(), kStart + delay);
    std::vector<Delivery> out;
    auto take = [&](LinkTime now) {
      link.TakeDue(now, [&](util::ByteView f) { out.push_back({now, f.size()}); });
    };
    if (delay.count() > 0) {
      take(kStart + delay - microseconds(1));
      EXPECT_TRUE(out.empty());
    }
    take(kStart + delay + milliseconds(5));
    ASSERT_EQ(out.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(out[i].size, 100 + i);
    EXPECT_FALSE(link.NextDue());
    EXPECT_EQ(link.counters().all.sent, 3);
    EXPECT_EQ(link.counters().sentBytes, 303);
  }
}

TEST(LinkShaperTest, RandomLossDropsTheSetShare) {
  struct Case {
    double percent;
    int low, high;  // lost of 20000
  } cases[] = {{0, 0, 0}, {2, 340, 460}, {5, 880, 1120}, {100, 20000, 20000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.percent);
    LinkShaper link(42);
    link.Set({.lossPercent = c.percent});
    int delivered = 0;
    for (int i = 0; i < 20000; ++i) {
      link.Offer(UdpFrame(RtpPayload(static_cast<std::uint16_t>(i))), kStart);
      link.TakeDue(kStart, [&](util::ByteView) { ++delivered; });
    }
    const LinkCounters& counters = link.counters();
    EXPECT_GE(counters.all.lost, c.low);
    EXPECT_LE(counters.all.lost, c.high);
    EXPECT_EQ(counters.all.lost + delivered, 20000);
    EXPECT_EQ(counters.kinds[static_cast<int>(FrameKind::kRtp)].lost, counters.all.lost);
    EXPECT_EQ(counters.rtpResent, 0);
  }
}

TEST(LinkShaperTest, ARateLimitPassesItsRateAfterABurstAndDropsWhatItsQueueCannotHold) {
  struct Case {
    const char* name;
    std::int64_t rate;
    milliseconds queue;
    int frames;  // of 1000 bytes, all offered at the start
  } cases[] = {
      {"1 Mbit/s, room for all", 1'000'000, milliseconds(2000), 200},
      {"2 Mbit/s, room for all", 2'000'000, milliseconds(2000), 400},
      {"1 Mbit/s, 100 ms of queue", 1'000'000, milliseconds(100), 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LinkShaper link(1);
    link.Set({.rateBitsPerSecond = c.rate, .queue = c.queue});
    for (int i = 0; i < c.frames; ++i) link.Offer(Sized(1000), kStart);
    std::int64_t limit = c.rate / 8 * c.queue.count() / 1000;
    EXPECT_LE(link.counters().peakQueueBytes, limit);
    std::int64_t kept = c.frames - link.counters().all.overflow;
    EXPECT_EQ(link.QueuedBytes(), kept * 1000 - 3000) << "three frames fit the first burst";
    // The queue holds what fits its limit; three frames left at once with the first burst.
    EXPECT_EQ(kept, std::min<std::int64_t>(c.frames, limit / 1000 + 3));

    auto out = RunUntil(link, kStart + seconds(3), microseconds(250));
    ASSERT_EQ(static_cast<std::int64_t>(out.size()), kept);
    // After the burst one frame leaves per 8000 bits of the rate.
    auto gap = std::chrono::nanoseconds(8000 * std::int64_t{1'000'000'000} / c.rate);
    for (std::size_t i = 3; i < out.size(); ++i) {
      auto due = kStart + gap * static_cast<std::int64_t>(i - 2);
      EXPECT_GE(out[i].at, due) << i;
      EXPECT_LT(out[i].at, due + microseconds(250)) << i;
    }
  }
}

TEST(LinkShaperTest, TheRateCountsFromTheLastDepartureNotFromWhenTheLinkIsPolled) {
  // Polled only every 20 ms, a 1 Mbit/s link still carries 125 kB in a second.
  LinkShaper link(1);
  link.Set({.rateBitsPerSecond = 1'000'000, .queue = milliseconds(2000)});
  for (int i = 0; i < 200; ++i) link.Offer(Sized(1000), kStart);
  auto out = RunUntil(link, kStart + seconds(1), microseconds(20000));
  EXPECT_EQ(out.size(), 125u + 3);
}

TEST(LinkShaperTest, LiftingTheRateLimitReleasesItsQueue) {
  LinkShaper link(1);
  link.Set({.rateBitsPerSecond = 100'000, .queue = milliseconds(5000)});
  for (int i = 0; i < 20; ++i) link.Offer(Sized(1000), kStart);
  EXPECT_GT(link.QueuedBytes(), 0);
  link.Set({.delay = milliseconds(10)});
  EXPECT_EQ(link.QueuedBytes(), 0);
  std::size_t count = 0;
  link.TakeDue(kStart + milliseconds(10), [&](util::ByteView) { ++count; });
  EXPECT_EQ(count, 20u);
}

TEST(LinkShaperTest, ACutDropsWhatArrivesAndWhatIsInFlight) {
  LinkShaper link(1);
  link.Set({.delay = milliseconds(50)});
  link.Offer(Sized(200), kStart);
  link.Set({.delay = milliseconds(50), .cut = true});
  link.Offer(Sized(200), kStart + milliseconds(10));
  std::size_t count = 0;
  auto count_all = [&](util::ByteView) { ++count; };
  link.TakeDue(kStart + milliseconds(100), count_all);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(link.counters().all.cut, 2);
  link.Set({.delay = milliseconds(50)});
  link.Offer(Sized(200), kStart + milliseconds(200));
  link.TakeDue(kStart + milliseconds(250), count_all);
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(link.counters().all.frames, 3);
}

TEST(LinkShaperTest, AnRtpSequenceNumberSeenAgainInItsStreamIsAResend) {
  LinkShaper link(1);
  for (std::uint16_t sequence = 65530; sequence != 10; ++sequence) {
    link.Offer(UdpFrame(RtpPayload(sequence)), kStart);
  }
  EXPECT_EQ(link.counters().rtpResent, 0) << "the wrap from 65535 to 0 is no resend";
  link.Offer(UdpFrame(RtpPayload(65533)), kStart);
  link.Offer(UdpFrame(RtpPayload(3)), kStart);
  link.Offer(UdpFrame(RtpPayload(3)), kStart);
  link.Offer(UdpFrame(RtpPayload(3, 0x55667788)), kStart);
  EXPECT_EQ(link.counters().rtpResent, 3);
}

TEST(LinkShaperTest, CommandsParseIntoTheirSettingAndDirection) {
  struct Case {
    const char* line;
    BridgeCommand::Verb verb;
    double value;
    bool toB, toA;
  } cases[] = {
      {"loss 2", BridgeCommand::Verb::kLoss, 2, true, true},
      {"loss 0.5 a>b", BridgeCommand::Verb::kLoss, 0.5, true, false},
      {"delay 40 b>a", BridgeCommand::Verb::kDelay, 40, false, true},
      {"  rate   2000 ", BridgeCommand::Verb::kRate, 2000, true, true},
      {"queue 50", BridgeCommand::Verb::kQueue, 50, true, true},
      {"cut on", BridgeCommand::Verb::kCut, 1, true, true},
      {"cut off a>b", BridgeCommand::Verb::kCut, 0, true, false},
      {"stats", BridgeCommand::Verb::kStats, 0, true, true},
      {"quit", BridgeCommand::Verb::kQuit, 0, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto parsed = ParseBridgeCommand(c.line);
    ASSERT_TRUE(parsed.ok()) << parsed.error().text;
    EXPECT_EQ(parsed->verb, c.verb);
    EXPECT_EQ(parsed->value, c.value);
    EXPECT_EQ(parsed->toB, c.toB);
    EXPECT_EQ(parsed->toA, c.toA);
  }
  for (const char* bad : {"", "jitter 5", "loss", "loss x", "loss -1", "loss 101", "loss 2 up",
                          "loss 2 a>b b>a", "delay 1e999", "delay 5ms", "cut maybe", "stats 1"}) {
    SCOPED_TRACE(bad);
    auto parsed = ParseBridgeCommand(bad);
    ASSERT_FALSE(parsed.ok());
    EXPECT_THAT(parsed.error().text, ::testing::EndsWith("."));
  }
}

TEST(LinkShaperTest, CommandsChangeOnlyTheirOwnSetting) {
  LinkConditions conditions{.lossPercent = 1, .delay = milliseconds(5)};
  for (const char* line : {"delay 40", "rate 2000", "queue 60", "cut on"}) {
    ApplyBridgeCommand(*ParseBridgeCommand(line), conditions);
  }
  EXPECT_EQ(conditions.lossPercent, 1);
  EXPECT_EQ(conditions.delay, milliseconds(40));
  EXPECT_EQ(conditions.rateBitsPerSecond, 2'000'000);
  EXPECT_EQ(conditions.queue, milliseconds(60));
  EXPECT_TRUE(conditions.cut);
  ApplyBridgeCommand(*ParseBridgeCommand("cut off"), conditions);
  EXPECT_FALSE(conditions.cut);
}

}  // namespace
}  // namespace wayfern::testing
