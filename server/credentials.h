// Secrets the server makes and checks: password hashes, temporary passwords and access keys.
#pragma once

#include <string>
#include <string_view>

#include "util/result.h"

namespace wayfern::server {

// PBKDF2-HMAC-SHA-256 iterations for new password hashes.
inline constexpr int kPasswordIterations = 600000;
inline constexpr std::size_t kMinimumPasswordLength = 10;

// "pbkdf2-sha256$<iterations>$<Base64 salt>$<Base64 hash>" with a fresh 16-byte salt.
util::Result<std::string> HashPassword(std::string_view password,
                                       int iterations = kPasswordIterations);
// False for a wrong password and for a stored hash that does not parse.
bool CheckPassword(std::string_view password, std::string_view stored);

// 12 characters from an alphabet without look-alike characters.
util::Result<std::string> NewTemporaryPassword();
// "wfk_" and 43 random characters of the URL-safe Base64 alphabet (258 bits).
util::Result<std::string> NewAccessKey();

}  // namespace wayfern::server
