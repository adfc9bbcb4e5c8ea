// Compares long texts without gtest's line diff, which takes quadratic time and memory on texts
// of a megabyte; a mismatch reports the sizes and the first differing byte.
#pragma once

#include <algorithm>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace wayfern::testing {

inline ::testing::AssertionResult SameText(const std::optional<std::string>& actual,
                                           const std::string& expected) {
  if (!actual) return ::testing::AssertionFailure() << "no text";
  if (*actual == expected) return ::testing::AssertionSuccess();
  auto differ = std::mismatch(actual->begin(), actual->end(), expected.begin(), expected.end());
  return ::testing::AssertionFailure()
         << actual->size() << " bytes instead of " << expected.size() << ", first difference at "
         << (differ.first - actual->begin());
}

}  // namespace wayfern::testing
