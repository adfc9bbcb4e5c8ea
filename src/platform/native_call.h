// Conversions at the native interface, shared by the bridge's units (not a public header).
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "util/result.h"

namespace wayfern::platform::detail {

// 64-bit values narrowed to the interface's 32 bits; out-of-range values saturate rather than
// wrap (a wrapped bitrate or coordinate would point the other way).
inline std::int32_t Narrow(std::int64_t value) {
  constexpr std::int64_t low = std::numeric_limits<std::int32_t>::min();
  constexpr std::int64_t high = std::numeric_limits<std::int32_t>::max();
  if (value < low) return static_cast<std::int32_t>(low);
  if (value > high) return static_cast<std::int32_t>(high);
  return static_cast<std::int32_t>(value);
}

// A NUL-terminated copy for the native layer. Embedded NULs would end the text early there and
// silently drop whatever follows (a prompt's pairing code, the rest of a clipboard), so they are
// left out instead.
std::string NativeText(std::string_view text);

// The calling thread's native error text as an error value.
util::Error LastError();

}  // namespace wayfern::platform::detail
