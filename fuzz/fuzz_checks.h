// Checks inside fuzz targets: a broken expectation stops the run at once, where libFuzzer
// records the input that caused it.
#pragma once

#include <utility>

#include "util/result.h"

namespace wayfern::fuzz {

inline void Require(bool condition) {
  if (!condition) __builtin_trap();
}

template <typename T>
T Must(util::Result<T> result) {
  Require(result.ok());
  return std::move(*result);
}

}  // namespace wayfern::fuzz
