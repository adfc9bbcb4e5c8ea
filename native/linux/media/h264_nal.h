// NAL units of an H.264 Annex B byte stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace wf_media {

constexpr uint8_t kNalSlice = 1, kNalIdr = 5, kNalSps = 7, kNalPps = 8;

// Calls fn(type, begin, payload, end) for each NAL unit of an Annex B buffer: begin is its start
// code, payload its header byte, end one past its last byte.
template <typename Fn>
void ForEachNal(const uint8_t* data, size_t size, Fn fn) {
  size_t start = SIZE_MAX;
  auto emit = [&](size_t end) {
    if (start == SIZE_MAX) return;
    size_t payload = start;
    while (data[payload] == 0) ++payload;
    ++payload;  // the 01 of the start code
    if (payload < end) fn(static_cast<uint8_t>(data[payload] & 0x1f), start, payload, end);
  };
  // Start codes end in 01; memchr finds the candidates much faster than a byte loop.
  for (size_t i = 2; i < size; ++i) {
    const void* one = std::memchr(data + i, 1, size - i);
    if (one == nullptr) break;
    i = static_cast<size_t>(static_cast<const uint8_t*>(one) - data);
    if (data[i - 1] != 0 || data[i - 2] != 0) continue;
    const size_t code = (i >= 3 && data[i - 3] == 0) ? i - 3 : i - 2;
    emit(code);
    start = code;
  }
  emit(size);
}

}  // namespace wf_media
