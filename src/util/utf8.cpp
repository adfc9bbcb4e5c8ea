#include "util/utf8.h"

namespace wayfern::util {

Utf8Char DecodeUtf8(std::string_view text, std::size_t i) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char lead = byte(i);
  std::size_t length = lead < 0x80   ? 1
                       : lead < 0xc2 ? 0
                       : lead < 0xe0 ? 2
                       : lead < 0xf0 ? 3
                       : lead < 0xf5 ? 4
                                     : 0;
  if (length == 0 || i + length > text.size()) return {};
  for (std::size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xc0) != 0x80) return {};
  }
  // Overlong three- and four-byte forms, surrogates and values past U+10FFFF.
  if (length == 3 && lead == 0xe0 && byte(i + 1) < 0xa0) return {};
  if (length == 3 && lead == 0xed && byte(i + 1) >= 0xa0) return {};
  if (length == 4 && lead == 0xf0 && byte(i + 1) < 0x90) return {};
  if (length == 4 && lead == 0xf4 && byte(i + 1) >= 0x90) return {};
  static constexpr unsigned char kLeadMask[] = {0, 0x7f, 0x1f, 0x0f, 0x07};
  std::uint32_t code = lead & kLeadMask[length];
  for (std::size_t k = 1; k < length; ++k) code = code << 6 | (byte(i + k) & 0x3f);
  return {length, code};
}

void AppendUtf8(std::string& out, std::uint32_t code) {
  auto put = [&](std::uint32_t value) { out.push_back(static_cast<char>(value)); };
  if (code < 0x80) {
    put(code);
  } else if (code < 0x800) {
    put(0xc0 | code >> 6);
    put(0x80 | (code & 0x3f));
  } else if (code < 0x10000) {
    put(0xe0 | code >> 12);
    put(0x80 | (code >> 6 & 0x3f));
    put(0x80 | (code & 0x3f));
  } else {
    put(0xf0 | code >> 18);
    put(0x80 | (code >> 12 & 0x3f));
    put(0x80 | (code >> 6 & 0x3f));
    put(0x80 | (code & 0x3f));
  }
}

}  // namespace wayfern::util
