// RTP packets as the video tracks send them: the fixed 12-byte header and an optional one-byte
// header-extension block (RFC 8285) with abs-send-time and playout-delay, written into a buffer
// the caller owns and reuses.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "util/bytes.h"
#include "util/clock.h"

namespace wayfern::host {

inline constexpr std::size_t kRtpHeaderSize = 12;
// Header, both extensions and a 1200-byte payload fit with room to spare.
inline constexpr std::size_t kMaxRtpPacketSize = 1500;

struct RtpHeader {
  std::uint8_t payloadType = 0;  // 7 bits
  bool marker = false;
  std::uint16_t sequence = 0;
  std::uint32_t timestamp = 0;
  std::uint32_t ssrc = 0;
  // Bytes of RTP padding after the payload (the P bit; the last byte holds the count), 0 to 255.
  std::uint8_t padding = 0;
};

// An extension is left out while its id is 0 (not negotiated); ids run from 1 to 14.
struct RtpExtensions {
  std::uint8_t absSendTimeID = 0;
  std::uint32_t absSendTime = 0;  // 24 bits, from AbsSendTime
  std::uint8_t playoutDelayID = 0;
  // In 10 ms units, 12 bits each. 0 and 0 ask the viewer to show each frame as soon as it is
  // decoded instead of holding it in a jitter buffer.
  std::uint16_t playoutMin = 0;
  std::uint16_t playoutMax = 0;
};

// The payload of one packet: up to two leading bytes (the FU-A indicator and header) and a piece
// of the access unit, so that fragments are not copied before the packet itself is written.
struct RtpPayload {
  std::array<std::uint8_t, 2> prefix{};
  std::uint8_t prefixSize = 0;
  util::ByteView body;

  std::size_t size() const { return prefixSize + body.size(); }
};

// Bytes of the extension block for these extensions: 0, 8 or 12.
std::size_t RtpExtensionSize(const RtpExtensions& extensions);

// Writes header, extension block and payload to the front of `out` and returns the packet's
// size, or 0 when `out` is too small or an id is out of range.
std::size_t WriteRtpPacket(std::span<std::uint8_t> out, const RtpHeader& header,
                           const RtpExtensions& extensions, const RtpPayload& payload);

// The abs-send-time value of a wall time: bits 14 to 37 of its 64-bit NTP timestamp, that is
// seconds in 6.18 fixed point modulo 64.
std::uint32_t AbsSendTime(util::WallTime now);

// The RTP timestamp `elapsed` after a track's start: whole 90 kHz ticks modulo 2^32.
std::uint32_t RtpTimestamp(util::Duration elapsed);

}  // namespace wayfern::host
