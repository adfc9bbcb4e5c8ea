/*
 * Rewrites text in a single forward pass per conversion, replacing what cannot be represented
 * instead of reporting an error. Sequence classifies the bytes at the front of a view, and both
 * ValidUtf8 and Utf8ToLatin1 advance by the length it returns. That length is at least 1, so their
 * loops end on malformed input too.
 */
#include "linux/desktop/utf8.h"

#include <cstdint>
#include <utility>

namespace wf_desktop {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// The well-formed UTF-8 sequence at the start of text: its length (1 to 4) and true, or the
// length of its longest malformed start (at least 1, replaced as one unit) and false.
std::pair<std::size_t, bool> Sequence(std::string_view text) {
  // Without the cast a signed char would make bytes from 0x80 up negative and break the range
  // tests.
  const auto byte = [&](std::size_t i) { return static_cast<uint8_t>(text[i]); };
  const uint8_t first = byte(0);
  if (first < 0x80) return {1, true};
  std::size_t length = 0;
  // Bounds for the second byte only; later bytes take the full 0x80 to 0xBF.
  uint8_t low = 0x80, high = 0xBF;
  if (first >= 0xC2 && first <= 0xDF) {
    length = 2;
  } else if (first >= 0xE0 && first <= 0xEF) {
    length = 3;
    if (first == 0xE0) low = 0xA0;
    if (first == 0xED) high = 0x9F;  // no surrogates
  } else if (first >= 0xF0 && first <= 0xF4) {
    length = 4;
    // Below 0x90 the form is overlong; after 0xF4, above 0x8F passes U+10FFFF.
    if (first == 0xF0) low = 0x90;
    if (first == 0xF4) high = 0x8F;
  } else {
    return {1, false};
  }
  for (std::size_t i = 1; i < length; ++i) {
    const uint8_t least = i == 1 ? low : 0x80, most = i == 1 ? high : 0xBF;
    // E2 82 41 stops at i = 2: the first two bytes become one replacement and the 'A' is read
    // afresh.
    if (i >= text.size() || byte(i) < least || byte(i) > most) return {i, false};
  }
  return {length, true};
}

}  // namespace

std::string ValidUtf8(std::string_view text) {
  text = text.substr(0, text.find('\0'));
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const auto [length, valid] = Sequence(text);
    if (valid) {
      out.append(text.substr(0, length));
    } else {
      out += kReplacement;
    }
    text.remove_prefix(length);
  }
  return out;
}

std::string Latin1ToUtf8(std::string_view text) {
  text = text.substr(0, text.find('\0'));
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const auto byte = static_cast<uint8_t>(c);
    if (byte < 0x80) {
      out.push_back(c);
      continue;
    }
    // 0xE9 gives 0xC3 0xA9.
    out.push_back(static_cast<char>(0xC0 | (byte >> 6)));
    out.push_back(static_cast<char>(0x80 | (byte & 0x3F)));
  }
  return out;
}

std::string Utf8ToLatin1(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto byte = static_cast<uint8_t>(text[i]);
    const auto [length, valid] = Sequence(text.substr(i));
    if (byte < 0x80) {
      out.push_back(static_cast<char>(byte));
    } else if (valid && length == 2 && byte <= 0xC3) {
      // Lead bytes 0xC2 and 0xC3 cover U+0080 to U+00FF: C3 A9 gives 0xC0 | 0x29 = 0xE9.
      out.push_back(static_cast<char>(((byte & 0x03) << 6) | (text[i + 1] & 0x3F)));
    } else {
      out.push_back('?');
    }
    i += length;
  }
  return out;
}

std::string CrLfToLf(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out.push_back(text[i]);
  }
  return out;
}

std::string LfToCrLf(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 32);
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Tests the input, not the output, so an inserted CR has no influence on later characters.
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) out.push_back('\r');
    out.push_back(text[i]);
  }
  return out;
}

}  // namespace wf_desktop
