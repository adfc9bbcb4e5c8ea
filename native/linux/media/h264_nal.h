// NAL units of an H.264 Annex B byte stream.
#pragma once

#include <cstddef>
#include <cstdint>

namespace wf_media {

constexpr uint8_t kNalSlice = 1, kNalIdr = 5, kNalSps = 7, kNalPps = 8;

// Calls fn(type, begin, payload, end) for each NAL unit of an Annex B buffer: begin is its start
// code, payload its header byte, end one past its last byte.
template <typename Fn>
void ForEachNal(const uint8_t* data, size_t size, Fn fn) {
  size_t start = SIZE_MAX;
  size_t i = 0;
  auto emit = [&](size_t end) {
    if (start == SIZE_MAX) return;
    size_t payload = start;
    while (data[payload] == 0) ++payload;
    ++payload;  // the 01 of the start code
    if (payload < end) fn(static_cast<uint8_t>(data[payload] & 0x1f), start, payload, end);
  };
  while (i + 3 <= size) {
    if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
      const size_t code = (i > 0 && data[i - 1] == 0) ? i - 1 : i;
      emit(code);
      start = code;
      i += 3;
      continue;
    }
    ++i;
  }
  emit(size);
}

}  // namespace wf_media
