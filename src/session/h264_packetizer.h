// H.264 access units as RTP payloads (RFC 6184, non-interleaved mode, packetization-mode 1).
// Access unit delimiters and filler data are not sent. SPS and PPS are held and go out together
// as one STAP-A right before the next other NAL unit (singly when the aggregate exceeds the
// MTU), so that a key frame always arrives with the parameter sets it needs. A NAL unit that
// fits the MTU is one packet; a larger one becomes FU-A fragments of at most MTU - 2 bytes.
//
// One packetizer per track, used by one thread. Its buffers grow to the largest access unit's
// needs and are reused, so packetizing allocates nothing once a stream is running.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "session/rtp_packet.h"
#include "util/bytes.h"

namespace wayfern::host {

inline constexpr std::size_t kRtpMtu = 1200;

class H264Packetizer {
 public:
  // mtu is the largest payload, at least 3 bytes.
  explicit H264Packetizer(std::size_t mtu = kRtpMtu);

  // Splits one Annex B access unit (start codes of 3 or 4 bytes; bytes before the first one
  // are ignored) into payloads in sending order; the last one carries the marker bit. The
  // payloads point into `accessUnit` and into the packetizer: they are valid while the access
  // unit lives and until the next call. Empty when the unit holds nothing to send (only
  // delimiters, filler, or parameter sets that now wait for the next picture).
  std::span<const RtpPayload> Packetize(util::ByteView accessUnit);

 private:
  // A payload while the unit is being split: its body lies in the access unit or in arena_,
  // which may still move as it grows, so views are made only at the end.
  struct Piece {
    std::array<std::uint8_t, 2> prefix{};
    std::uint8_t prefixSize = 0;
    bool inArena = false;
    std::size_t offset = 0;
    std::size_t size = 0;
  };

  void addNal(util::ByteView unit, std::size_t offset, std::size_t size, bool inArena);
  void flushParameterSets();

  std::size_t mtu_;
  util::Bytes sps_;
  util::Bytes pps_;
  util::Bytes arena_;
  std::vector<Piece> pieces_;
  std::vector<RtpPayload> payloads_;
};

}  // namespace wayfern::host
