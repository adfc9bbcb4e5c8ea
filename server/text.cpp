/*
 * Normalises and checks e-mail addresses and device ids, measures and cuts UTF-8 text, and turns
 * client addresses into grouping keys. The functions keep no state and work on bytes; the UTF-8
 * ones share one test for continuation bytes.
 */
#include "text.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>

namespace wayfern::server {
namespace {

// Continuation bytes have the top bits 10: 0xA9 & 0xC0 is 0x80, while the lead byte 0xC3 gives
// 0xC0.
bool IsContinuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

std::string NormalEmail(std::string_view email) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  auto begin = email.find_first_not_of(kSpace);
  if (begin == std::string_view::npos) return {};
  auto end = email.find_last_not_of(kSpace);
  std::string text(email.substr(begin, end - begin + 1));
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) {
    // Bytes from 0x80 up are left alone, so UTF-8 sequences survive whatever the locale.
    return c < 0x80 ? static_cast<char>(std::tolower(c)) : static_cast<char>(c);
  });
  return text;
}

bool IsPlausibleEmail(std::string_view email) {
  auto at = email.find('@');
  // The index of "@" is also the length of the local part, hence the bounds 1 to 64.
  if (email.size() > 254 || at == 0 || at == std::string_view::npos || at > 64) return false;
  auto domain = email.substr(at + 1);
  auto dot = domain.find('.');
  bool domainShaped = dot != std::string_view::npos && dot > 0 && domain.back() != '.' &&
                      domain.find("..") == std::string_view::npos;
  bool clean = std::none_of(email.begin(), email.end(), [](char c) {
    auto byte = static_cast<unsigned char>(c);
    return byte <= 0x20 || byte == 0x7f || c == ',' || c == ';' || c == '<' || c == '>' ||
           c == '"' || c == '\\';
  });
  return domainShaped && clean && domain.find('@') == std::string_view::npos;
}

std::string TruncateUtf8(std::string_view text, std::size_t max) {
  if (text.size() <= max) return std::string(text);
  // If the first byte cut off is a continuation byte, the cut would split a character, so it moves
  // back to the lead byte. With the bytes 61 C3 A9 and max 2, end goes from 2 to 1 and only 61 is
  // kept.
  std::size_t end = max;
  while (end > 0 && IsContinuation(text[end])) --end;
  return std::string(text.substr(0, end));
}

std::size_t CharacterCount(std::string_view text) {
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return !IsContinuation(c); }));
}

bool IsDeviceId(std::string_view text) {
  return text.size() == 16 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

std::string ClientGroup(std::string_view address) {
  std::string text(address);
  in6_addr v6{};
  if (inet_pton(AF_INET6, text.c_str(), &v6) != 1) return text;
  // Clears the lower 64 bits. Printing the result again also gives different spellings of one
  // network the same key.
  std::fill(v6.s6_addr + 8, v6.s6_addr + 16, 0);
  char shown[INET6_ADDRSTRLEN] = {};
  inet_ntop(AF_INET6, &v6, shown, sizeof shown);
  return std::string(shown) + "/64";
}

}  // namespace wayfern::server
