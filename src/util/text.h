// Small text helpers shared by modules that read what users and peers type.
#pragma once

#include <string_view>

namespace wayfern::util {

// ASCII white space: space, tab, line feed, carriage return, vertical tab, form feed.
constexpr bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// The text without white space at either end.
constexpr std::string_view TrimSpace(std::string_view text) {
  while (!text.empty() && IsSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsSpace(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace wayfern::util
