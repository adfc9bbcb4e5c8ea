// The last 1024 RTP packets of one stream, kept so that the packets a viewer reports lost
// (generic NACK) can be sent again unchanged. Sequence numbers wrap; a number is found only
// while it is among the last 1024 added.
//
// The video thread adds and a feedback thread looks up, so both lock; the copy is taken under
// the lock because the slot is reused. Storage is allocated once, up front.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "session/rtp_packet.h"
#include "util/bytes.h"
#include "util/clock.h"

namespace wayfern::host {

class RtpHistory {
 public:
  static constexpr std::size_t kPackets = 1024;

  RtpHistory();

  // Keeps a copy of one sent packet under its sequence number; packets longer than
  // kMaxRtpPacketSize are not kept. The caller adds in sending order.
  void Add(std::uint16_t sequence, util::ByteView packet);
  // Copies the packet sent under `sequence` into `out` (its capacity is reused); false when
  // that packet is no longer or never was held.
  bool Copy(std::uint16_t sequence, util::Bytes& out) const;
  // Copy for a resend, unless the packet was already resent within `gap` before `now`: a
  // viewer repeats its NACK until the packet arrives, and a resend still on its way needs no
  // second one.
  bool CopyForResend(std::uint16_t sequence, util::MonoTime now, util::Duration gap,
                     util::Bytes& out);

 private:
  struct Slot {
    std::uint16_t sequence = 0;
    std::uint16_t size = 0;
    bool used = false;
    bool resent = false;
    util::MonoTime resentAt{};
  };

  // The slot holding `sequence`, or null; mu_ held.
  const Slot* find(std::uint16_t sequence) const;
  void copySlot(std::uint16_t sequence, util::Bytes& out) const;

  mutable std::mutex mu_;
  std::vector<Slot> slots_;
  std::vector<std::uint8_t> storage_;
  std::uint16_t newest_ = 0;
  bool empty_ = true;
};

}  // namespace wayfern::host
