#include "session/h264_packetizer.h"

#include <algorithm>
#include <cstring>

namespace wayfern::host {
namespace {

constexpr std::uint8_t kTypeSps = 7;
constexpr std::uint8_t kTypePps = 8;
constexpr std::uint8_t kTypeDelimiter = 9;
constexpr std::uint8_t kTypeFiller = 12;
constexpr std::uint8_t kTypeStapA = 24;
constexpr std::uint8_t kTypeFuA = 28;

// Where the next start code begins at or after `from`, or the end. 0x01 is rare in coded
// data, so looking for it with memchr is quicker than looking for the zeros.
std::size_t findStartCode(util::ByteView unit, std::size_t from, std::size_t& codeSize) {
  std::size_t at = from + 2;
  while (at < unit.size()) {
    const void* one = std::memchr(unit.data() + at, 1, unit.size() - at);
    if (one == nullptr) break;
    at = static_cast<std::size_t>(static_cast<const std::uint8_t*>(one) - unit.data());
    if (unit[at - 1] == 0 && unit[at - 2] == 0) {
      const bool four = at >= from + 3 && unit[at - 3] == 0;
      codeSize = four ? 4 : 3;
      return at + 1 - codeSize;
    }
    ++at;
  }
  codeSize = 0;
  return unit.size();
}

void putSized(util::Bytes& out, const util::Bytes& nal) {
  out.push_back(static_cast<std::uint8_t>(nal.size() >> 8));
  out.push_back(static_cast<std::uint8_t>(nal.size()));
  out.insert(out.end(), nal.begin(), nal.end());
}

}  // namespace

H264Packetizer::H264Packetizer(std::size_t mtu) : mtu_(std::max<std::size_t>(mtu, 3)) {}

std::span<const RtpPayload> H264Packetizer::Packetize(util::ByteView unit) {
  arena_.clear();
  pieces_.clear();
  payloads_.clear();

  std::size_t codeSize = 0;
  std::size_t code = findStartCode(unit, 0, codeSize);
  while (codeSize != 0) {
    const std::size_t start = code + codeSize;
    std::size_t nextSize = 0;
    const std::size_t next = findStartCode(unit, start, nextSize);
    if (next > start) {
      const util::ByteView nal = unit.subspan(start, next - start);
      switch (nal[0] & 0x1F) {
        case kTypeDelimiter:
        case kTypeFiller:
          break;
        case kTypeSps:
          sps_.assign(nal.begin(), nal.end());
          break;
        case kTypePps:
          pps_.assign(nal.begin(), nal.end());
          break;
        default:
          flushParameterSets();
          addNal(unit, start, nal.size(), false);
      }
    }
    code = next;
    codeSize = nextSize;
  }

  for (const Piece& piece : pieces_) {
    const std::uint8_t* base = piece.inArena ? arena_.data() : unit.data();
    payloads_.push_back(RtpPayload{piece.prefix, piece.prefixSize,
                                   util::ByteView(base + piece.offset, piece.size)});
  }
  return payloads_;
}

void H264Packetizer::addNal(util::ByteView unit, std::size_t offset, std::size_t size,
                            bool inArena) {
  if (size <= mtu_) {
    pieces_.push_back(Piece{{}, 0, inArena, offset, size});
    return;
  }
  const std::uint8_t header = (inArena ? arena_[offset] : unit[offset]);
  const auto indicator = static_cast<std::uint8_t>((header & 0xE0) | kTypeFuA);
  const auto type = static_cast<std::uint8_t>(header & 0x1F);
  const std::size_t most = mtu_ - 2;
  // The NAL header byte itself is not sent: indicator and FU header carry its bits.
  for (std::size_t at = 1; at < size; at += most) {
    const std::size_t piece = std::min(most, size - at);
    std::uint8_t fu = type;
    if (at == 1) fu |= 0x80;
    if (at + piece == size) fu |= 0x40;
    pieces_.push_back(Piece{{indicator, fu}, 2, inArena, offset + at, piece});
  }
}

void H264Packetizer::flushParameterSets() {
  if (sps_.empty() && pps_.empty()) return;
  const std::size_t aggregate = 1 + 2 + sps_.size() + 2 + pps_.size();
  if (!sps_.empty() && !pps_.empty() && aggregate <= mtu_) {
    const std::size_t offset = arena_.size();
    // F is set when either unit has it, NRI is the higher of the two.
    const auto f = static_cast<std::uint8_t>((sps_[0] | pps_[0]) & 0x80);
    const auto nri = static_cast<std::uint8_t>(std::max(sps_[0] & 0x60, pps_[0] & 0x60));
    arena_.push_back(static_cast<std::uint8_t>(f | nri | kTypeStapA));
    putSized(arena_, sps_);
    putSized(arena_, pps_);
    pieces_.push_back(Piece{{}, 0, true, offset, aggregate});
  } else {
    for (const util::Bytes* set : {&sps_, &pps_}) {
      if (set->empty()) continue;
      const std::size_t offset = arena_.size();
      arena_.insert(arena_.end(), set->begin(), set->end());
      addNal({}, offset, set->size(), true);
    }
  }
  sps_.clear();
  pps_.clear();
}

}  // namespace wayfern::host
