#include "session/rtcp_feedback.h"

#include <cstring>
#include <limits>

namespace wayfern::host {
namespace {

constexpr std::uint8_t kSenderReport = 200;
constexpr std::uint8_t kReceiverReport = 201;
constexpr std::uint8_t kTransportFeedback = 205;
constexpr std::uint8_t kPayloadFeedback = 206;

constexpr std::uint8_t kGenericNack = 1;
constexpr std::uint8_t kPli = 1;
constexpr std::uint8_t kFir = 4;
constexpr std::uint8_t kApplicationLayer = 15;

constexpr std::size_t kReportBlockSize = 24;
constexpr std::size_t kSenderInfoSize = 20;
constexpr std::size_t kFeedbackHeadSize = 8;  // sender SSRC and media source SSRC

std::uint16_t read16(util::ByteView at) { return static_cast<std::uint16_t>(at[0] << 8 | at[1]); }

std::uint32_t read32(util::ByteView at) {
  return std::uint32_t{at[0]} << 24 | std::uint32_t{at[1]} << 16 | std::uint32_t{at[2]} << 8 |
         at[3];
}

bool reportBlocks(util::ByteView body, std::size_t blocksAt, std::size_t count,
                  std::vector<RtcpEvent>& events) {
  if (body.size() < blocksAt || (body.size() - blocksAt) / kReportBlockSize < count) return false;
  for (std::size_t i = 0; i < count; ++i) {
    const util::ByteView block = body.subspan(blocksAt + i * kReportBlockSize, kReportBlockSize);
    RtcpEvent event;
    event.kind = RtcpEvent::Kind::Loss;
    event.ssrc = read32(block);
    event.loss = block[4] / 256.0;
    events.push_back(event);
  }
  return true;
}

bool transportFeedback(std::uint8_t format, util::ByteView body, std::vector<RtcpEvent>& events) {
  if (body.size() < kFeedbackHeadSize) return false;
  if (format != kGenericNack) return true;  // transport-wide congestion control and others
  const std::uint32_t media = read32(body.subspan(4));
  const util::ByteView fci = body.subspan(kFeedbackHeadSize);
  if (fci.size() % 4 != 0) return false;
  for (std::size_t at = 0; at < fci.size(); at += 4) {
    const std::uint16_t first = read16(fci.subspan(at));
    const std::uint16_t following = read16(fci.subspan(at + 2));
    RtcpEvent event;
    event.kind = RtcpEvent::Kind::Nack;
    event.ssrc = media;
    event.sequence = first;
    events.push_back(event);
    for (int bit = 0; bit < 16; ++bit) {
      if ((following >> bit & 1) == 0) continue;
      event.sequence = static_cast<std::uint16_t>(first + bit + 1);
      events.push_back(event);
    }
  }
  return true;
}

std::int64_t rembBitrate(std::uint32_t mantissa, unsigned exponent) {
  constexpr std::int64_t kLargest = std::numeric_limits<std::int64_t>::max();
  if (mantissa == 0) return 0;
  if (exponent > 62 || mantissa > static_cast<std::uint64_t>(kLargest >> exponent)) {
    return kLargest;
  }
  return static_cast<std::int64_t>(std::uint64_t{mantissa} << exponent);
}

bool payloadFeedback(std::uint8_t format, util::ByteView body, std::vector<RtcpEvent>& events) {
  if (body.size() < kFeedbackHeadSize) return false;
  const std::uint32_t media = read32(body.subspan(4));
  const util::ByteView fci = body.subspan(kFeedbackHeadSize);
  RtcpEvent event;
  switch (format) {
    case kPli:
      event.kind = RtcpEvent::Kind::KeyFrame;
      event.ssrc = media;
      events.push_back(event);
      return true;
    case kFir:
      // The streams asked for are named in the entries; the media source field is 0.
      if (fci.size() % 8 != 0) return false;
      for (std::size_t at = 0; at < fci.size(); at += 8) {
        event.kind = RtcpEvent::Kind::KeyFrame;
        event.ssrc = read32(fci.subspan(at));
        events.push_back(event);
      }
      return true;
    case kApplicationLayer: {
      // Other application-layer messages than REMB are skipped.
      if (fci.size() < 8 || std::memcmp(fci.data(), "REMB", 4) != 0) return true;
      const std::size_t streams = fci[4];
      if ((fci.size() - 8) / 4 < streams) return false;
      event.kind = RtcpEvent::Kind::Estimate;
      event.bitrate =
          rembBitrate((std::uint32_t{fci[5]} & 3) << 16 | read16(fci.subspan(6)), fci[5] >> 2);
      event.ssrc = streams > 0 ? read32(fci.subspan(8)) : 0;
      events.push_back(event);
      return true;
    }
    default:
      return true;
  }
}

}  // namespace

util::Status ParseRtcp(util::ByteView compound, std::vector<RtcpEvent>& events) {
  const std::size_t before = events.size();
  auto refuse = [&](const char* why) {
    events.resize(before);
    return util::MakeError(why);
  };
  if (compound.empty()) return refuse("The RTCP packet is empty.");
  if (compound.size() > kMaxRtcpSize) return refuse("The RTCP packet is too long.");

  for (std::size_t at = 0; at < compound.size();) {
    const util::ByteView rest = compound.subspan(at);
    if (rest.size() < 4) return refuse("The RTCP packet ends inside a header.");
    if (rest[0] >> 6 != 2) return refuse("The RTCP packet has the wrong version.");
    const bool padded = (rest[0] & 0x20) != 0;
    const std::uint8_t count = rest[0] & 0x1F;
    const std::uint8_t type = rest[1];
    const std::size_t size = (std::size_t{read16(rest.subspan(2))} + 1) * 4;
    if (size > rest.size()) return refuse("The RTCP packet is shorter than its length says.");
    util::ByteView body = rest.subspan(4, size - 4);
    if (padded) {
      const std::size_t padding = body.empty() ? 0 : body.back();
      if (padding == 0 || padding > body.size()) {
        return refuse("The RTCP packet's padding is not valid.");
      }
      body = body.first(body.size() - padding);
    }

    bool valid = true;
    switch (type) {
      case kSenderReport:
        valid = reportBlocks(body, 4 + kSenderInfoSize, count, events);
        break;
      case kReceiverReport:
        valid = reportBlocks(body, 4, count, events);
        break;
      case kTransportFeedback:
        valid = transportFeedback(count, body, events);
        break;
      case kPayloadFeedback:
        valid = payloadFeedback(count, body, events);
        break;
      default:
        break;  // SDES, BYE, APP, XR and unknown types
    }
    if (!valid) return refuse("An RTCP report or feedback message is malformed.");
    at += size;
  }
  return util::Ok();
}

}  // namespace wayfern::host
