#include "session/rtp_history.h"

#include <algorithm>

namespace wayfern::host {

RtpHistory::RtpHistory() : slots_(kPackets), storage_(kPackets * kMaxRtpPacketSize) {}

void RtpHistory::Add(std::uint16_t sequence, util::ByteView packet) {
  // 1024 divides 65536, so the slot of a number stays the same across the wrap.
  const std::size_t index = sequence % kPackets;
  std::lock_guard lock(mu_);
  Slot& slot = slots_[index];
  if (packet.size() > kMaxRtpPacketSize) {
    slot.used = false;
  } else {
    std::copy(packet.begin(), packet.end(), storage_.data() + index * kMaxRtpPacketSize);
    slot = Slot{sequence, static_cast<std::uint16_t>(packet.size()), true};
  }
  newest_ = sequence;
  empty_ = false;
}

bool RtpHistory::Copy(std::uint16_t sequence, util::Bytes& out) const {
  const std::size_t index = sequence % kPackets;
  std::lock_guard lock(mu_);
  const Slot& slot = slots_[index];
  // Counted back from the newest, modulo 2^16: a number "ahead" of it is an old one.
  const auto age = static_cast<std::uint16_t>(newest_ - sequence);
  if (empty_ || age >= kPackets || !slot.used || slot.sequence != sequence) return false;
  const std::uint8_t* begin = storage_.data() + index * kMaxRtpPacketSize;
  out.assign(begin, begin + slot.size);
  return true;
}

}  // namespace wayfern::host
