/*
 * Simulates one direction of a network link frame by frame, and parses the text commands that
 * change its conditions. An offered frame is classified and counted, then may be dropped by a cut,
 * by chance or by a full queue. A survivor waits in queue_ for rate tokens, then in inFlight_ for
 * the delay, until TakeDue hands it over; without a rate limit it goes straight to inFlight_. Time
 * comes from the caller, and Offer and TakeDue both start with drain, which brings the token
 * bucket up to that moment.
 */
#include "support/net_bridge/link_shaper.h"

#include <algorithm>
#include <cmath>
#include <sstream>
#include <vector>

namespace wayfern::testing {
namespace {

constexpr std::size_t kEthernetHeader = 14;
constexpr std::int64_t kFullFrame = 1514;
// A stream's sequence numbers come round again after 65536 packets; a number seen again within
// this many packets of the stream is a resend.
constexpr std::uint32_t kResendWindow = 30000;
// RTP streams tracked for resends: a video stream or three and the odd stray.
constexpr std::size_t kMaxStreams = 16;

// Network byte order. There is no bounds check, so callers must have made sure that at + 1 lies
// inside the view.
std::uint16_t Read16(util::ByteView bytes, std::size_t at) {
  return static_cast<std::uint16_t>(bytes[at] << 8 | bytes[at + 1]);
}

std::uint32_t Read32(util::ByteView bytes, std::size_t at) {
  return static_cast<std::uint32_t>(Read16(bytes, at)) << 16 | Read16(bytes, at + 2);
}

// The UDP payload of an Ethernet frame; empty when the frame carries no whole UDP datagram.
util::ByteView UdpPayload(util::ByteView frame) {
  if (frame.size() < kEthernetHeader) return {};
  std::uint16_t type = Read16(frame, 12);
  util::ByteView ip = frame.subspan(kEthernetHeader);
  std::size_t header = 0;
  if (type == 0x0800) {
    if (ip.size() < 20 || ip[0] >> 4 != 4 || ip[9] != 17) return {};
    // A fragment other than the first holds no UDP header.
    if ((Read16(ip, 6) & 0x1fff) != 0) return {};
    // The low four bits count 32-bit words: 5 gives the plain 20-byte header, more means IP
    // options follow.
    header = static_cast<std::size_t>(ip[0] & 0x0f) * 4;
  } else if (type == 0x86dd) {
    // Only a UDP header directly after the fixed 40 bytes is recognised; a packet with extension
    // headers yields no payload.
    if (ip.size() < 40 || ip[6] != 17) return {};
    header = 40;
  } else {
    return {};
  }
  if (ip.size() < header + 8) return {};
  return ip.subspan(header + 8);
}

util::Json CountsJson(const FrameCounts& counts) {
  return {{"frames", counts.frames}, {"bytes", counts.bytes}, {"sent", counts.sent},
          {"lost", counts.lost},     {"cut", counts.cut},     {"overflow", counts.overflow}};
}

}  // namespace

bool CompleteChecksum(std::span<std::uint8_t> frame, std::size_t start, std::size_t offset) {
  // Testing start first keeps the subtraction from wrapping below zero.
  if (start > frame.size() || offset + 2 > frame.size() - start) return false;
  std::uint32_t sum = 0;
  for (std::size_t i = start; i + 1 < frame.size(); i += 2) sum += Read16(frame, i);
  // An odd last byte counts as the high half of a word padded with zero.
  if ((frame.size() - start) % 2 == 1) sum += static_cast<std::uint32_t>(frame.back()) << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  // The carries were folded back in above: words 0xfff0 and 0x0020 sum to 0x10010, fold to 0x0011,
  // and give 0xffee here.
  auto folded = static_cast<std::uint16_t>(~sum);
  frame[start + offset] = static_cast<std::uint8_t>(folded >> 8);
  frame[start + offset + 1] = static_cast<std::uint8_t>(folded);
  return true;
}

FrameKind Classify(util::ByteView frame) {
  util::ByteView payload = UdpPayload(frame);
  if (payload.empty()) return FrameKind::kOther;
  std::uint8_t first = payload[0];
  if (first <= 3) return FrameKind::kStun;
  if (first >= 20 && first <= 63) return FrameKind::kDtls;
  // The 12 bytes are the fixed RTP header, and resent() reads up to its end without checking
  // again.
  if (first >= 128 && first <= 191 && payload.size() >= 12) {
    std::uint8_t type = payload[1];
    // RTP keeps its marker bit in this byte: 200 is an RTCP sender report, while 224 is payload
    // type 96 with the marker set, hence RTP.
    return type >= 192 && type <= 223 ? FrameKind::kRtcp : FrameKind::kRtp;
  }
  return FrameKind::kOther;
}

const char* KindName(FrameKind kind) {
  switch (kind) {
    case FrameKind::kRtp:
      return "rtp";
    case FrameKind::kRtcp:
      return "rtcp";
    case FrameKind::kStun:
      return "stun";
    case FrameKind::kDtls:
      return "dtls";
    case FrameKind::kOther:
      break;
  }
  return "other";
}

util::Json LinkCounters::ToJson() const {
  util::Json json = CountsJson(all);
  json["sentBytes"] = sentBytes;
  json["rtpResent"] = rtpResent;
  json["peakQueueBytes"] = peakQueueBytes;
  util::Json byKind = util::Json::object();
  // Relies on the FrameKind values running from 0 without gaps; a new kind also needs kFrameKinds
  // raised and a name in KindName.
  for (int i = 0; i < kFrameKinds; ++i) {
    byKind[KindName(static_cast<FrameKind>(i))] = CountsJson(kinds[static_cast<std::size_t>(i)]);
  }
  json["kinds"] = std::move(byKind);
  return json;
}

LinkShaper::LinkShaper(std::uint64_t seed) : random_(seed) {}

void LinkShaper::Set(const LinkConditions& conditions) {
  bool lifted = conditions_.rateBitsPerSecond > 0 && conditions.rateBitsPerSecond == 0;
  conditions_ = conditions;
  if (!lifted) return;
  // Without a limit the queue has nothing to wait for: it leaves as it stands.
  for (auto& held : queue_) {
    // held.at was the arrival time; with the new delay added it becomes the delivery time that
    // inFlight_ expects.
    held.at += conditions_.delay;
    inFlight_.push_back(std::move(held));
  }
  queue_.clear();
  queuedBytes_ = 0;
  // The zero time marks an unused bucket, so a limit set later starts with a full one.
  tokensTime_ = LinkTime{};
}

// The member pointer picks which count rises, so the total and the kind's own count stay in step.
void LinkShaper::drop(FrameKind kind, std::int64_t FrameCounts::*reason) {
  ++(counters_.all.*reason);
  ++(counters_.kinds[static_cast<std::size_t>(kind)].*reason);
}

bool LinkShaper::resent(util::ByteView frame) {
  util::ByteView rtp = UdpPayload(frame);
  std::uint32_t ssrc = Read32(rtp, 8);
  std::uint16_t sequence = Read16(rtp, 2);
  auto found = seen_.find(ssrc);
  if (found == seen_.end()) {
    // Each tracked stream costs a 256 KiB table, so streams beyond the cap are forwarded but never
    // counted as resending.
    if (seen_.size() >= kMaxStreams) return false;
    found = seen_.emplace(ssrc, std::make_unique<std::array<std::uint32_t, 65536>>()).first;
    found->second->fill(0);
  }
  // Counting starts at 1, which leaves 0 in the table to mean "not seen yet". A number seen at
  // packet 10 and again at packet 12 differs by 2 and is a resend; after a full cycle the
  // difference is about 65536 and it is not.
  std::uint32_t count = ++streamPackets_[ssrc];
  std::uint32_t& last = (*found->second)[sequence];
  bool again = last != 0 && count - last < kResendWindow;
  last = count;
  return again;
}

void LinkShaper::Offer(util::ByteView frame, LinkTime now) {
  // Frames that have left by now must free their room before the overflow test below.
  drain(now);
  FrameKind kind = Classify(frame);
  auto size = static_cast<std::int64_t>(frame.size());
  FrameCounts& counts = counters_.kinds[static_cast<std::size_t>(kind)];
  ++counters_.all.frames;
  ++counts.frames;
  counters_.all.bytes += size;
  counts.bytes += size;
  // Runs before any drop, so resends that the link then loses are counted too.
  if (kind == FrameKind::kRtp && resent(frame)) ++counters_.rtpResent;

  if (conditions_.cut) return drop(kind, &FrameCounts::cut);
  if (conditions_.lossPercent > 0 && percent_(random_) < conditions_.lossPercent) {
    return drop(kind, &FrameCounts::lost);
  }
  util::Bytes copy(frame.begin(), frame.end());
  if (conditions_.rateBitsPerSecond <= 0) {
    inFlight_.push_back({std::move(copy), now + conditions_.delay, kind});
    return;
  }
  // At 2 Mbit/s and 100 ms this is 25000 bytes. The floor of two full frames keeps a slow rate or
  // a short queue from refusing ordinary frames.
  std::int64_t limit = std::max<std::int64_t>(
      2 * kFullFrame, conditions_.rateBitsPerSecond / 8 * conditions_.queue.count() / 1000);
  if (queuedBytes_ + size > limit) return drop(kind, &FrameCounts::overflow);
  queue_.push_back({std::move(copy), now, kind});
  queuedBytes_ += size;
  counters_.peakQueueBytes = std::max(counters_.peakQueueBytes, queuedBytes_);
  drain(now);
}

// The floor of 3028 bytes holds up to about 6 Mbit/s; at 20 Mbit/s the bucket is 10000 bytes.
double LinkShaper::burstBytes() const {
  // Two full frames, or 4 ms of the rate when that is more.
  return std::max(2.0 * kFullFrame, static_cast<double>(conditions_.rateBitsPerSecond) / 8 / 250);
}

double LinkShaper::tokensAt(LinkTime at) const {
  if (tokensTime_ == LinkTime{}) return burstBytes();
  double seconds = std::chrono::duration<double>(at - tokensTime_).count();
  return std::min(burstBytes(),
                  tokens_ + static_cast<double>(conditions_.rateBitsPerSecond) / 8 * seconds);
}

// Needs a non-empty queue and a rate above zero, by which it divides. With an empty bucket at 2
// Mbit/s, a 1514-byte frame waits 6.056 ms.
LinkTime LinkShaper::headLeaves() const {
  const Held& head = queue_.front();
  // Not before the previous frame left, which keeps the order and never asks tokensAt about an
  // earlier time.
  LinkTime from = std::max(head.at, tokensTime_);
  // A frame larger than the bucket leaves once the bucket is full, and leaves it in debt.
  double need = std::min(static_cast<double>(head.frame.size()), burstBytes());
  double have = tokensAt(from);
  if (have >= need) return from;
  double seconds = (need - have) * 8 / static_cast<double>(conditions_.rateBitsPerSecond);
  return from + std::chrono::nanoseconds(static_cast<std::int64_t>(std::ceil(seconds * 1e9)));
}

void LinkShaper::drain(LinkTime now) {
  while (!queue_.empty() && conditions_.rateBitsPerSecond > 0) {
    LinkTime leaves = headLeaves();
    if (leaves > now) break;
    Held head = std::move(queue_.front());
    queue_.pop_front();
    auto size = static_cast<std::int64_t>(head.frame.size());
    // tokensAt reads tokens_ and tokensTime_ together, so the time may move only afterwards. A
    // 5000-byte frame leaving a full 3028-byte bucket sets tokens_ to -1972, which later frames
    // wait out.
    tokens_ = tokensAt(leaves) - static_cast<double>(size);
    tokensTime_ = leaves;
    queuedBytes_ -= size;
    // Counted from the computed departure, not from `now`, so a late call does not stretch the
    // delay.
    head.at = leaves + conditions_.delay;
    inFlight_.push_back(std::move(head));
  }
}

void LinkShaper::TakeDue(LinkTime now, const Deliver& deliver) {
  drain(now);
  // Only the front is tested: after the delay is shortened, newer frames still wait behind older
  // ones.
  while (!inFlight_.empty() && inFlight_.front().at <= now) {
    Held held = std::move(inFlight_.front());
    inFlight_.pop_front();
    // A frame is dropped when it falls due, so one still under way when the cut ends gets through.
    if (conditions_.cut) {
      drop(held.kind, &FrameCounts::cut);
      continue;
    }
    auto size = static_cast<std::int64_t>(held.frame.size());
    ++counters_.all.sent;
    ++counters_.kinds[static_cast<std::size_t>(held.kind)].sent;
    counters_.sentBytes += size;
    deliver(held.frame);
  }
}

std::optional<LinkTime> LinkShaper::NextDue() const {
  std::optional<LinkTime> next;
  if (!inFlight_.empty()) next = inFlight_.front().at;
  if (!queue_.empty() && conditions_.rateBitsPerSecond > 0) {
    // Can be earlier than the front of inFlight_ once the delay has been shortened.
    LinkTime arrives = headLeaves() + conditions_.delay;
    if (!next || arrives < *next) next = arrives;
  }
  return next;
}

util::Result<BridgeCommand> ParseBridgeCommand(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> words;
  for (std::string word; in >> word;) words.push_back(word);
  if (words.empty()) return util::Error{"The command is empty."};
  BridgeCommand command{BridgeCommand::Verb::kStats};
  const std::string& verb = words[0];
  if (verb == "stats" || verb == "quit") {
    if (words.size() != 1) return util::Error{"\"" + verb + "\" takes no value."};
    command.verb = verb == "stats" ? BridgeCommand::Verb::kStats : BridgeCommand::Verb::kQuit;
    return command;
  }
  static const std::map<std::string, BridgeCommand::Verb> kSettings = {
      {"loss", BridgeCommand::Verb::kLoss},
      {"delay", BridgeCommand::Verb::kDelay},
      {"rate", BridgeCommand::Verb::kRate},
      {"queue", BridgeCommand::Verb::kQueue},
      {"cut", BridgeCommand::Verb::kCut}};
  auto found = kSettings.find(verb);
  if (found == kSettings.end()) return util::Error{"Unknown command \"" + verb + "\"."};
  command.verb = found->second;
  if (words.size() < 2 || words.size() > 3) {
    return util::Error{"\"" + verb + "\" takes a value and an optional direction (a>b or b>a)."};
  }
  if (command.verb == BridgeCommand::Verb::kCut) {
    if (words[1] != "on" && words[1] != "off") return util::Error{"\"cut\" is on or off."};
    command.value = words[1] == "on" ? 1 : 0;
  } else {
    std::size_t used = 0;
    try {
      command.value = std::stod(words[1], &used);
    } catch (const std::exception&) {
      used = 0;
    }
    // stod stops at the first character it cannot use, so "5x" fails on length, as does a failed
    // parse with 0 used. It also accepts "inf" and "nan", which isfinite rejects.
    if (used != words[1].size() || !std::isfinite(command.value) || command.value < 0) {
      return util::Error{"\"" + words[1] + "\" is not a number of zero or more."};
    }
    if (command.verb == BridgeCommand::Verb::kLoss && command.value > 100) {
      return util::Error{"A loss is at most 100 percent."};
    }
  }
  if (words.size() == 3) {
    if (words[2] != "a>b" && words[2] != "b>a") {
      return util::Error{"A direction is a>b or b>a, not \"" + words[2] + "\"."};
    }
    // Without a third word both flags keep their default of true.
    command.toB = words[2] == "a>b";
    command.toA = !command.toB;
  }
  return command;
}

// Changes one field and leaves the others, so the caller passes in the direction's current
// conditions. "delay 0.5" becomes 500 microseconds and "rate 2000" becomes 2000000 bits per
// second.
void ApplyBridgeCommand(const BridgeCommand& command, LinkConditions& conditions) {
  switch (command.verb) {
    case BridgeCommand::Verb::kLoss:
      conditions.lossPercent = command.value;
      break;
    case BridgeCommand::Verb::kDelay:
      conditions.delay = std::chrono::microseconds(std::llround(command.value * 1000));
      break;
    case BridgeCommand::Verb::kRate:
      conditions.rateBitsPerSecond = std::llround(command.value * 1000);
      break;
    case BridgeCommand::Verb::kQueue:
      conditions.queue = std::chrono::milliseconds(std::llround(command.value));
      break;
    case BridgeCommand::Verb::kCut:
      conditions.cut = command.value != 0;
      break;
    case BridgeCommand::Verb::kStats:
    case BridgeCommand::Verb::kQuit:
      break;
  }
}

}  // namespace wayfern::testing
