// The ICE server list handed to a device: STUN entries as configured, TURN entries with fixed
// credentials as configured or with time-limited REST credentials for a coturn that runs with
// use-auth-secret and the same static-auth-secret.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "config.h"

namespace wayfern::server {

// Base64 of HMAC-SHA1(secret, username), the password coturn expects for a REST username.
std::string TurnPassword(std::string_view secret, std::string_view username);

// The "ice" list for one device: [{"urls":[...],"username":"...","credential":"..."}, ...].
// REST usernames are "<expiry>:<device id>" with the expiry in Unix seconds.
nlohmann::json IceList(const std::vector<IceEntry>& entries, std::string_view deviceId,
                       std::int64_t nowUnixSeconds);

}  // namespace wayfern::server
