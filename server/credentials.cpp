/*
 * Password hashes are stored as one text that carries its scheme, iteration count and salt, so
 * CheckPassword can recompute a hash made with another iteration count than today's. When
 * proto::RandomBytes fails, the functions that need it pass the error on.
 */
#include "credentials.h"

#include <charconv>

#include "proto/identity.h"
#include "util/encoding.h"

namespace wayfern::server {
namespace {

constexpr std::string_view kScheme = "pbkdf2-sha256";
constexpr std::size_t kSaltBytes = 16;
constexpr std::size_t kHashBytes = 32;
constexpr int kMaxIterations = 10000000;

std::vector<std::string_view> Split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  while (true) {
    auto at = text.find(separator);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

// Picks characters from the alphabet by rejection sampling, so each is equally likely.
util::Result<std::string> RandomText(std::string_view alphabet, std::size_t length) {
  std::string text;
  // The largest multiple of the alphabet's size within 256. For 55 characters it is 220: bytes 220
  // to 255 are dropped, as they would favour the first 36 characters. For 64 it is 256 and nothing
  // is dropped.
  const unsigned limit = 256 - 256 % alphabet.size();
  while (text.size() < length) {
    auto bytes = proto::RandomBytes(length * 2);
    if (!bytes) return bytes.error();
    for (auto byte : *bytes) {
      if (byte >= limit || text.size() == length) continue;
      text.push_back(alphabet[byte % alphabet.size()]);
    }
  }
  return text;
}

}  // namespace

util::Result<std::string> HashPassword(std::string_view password, int iterations) {
  auto salt = proto::RandomBytes(kSaltBytes);
  if (!salt) return salt.error();
  auto hash = proto::Pbkdf2Sha256(password, *salt, iterations, kHashBytes);
  return std::string(kScheme) + "$" + std::to_string(iterations) + "$" + util::Base64Encode(*salt) +
         "$" + util::Base64Encode(hash);
}

bool CheckPassword(std::string_view password, std::string_view stored) {
  auto parts = Split(stored, '$');
  if (parts.size() != 4 || parts[0] != kScheme) return false;
  int iterations = 0;
  auto [end, error] =
      std::from_chars(parts[1].data(), parts[1].data() + parts[1].size(), iterations);
  // from_chars stops at the first character that is not a digit, so "600000x" is only caught by
  // comparing end. The upper bound keeps a damaged record from costing hours of hashing.
  if (error != std::errc() || end != parts[1].data() + parts[1].size() || iterations < 1 ||
      iterations > kMaxIterations) {
    return false;
  }
  auto salt = util::Base64Decode(parts[2]);
  auto expected = util::Base64Decode(parts[3]);
  if (!salt || !expected || expected->empty()) return false;
  // Derived to the stored length, which is why an empty stored hash is refused above.
  auto hash = proto::Pbkdf2Sha256(password, *salt, iterations, expected->size());
  return proto::ConstantTimeEqual(hash, *expected);
}

util::Result<std::string> NewTemporaryPassword() {
  return RandomText("abcdefghjkmnpqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789", 12);
}

util::Result<std::string> NewAccessKey() {
  auto text = RandomText("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_", 43);
  if (!text) return text;
  return "wfk_" + *text;
}

}  // namespace wayfern::server
