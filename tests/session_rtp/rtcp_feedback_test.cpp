/*
 * Checks the parser that turns compound RTCP packets from viewers into loss, estimate, key frame
 * and NACK events. The packet builders make the input; Parse runs the parser and Describe prints
 * the events as text for comparison. Valid and skipped packets are covered by one table, malformed
 * ones by another. The second table and the random damage test rely on the same rule: a compound
 * packet is taken whole or refused whole, with no events left behind from its good parts.
 */
#include "session/rtcp_feedback.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "rtcp_packets.h"

namespace wayfern::host {
namespace {

using namespace test;

// The four bytes differ and the top bit is set, so a wrong byte order or a signed conversion would
// show in the printed number.
constexpr std::uint32_t kVideo = 0xA1B2C3D4;

std::vector<std::string> Describe(const std::vector<RtcpEvent>& events) {
  std::vector<std::string> lines;
  for (const RtcpEvent& e : events) {
    const std::string ssrc = std::to_string(e.ssrc);
    switch (e.kind) {
      case RtcpEvent::Kind::Loss:
        // The parser gives loss as a fraction; times 256 it is the byte from the report again, so
        // 25 prints as 25.000000.
        lines.push_back("loss " + ssrc + " " + std::to_string(e.loss * 256));
        break;
      case RtcpEvent::Kind::Estimate:
        lines.push_back("estimate " + ssrc + " " + std::to_string(e.bitrate));
        break;
      case RtcpEvent::Kind::KeyFrame:
        lines.push_back("key " + ssrc);
        break;
      case RtcpEvent::Kind::Nack:
        lines.push_back("nack " + ssrc + " " + std::to_string(e.sequence));
        break;
    }
  }
  return lines;
}

std::vector<std::string> Parse(const util::Bytes& compound) {
  std::vector<RtcpEvent> events;
  const util::Status status = ParseRtcp(compound, events);
  // A refusal is recorded without stopping, so the caller's comparison still reports which row it
  // was.
  EXPECT_TRUE(status.ok()) << status.error().text;
  return Describe(events);
}

const std::string kV = std::to_string(kVideo);

TEST(RtcpFeedback, ReadsWhatViewersSend) {
  struct Case {
    const char* name;
    util::Bytes compound;
    std::vector<std::string> want;
  };
  // Worked values: a REMB of mantissa 156250 and exponent 4 is 156250 * 16 = 2500000 bit/s. NACK
  // mask bit n stands for the packet n + 1 after the first, so 100 with 0x8001 means 100, 101 and
  // 116. The mantissa 0x3FFFF shifted by 45 still fits int64; by 46 it does not, and the result is
  // held at INT64_MAX.
  const std::vector<Case> cases = {
      {"receiver report and REMB, as Chromium sends them",
       Compound({ReceiverReport(0x5EED, {{kVideo, 25}}), Remb(4, 156250, {kVideo})}),
       {"loss " + kV + " 25.000000", "estimate " + kV + " 2500000"}},
      {"receiver report without blocks", ReceiverReport(0x5EED, {}), {}},
      {"sender report with two blocks",
       SenderReport(1, {{kVideo, 0}, {7, 255}}),
       {"loss " + kV + " 0.000000", "loss 7 255.000000"}},
      {"NACK with a mask",
       Nack(kVideo, {{100, 0x8001}}),
       {"nack " + kV + " 100", "nack " + kV + " 101", "nack " + kV + " 116"}},
      {"NACK across the wrap",
       Nack(kVideo, {{65535, 0x0001}, {7, 0}}),
       {"nack " + kV + " 65535", "nack " + kV + " 0", "nack " + kV + " 7"}},
      {"PLI", Pli(kVideo), {"key " + kV}},
      {"FIR for two streams", Fir({kVideo, 9}), {"key " + kV, "key 9"}},
      {"REMB naming no stream", Remb(0, 200000, {}), {"estimate 0 200000"}},
      {"REMB of 0", Remb(20, 0, {kVideo}), {"estimate " + kV + " 0"}},
      {"REMB above int64, saturated",
       Remb(46, 0x3FFFF, {}),
       {"estimate 0 " + std::to_string(INT64_MAX)}},
      {"REMB just below the top of int64",
       Remb(45, 0x3FFFF, {}),
       {"estimate 0 " + std::to_string(std::int64_t{0x3FFFF} << 45)}},
      {"REMB of the largest exponent",
       Remb(63, 1, {}),
       {"estimate 0 " + std::to_string(INT64_MAX)}},
      {"skipped kinds around a PLI",
       Compound({Sdes(0x5EED), Feedback(15, 205, kVideo, {0, 1, 0, 2}), Rtcp(0, 204, {1, 2, 3, 4}),
                 Pli(kVideo), Rtcp(1, 203, {0, 0, 0x5E, 0xED}), Rtcp(0, 207, {})}),
       {"key " + kV}},
      {"application feedback other than REMB",
       Feedback(15, 206, 0, {'G', 'O', 'O', 'G', 1, 2, 3, 4}),
       {}},
      {"PSFB kinds not read (SLI, RPSI)",
       Compound({Feedback(2, 206, kVideo, {0, 0, 0, 0}), Feedback(3, 206, kVideo, {0, 0, 0, 0})}),
       {}},
      {"PLI with trailing bytes", Feedback(1, 206, kVideo, {1, 2, 3, 4}), {"key " + kV}},
      {"padding on the last packet",
       [] {
         // 0x20 is the padding bit, and the last byte counts four bytes of padding including
         // itself. What remains is the sender and the media SSRC 5.
         util::Bytes packet = Rtcp(0x20 | 1, 206, {0, 0, 0x5E, 0xED, 0, 0, 0, 5, 0, 0, 0, 4});
         return Compound({ReceiverReport(1, {}), packet});
       }(),
       {"key 5"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Parse(c.compound), c.want) << c.name;
  }
}

TEST(RtcpFeedback, NackFillingTheLargestPacket) {
  // 12 bytes of header and SSRCs, then 372 entries: exactly 1500 bytes.
  util::Bytes fci;
  // An entry names its first packet and the 16 after it. With a full mask and firsts 17 apart, the
  // entries join into the unbroken run 0 to 6323.
  for (int i = 0; i < 372; ++i) Put32(fci, std::uint32_t(i * 17) << 16 | 0xFFFF);
  const util::Bytes packet = Feedback(1, 205, kVideo, fci);
  // Ties the 372 entries to the parser's size limit; if the limit changes, the count must too.
  ASSERT_EQ(packet.size(), kMaxRtcpSize);
  std::vector<RtcpEvent> events;
  ASSERT_TRUE(ParseRtcp(packet, events).ok());
  ASSERT_EQ(events.size(), 372u * 17);
  for (std::size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(events[i].sequence, static_cast<std::uint16_t>(i));
  }
}

TEST(RtcpFeedback, RefusesMalformedPackets) {
  const util::Bytes pli = Pli(kVideo);
  // Both helpers take the packet by value, so the shared PLI stays intact from row to row.
  auto cut = [](util::Bytes bytes, std::size_t size) {
    bytes.resize(size);
    return bytes;
  };
  auto set = [](util::Bytes bytes, std::size_t at, std::uint8_t value) {
    bytes.at(at) = value;
    return bytes;
  };
  // Grows by eight bytes at a time from well-formed empty reports, so its size is the reason for
  // the refusal.
  util::Bytes tooLong = ReceiverReport(1, {});
  while (tooLong.size() <= kMaxRtcpSize) tooLong = Compound({tooLong, ReceiverReport(1, {})});

  struct Case {
    const char* name;
    util::Bytes compound;
  };
  // Byte 0 has the version in its top two bits and the count or format in the low five; bytes 2
  // and 3 are the length in words. Offset 16 in a REMB is its stream count, after 12 bytes of
  // header and SSRCs and the four-letter name. Offset 11 is the last byte of a 12-byte packet,
  // where the padding count is read. In the last row the leading PLI is valid, yet its event must
  // not appear.
  const std::vector<Case> cases = {
      {"empty", {}},
      {"three bytes", {0x80, 201, 0}},
      {"version 0", set(pli, 0, 0x01)},
      {"version 1", set(pli, 0, 0x41)},
      {"version 3", set(pli, 0, 0xC1)},
      {"length beyond the data", set(pli, 3, 3)},
      {"length of 65535 words", set(set(pli, 2, 0xFF), 3, 0xFF)},
      {"truncated by one byte", cut(pli, pli.size() - 1)},
      {"trailing bytes after a packet", Compound({pli, {0x80, 201}})},
      {"trailing word of zeros", Compound({pli, {0, 0, 0, 0}})},
      {"report count above the blocks", set(ReceiverReport(1, {{kVideo, 1}}), 0, 0x82)},
      {"report count of 31, no blocks", set(ReceiverReport(1, {}), 0, 0x9F)},
      {"receiver report without its SSRC", Rtcp(0, 201, {})},
      {"sender report cut inside its sender info", cut(SenderReport(1, {}), 20)},
      {"sender report with the length of its info only",
       Rtcp(1, 200, {0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})},
      {"feedback without media SSRC", Rtcp(1, 206, {0, 0, 0, 1})},
      {"NACK without SSRCs", Rtcp(1, 205, {})},
      {"NACK of half an entry", Feedback(1, 205, kVideo, {0, 1})},
      {"FIR of half an entry", Feedback(4, 206, 0, {0, 0, 0, 1})},
      {"REMB naming more streams than it holds", set(Remb(4, 1, {kVideo}), 16, 5)},
      {"REMB of 255 streams", set(Remb(4, 1, {}), 16, 255)},
      {"padding count of 0", set(Rtcp(0x20 | 1, 206, {0, 0, 0, 1, 0, 0, 0, 2}), 11, 0)},
      {"padding beyond the packet", set(Rtcp(0x20 | 1, 206, {0, 0, 0, 1, 0, 0, 0, 2}), 11, 9)},
      {"padding bit on an empty packet", Rtcp(0x20, 204, {})},
      {"padding eating the media SSRC", Rtcp(0x20 | 1, 206, {0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 8})},
      {"longer than a datagram", tooLong},
      {"a good PLI, then a broken report", Compound({pli, cut(ReceiverReport(1, {{1, 1}}), 20)})},
  };
  for (const Case& c : cases) {
    // One event is already in the list, to show that a refusal leaves earlier contents alone.
    std::vector<RtcpEvent> events = {RtcpEvent{RtcpEvent::Kind::Nack, 1, 0, 0, 42}};
    EXPECT_FALSE(ParseRtcp(c.compound, events).ok()) << c.name;
    // Events appended before stay; none of this packet's are added.
    ASSERT_EQ(events.size(), 1u) << c.name;
    EXPECT_EQ(events[0].sequence, 42) << c.name;
  }
}

// Random damage to real packets: whatever the outcome, nothing reads outside the buffer (the
// sanitizer build checks) and a refused packet adds nothing.
TEST(RtcpFeedback, SurvivesDamagedPackets) {
  const util::Bytes good =
      Compound({SenderReport(1, {{kVideo, 3}}), ReceiverReport(2, {{kVideo, 4}, {5, 6}}),
                Remb(3, 1000, {kVideo, 7}), Nack(kVideo, {{5, 0xF0F0}}), Pli(kVideo), Fir({kVideo}),
                Sdes(2)});
  // The fixed seed makes a failing round repeatable.
  std::mt19937 random(1234);
  std::vector<RtcpEvent> events;
  for (int round = 0; round < 20000; ++round) {
    util::Bytes bytes = good;
    const int damage = 1 + static_cast<int>(random() % 4);
    for (int i = 0; i < damage; ++i) {
      switch (random() % 3) {
        case 0:
          bytes[random() % bytes.size()] = static_cast<std::uint8_t>(random());
          break;
        case 1:
          // The new size ranges from 0 to the present size, so a packet may also be emptied.
          bytes.resize(random() % (bytes.size() + 1));
          break;
        default:
          bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(random() % (bytes.size() + 1)),
                       static_cast<std::uint8_t>(random()));
      }
      // Leaves the damage loop, since the overwrite above would take a remainder by zero. The
      // empty packet is still given to the parser.
      if (bytes.empty()) break;
    }
    // Clearing first means that any event found after a refusal came from this round.
    events.clear();
    if (!ParseRtcp(bytes, events).ok()) {
      EXPECT_TRUE(events.empty());
    }
  }
}

}  // namespace
}  // namespace wayfern::host
