// The viewer's RTCP feedback, read from one compound packet: loss from receiver and sender
// report blocks (RFC 3550), generic NACK and PLI (RFC 4585), FIR (RFC 5104) and the receiver's
// bandwidth estimate (REMB). Everything else in the compound is skipped.
//
// The bytes come from the network: every length is checked against the packet, and a compound
// with any malformed part yields no events at all.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "util/bytes.h"
#include "util/result.h"

namespace wayfern::host {

// Longer compounds are refused: the feedback reader's buffer holds one datagram.
inline constexpr std::size_t kMaxRtcpSize = 1500;

struct RtcpEvent {
  enum class Kind {
    Loss,      // one report block: `loss` for the stream `ssrc`
    Estimate,  // REMB: `bitrate`; `ssrc` is the first stream it names, 0 when none
    KeyFrame,  // PLI or FIR for the stream `ssrc`
    Nack,      // `sequence` of the stream `ssrc` was lost
  };
  Kind kind = Kind::Loss;
  std::uint32_t ssrc = 0;
  double loss = 0;           // the fraction-lost field / 256
  std::int64_t bitrate = 0;  // bits per second, saturated at the largest int64
  std::uint16_t sequence = 0;
};

// Appends the compound packet's events to `events` in packet order (one Nack event per lost
// sequence number). On an error `events` is left as it was.
util::Status ParseRtcp(util::ByteView compound, std::vector<RtcpEvent>& events);

}  // namespace wayfern::host
