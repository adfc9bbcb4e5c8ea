#include "session/rtp_packet.h"

#include <cstring>

namespace wayfern::host {
namespace {

constexpr std::size_t kElementSize = 4;  // one-byte element header and 3 data bytes

bool validID(std::uint8_t id) { return id >= 1 && id <= 14; }

std::uint8_t* put16(std::uint8_t* at, std::uint16_t value) {
  at[0] = static_cast<std::uint8_t>(value >> 8);
  at[1] = static_cast<std::uint8_t>(value);
  return at + 2;
}

std::uint8_t* put32(std::uint8_t* at, std::uint32_t value) {
  at[0] = static_cast<std::uint8_t>(value >> 24);
  at[1] = static_cast<std::uint8_t>(value >> 16);
  at[2] = static_cast<std::uint8_t>(value >> 8);
  at[3] = static_cast<std::uint8_t>(value);
  return at + 4;
}

// One element with 3 bytes of data: id, length - 1 = 2, then the 24-bit value.
std::uint8_t* putElement(std::uint8_t* at, std::uint8_t id, std::uint32_t value) {
  at[0] = static_cast<std::uint8_t>(id << 4 | 2);
  at[1] = static_cast<std::uint8_t>(value >> 16);
  at[2] = static_cast<std::uint8_t>(value >> 8);
  at[3] = static_cast<std::uint8_t>(value);
  return at + kElementSize;
}

struct SplitTime {
  std::int64_t seconds;
  std::int64_t nanos;  // 0 to 999999999, also for times before the epoch
};

SplitTime split(std::int64_t nanos) {
  SplitTime time{nanos / 1'000'000'000, nanos % 1'000'000'000};
  if (time.nanos < 0) {
    time.nanos += 1'000'000'000;
    --time.seconds;
  }
  return time;
}

}  // namespace

std::size_t RtpExtensionSize(const RtpExtensions& extensions) {
  const std::size_t elements =
      (extensions.absSendTimeID != 0 ? 1 : 0) + (extensions.playoutDelayID != 0 ? 1 : 0);
  // Each element is one 32-bit word, so the block needs no padding.
  return elements == 0 ? 0 : 4 + elements * kElementSize;
}

std::size_t WriteRtpPacket(std::span<std::uint8_t> out, const RtpHeader& header,
                           const RtpExtensions& extensions, const RtpPayload& payload) {
  if ((extensions.absSendTimeID != 0 && !validID(extensions.absSendTimeID)) ||
      (extensions.playoutDelayID != 0 && !validID(extensions.playoutDelayID)) ||
      header.payloadType > 127) {
    return 0;
  }
  const std::size_t extension = RtpExtensionSize(extensions);
  const std::size_t size = kRtpHeaderSize + extension + payload.size() + header.padding;
  if (size > out.size()) return 0;

  std::uint8_t* at = out.data();
  *at++ = static_cast<std::uint8_t>(0x80 | (header.padding != 0 ? 0x20 : 0) |
                                    (extension != 0 ? 0x10 : 0));
  *at++ = static_cast<std::uint8_t>((header.marker ? 0x80 : 0) | header.payloadType);
  at = put16(at, header.sequence);
  at = put32(at, header.timestamp);
  at = put32(at, header.ssrc);
  if (extension != 0) {
    at = put16(at, 0xBEDE);
    at = put16(at, static_cast<std::uint16_t>((extension - 4) / 4));
    if (extensions.absSendTimeID != 0) {
      at = putElement(at, extensions.absSendTimeID, extensions.absSendTime & 0xFFFFFF);
    }
    if (extensions.playoutDelayID != 0) {
      const std::uint32_t delay = (std::uint32_t{extensions.playoutMin} & 0xFFF) << 12 |
                                  (std::uint32_t{extensions.playoutMax} & 0xFFF);
      at = putElement(at, extensions.playoutDelayID, delay);
    }
  }
  if (payload.prefixSize != 0) {
    std::memcpy(at, payload.prefix.data(), payload.prefixSize);
    at += payload.prefixSize;
  }
  if (!payload.body.empty()) std::memcpy(at, payload.body.data(), payload.body.size());
  if (header.padding != 0) {
    at += payload.body.size();
    std::memset(at, 0, header.padding - 1u);
    at[header.padding - 1] = header.padding;
  }
  return size;
}

std::uint32_t AbsSendTime(util::WallTime now) {
  // 2208988800 seconds from 1900 to 1970 are a multiple of 64, so the Unix seconds modulo 64
  // equal the NTP seconds modulo 64.
  const SplitTime time =
      split(std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count());
  const auto fraction = static_cast<std::uint32_t>((time.nanos << 18) / 1'000'000'000);
  return static_cast<std::uint32_t>(static_cast<std::uint64_t>(time.seconds) & 63) << 18 | fraction;
}

std::uint32_t RtpTimestamp(util::Duration elapsed) {
  const SplitTime time = split(elapsed.count());
  // Unsigned arithmetic wraps modulo 2^64, which 2^32 divides.
  return static_cast<std::uint32_t>(static_cast<std::uint64_t>(time.seconds) * 90000u +
                                    static_cast<std::uint64_t>(time.nanos * 9 / 100'000));
}

}  // namespace wayfern::host
