// One direction of a simulated link, as the test bridge forwards Ethernet frames through it:
// random loss, a one-way delay, a rate limit (token bucket in front of a bounded drop-tail queue,
// as a router has) and a cut that drops everything. No sockets and no clock of its own: frames
// are offered with their arrival time and taken once due, so the behaviour is exact and testable.
//
//   LinkShaper link(seed);
//   link.Set({.lossPercent = 2, .delay = 40ms, .rateBitsPerSecond = 2'000'000});
//   link.Offer(frame, now);                 // counted, dropped, or queued
//   link.TakeDue(now, [](ByteView f) { ... });   // what has crossed by now, in order
//   link.NextDue();                         // when to call TakeDue again
//
// Frames are classified for the counters (UDP payload: STUN, DTLS, RTP, RTCP), and RTP packets
// whose sequence number the same stream sent shortly before are counted as resends.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <string>

#include "util/bytes.h"
#include "util/json.h"
#include "util/result.h"

namespace wayfern::testing {

using LinkTime = std::chrono::steady_clock::time_point;

struct LinkConditions {
  double lossPercent = 0;
  std::chrono::microseconds delay{0};
  std::int64_t rateBitsPerSecond = 0;  // 0: no limit
  // The queue in front of the rate limit holds this much of the rate's time; frames that do not
  // fit are dropped.
  std::chrono::milliseconds queue{100};
  bool cut = false;
};

// What one kind of frame did on the link.
struct FrameCounts {
  std::int64_t frames = 0;    // offered
  std::int64_t bytes = 0;     // offered
  std::int64_t sent = 0;      // delivered to the far side
  std::int64_t lost = 0;      // random loss
  std::int64_t cut = 0;       // dropped while the link was cut
  std::int64_t overflow = 0;  // dropped because the rate limit's queue was full
};

enum class FrameKind { kRtp, kRtcp, kStun, kDtls, kOther };
inline constexpr int kFrameKinds = 5;

// Finishes a checksum the sender left to the interface (veth offloads it): the one's-complement
// sum from `start` to the end of the frame, which already holds the pseudo-header's sum in the
// field at `start + offset`, goes into that field. False when the offsets do not fit the frame.
bool CompleteChecksum(std::span<std::uint8_t> frame, std::size_t start, std::size_t offset);

// The kind of one Ethernet frame (IPv4 or IPv6, UDP, then RFC 7983's first-byte ranges).
FrameKind Classify(util::ByteView frame);
const char* KindName(FrameKind kind);

struct LinkCounters {
  FrameCounts all;
  std::array<FrameCounts, kFrameKinds> kinds{};
  std::int64_t rtpResent = 0;  // RTP packets repeating a recent sequence number of their stream
  std::int64_t sentBytes = 0;
  std::int64_t peakQueueBytes = 0;

  util::Json ToJson() const;
};

class LinkShaper {
 public:
  using Deliver = std::function<void(util::ByteView frame)>;

  explicit LinkShaper(std::uint64_t seed);

  void Set(const LinkConditions& conditions);
  const LinkConditions& conditions() const { return conditions_; }

  // A frame that arrived at `now`; times must not go backwards.
  void Offer(util::ByteView frame, LinkTime now);
  // Hands over every frame due by `now`, oldest first. While the link is cut, frames still in
  // flight are dropped instead.
  void TakeDue(LinkTime now, const Deliver& deliver);
  // When the next frame will be due; nullopt when nothing waits.
  std::optional<LinkTime> NextDue() const;

  const LinkCounters& counters() const { return counters_; }
  std::int64_t QueuedBytes() const { return queuedBytes_; }

 private:
  struct Held {
    util::Bytes frame;
    LinkTime at;  // arrival (rate queue) or delivery time (delay line)
    FrameKind kind;
  };

  void drop(FrameKind kind, std::int64_t FrameCounts::*reason);
  // Moves the frames the rate limit lets through by `now` to the delay line.
  void drain(LinkTime now);
  // When the queue's head may leave, from the tokens it would find.
  LinkTime headLeaves() const;
  double tokensAt(LinkTime at) const;
  double burstBytes() const;
  bool resent(util::ByteView frame);

  LinkConditions conditions_;
  std::mt19937_64 random_;
  std::uniform_real_distribution<double> percent_{0.0, 100.0};
  std::deque<Held> queue_;  // waiting for the rate limit
  std::int64_t queuedBytes_ = 0;
  double tokens_ = 0;
  LinkTime tokensTime_{};
  std::deque<Held> inFlight_;  // past the rate limit, waiting out the delay
  LinkCounters counters_;
  // Per RTP stream: for each sequence number, the stream's packet count when it was last seen.
  std::map<std::uint32_t, std::unique_ptr<std::array<std::uint32_t, 65536>>> seen_;
  std::map<std::uint32_t, std::uint32_t> streamPackets_;
};

// One line of the bridge's command language:
//   loss PERCENT [a>b|b>a]      delay MS [dir]      rate KBITS [dir] (0: none)
//   queue MS [dir]              cut on|off [dir]    stats       quit
// Without a direction a setting applies to both.
struct BridgeCommand {
  enum class Verb { kLoss, kDelay, kRate, kQueue, kCut, kStats, kQuit } verb;
  double value = 0;  // percent, milliseconds, kbit/s, or 1/0 for the cut
  bool toB = true;   // frames travelling from side a to side b
  bool toA = true;
};

util::Result<BridgeCommand> ParseBridgeCommand(const std::string& line);
// Applies a setting command to the conditions of one direction.
void ApplyBridgeCommand(const BridgeCommand& command, LinkConditions& conditions);

}  // namespace wayfern::testing
