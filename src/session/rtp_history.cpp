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

const RtpHistory::Slot* RtpHistory::find(std::uint16_t sequence) const {
  const Slot& slot = slots_[sequence % kPackets];
  // Counted back from the newest, modulo 2^16: a number "ahead" of it is an old one.
  const auto age = static_cast<std::uint16_t>(newest_ - sequence);
  if (empty_ || age >= kPackets || !slot.used || slot.sequence != sequence) return nullptr;
  return &slot;
}

void RtpHistory::copySlot(std::uint16_t sequence, util::Bytes& out) const {
  const std::size_t index = sequence % kPackets;
  const std::uint8_t* begin = storage_.data() + index * kMaxRtpPacketSize;
  out.assign(begin, begin + slots_[index].size);
}

bool RtpHistory::Copy(std::uint16_t sequence, util::Bytes& out) const {
  std::lock_guard lock(mu_);
  if (!find(sequence)) return false;
  copySlot(sequence, out);
  return true;
}

bool RtpHistory::CopyForResend(std::uint16_t sequence, util::MonoTime now, util::Duration gap,
                               util::Bytes& out) {
  std::lock_guard lock(mu_);
  if (!find(sequence)) return false;
  Slot& slot = slots_[sequence % kPackets];
  if (slot.resent && now - slot.resentAt < gap) return false;
  slot.resent = true;
  slot.resentAt = now;
  copySlot(sequence, out);
  return true;
}

}  // namespace wayfern::host
