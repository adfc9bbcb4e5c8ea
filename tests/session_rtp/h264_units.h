// Made-up H.264 NAL units and Annex B access units for packetizer tests.
#pragma once

#include <cstdint>
#include <vector>

#include "util/bytes.h"

namespace wayfern::host::test {

// A unit of `size` bytes: its header (NRI in `nri`, type `type`), then bytes without three
// zeros in a row, so that no start code appears inside.
inline util::Bytes Nal(int type, std::size_t size, std::uint8_t nri = 0x60) {
  util::Bytes nal(size);
  nal[0] = static_cast<std::uint8_t>(nri | type);
  for (std::size_t i = 1; i < size; ++i) nal[i] = static_cast<std::uint8_t>(i % 251 + 2);
  return nal;
}

inline util::Bytes UnitOf(const std::vector<util::Bytes>& nals, bool threeByteCodes = false) {
  util::Bytes unit;
  for (const util::Bytes& nal : nals) {
    if (!threeByteCodes) unit.push_back(0);
    unit.insert(unit.end(), {0, 0, 1});
    unit.insert(unit.end(), nal.begin(), nal.end());
  }
  return unit;
}

}  // namespace wayfern::host::test
