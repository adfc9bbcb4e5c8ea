// UTF-8 decoding for modules that look at text from outside one character at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace wayfern::util {

inline constexpr std::uint32_t kReplacementCharacter = 0xFFFD;

struct Utf8Char {
  std::size_t length = 0;  // bytes of the sequence; 0 when text[i] starts no valid sequence
  std::uint32_t code = 0;
};

// The character whose encoding starts at text[i] (i < text.size()). Overlong forms, surrogates,
// values past U+10FFFF and cut-off sequences are not valid.
Utf8Char DecodeUtf8(std::string_view text, std::size_t i);

// Appends the UTF-8 encoding of a code point below U+110000.
void AppendUtf8(std::string& out, std::uint32_t code);

}  // namespace wayfern::util
