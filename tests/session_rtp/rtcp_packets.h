// RTCP packets as a viewer sends them, built field by field for the parser's tests and seeds.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <utility>
#include <vector>

#include "util/bytes.h"

namespace wayfern::host::test {

// Appends the value in network order, high byte first.
inline void Put32(util::Bytes& out, std::uint32_t value) {
  out.insert(out.end(),
             {static_cast<std::uint8_t>(value >> 24), static_cast<std::uint8_t>(value >> 16),
              static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)});
}

// Header with the length taken from the body (whole words).
inline util::Bytes Rtcp(std::uint8_t countOrFormat, std::uint8_t type, const util::Bytes& body) {
  // The RTCP length counts the 32-bit words after the four-byte header, so a PLI with its
  // eight-byte body gets 2. Tests that want a wrong length patch it afterwards.
  const std::size_t words = body.size() / 4;
  // 0x80 is version 2. The first argument is merged into the same byte, so a caller can add the
  // padding bit 0x20 to a count or format.
  util::Bytes out = {static_cast<std::uint8_t>(0x80 | countOrFormat), type,
                     static_cast<std::uint8_t>(words >> 8), static_cast<std::uint8_t>(words)};
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

using Block = std::pair<std::uint32_t, std::uint8_t>;  // source SSRC, fraction lost

// Appends 24 bytes per block. SSRC and loss fraction vary; the rest is fixed filler.
inline void PutBlocks(util::Bytes& body, std::initializer_list<Block> blocks) {
  for (const auto& [ssrc, fraction] : blocks) {
    Put32(body, ssrc);
    body.insert(body.end(), {fraction, 0, 0, 3});  // fraction, cumulative lost
    Put32(body, 70000);                            // highest sequence received
    Put32(body, 12);                               // jitter
    Put32(body, 0x11223344);                       // last SR
    Put32(body, 0x00010000);                       // delay since last SR
  }
}

inline util::Bytes ReceiverReport(std::uint32_t sender, std::initializer_list<Block> blocks) {
  util::Bytes body;
  Put32(body, sender);
  PutBlocks(body, blocks);
  // The count shares its byte with version and padding and has five bits, so 31 blocks are the
  // most a report can hold.
  return Rtcp(static_cast<std::uint8_t>(blocks.size()), 201, body);
}

inline util::Bytes SenderReport(std::uint32_t sender, std::initializer_list<Block> blocks) {
  util::Bytes body;
  Put32(body, sender);
  // Sender info: two words of NTP time, the RTP timestamp, then the packet and byte counts.
  for (std::uint32_t word : {0xE1234567u, 0x89ABCDEFu, 90000u, 100u, 64000u}) Put32(body, word);
  PutBlocks(body, blocks);
  return Rtcp(static_cast<std::uint8_t>(blocks.size()), 200, body);
}

// Common layout of feedback packets: the two SSRCs, then the format's own data, which should be
// whole words so that the length comes out right.
inline util::Bytes Feedback(std::uint8_t format, std::uint8_t type, std::uint32_t media,
                            const util::Bytes& fci) {
  util::Bytes body;
  Put32(body, 0x5EED);  // the viewer's own SSRC
  Put32(body, media);
  body.insert(body.end(), fci.begin(), fci.end());
  return Rtcp(format, type, body);
}

inline util::Bytes Nack(std::uint32_t media,
                        std::initializer_list<std::pair<std::uint16_t, std::uint16_t>> entries) {
  util::Bytes fci;
  // The first number goes in the high half and the mask in the low half: {100, 0x8001} becomes 00
  // 64 80 01.
  for (const auto& [first, mask] : entries) Put32(fci, std::uint32_t{first} << 16 | mask);
  return Feedback(1, 205, media, fci);
}

inline util::Bytes Pli(std::uint32_t media) { return Feedback(1, 206, media, {}); }

inline util::Bytes Fir(std::initializer_list<std::uint32_t> streams) {
  // The streams are named in eight-byte entries here, so the media SSRC in the common part is 0.
  // The top byte of an entry's second word is its command number, counting up from 0.
  util::Bytes fci;
  std::uint8_t number = 0;
  for (std::uint32_t ssrc : streams) {
    Put32(fci, ssrc);
    Put32(fci, std::uint32_t{number++} << 24);
  }
  return Feedback(4, 206, 0, fci);
}

inline util::Bytes Remb(unsigned exponent, std::uint32_t mantissa,
                        std::initializer_list<std::uint32_t> streams) {
  util::Bytes fci = {'R', 'E', 'M', 'B', static_cast<std::uint8_t>(streams.size())};
  // Six bits of exponent above 18 bits of mantissa; a mantissa over 0x3FFFF would spill into the
  // exponent. Exponent 4 with 156250 packs to 0x12625A, sent as 12 62 5A.
  const std::uint32_t packed = exponent << 18 | mantissa;
  fci.insert(fci.end(),
             {static_cast<std::uint8_t>(packed >> 16), static_cast<std::uint8_t>(packed >> 8),
              static_cast<std::uint8_t>(packed)});
  for (std::uint32_t ssrc : streams) Put32(fci, ssrc);
  return Feedback(15, 206, 0, fci);
}

inline util::Bytes Sdes(std::uint32_t ssrc) {
  util::Bytes body;
  Put32(body, ssrc);
  body.insert(body.end(), {1, 2, 'a', 'b', 0, 0, 0, 0});  // CNAME "ab", end, padding to a word
  return Rtcp(1, 202, body);
}

// Joins the parts unchecked, so tests can also append stray bytes that form no packet.
inline util::Bytes Compound(std::initializer_list<util::Bytes> packets) {
  util::Bytes out;
  for (const util::Bytes& packet : packets) out.insert(out.end(), packet.begin(), packet.end());
  return out;
}

}  // namespace wayfern::host::test
