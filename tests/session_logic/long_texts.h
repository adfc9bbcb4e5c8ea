// Long clipboard texts for tests: a mixed text of a given size, and a comparison without gtest's
// line diff, which takes quadratic time and memory on texts of a megabyte.
#pragma once

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace wayfern::testing {

// `bytes` bytes of one- to four-byte characters, quotes, back slashes and line feeds, and the
// number of characters.
inline std::pair<std::string, std::size_t> MixedText(std::size_t bytes) {
  const std::vector<std::string> pieces = {"a", "é", "€", "😀", "\"", "\\", "\n", "z"};
  std::string text;
  std::size_t characters = 0;
  for (std::size_t i = 0; text.size() < bytes; ++i) {
    const std::string& piece = pieces[i % pieces.size()];
    text += text.size() + piece.size() > bytes ? std::string("x") : piece;
    ++characters;
  }
  return {text, characters};
}

// A mismatch reports the sizes and the first differing byte.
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
