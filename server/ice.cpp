/*
 * IceList makes one JSON object per configured entry. For an entry with a TURN secret it derives
 * the credentials from the time and the device id, so nothing has to be stored per device.
 */
#include "ice.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "util/bytes.h"
#include "util/encoding.h"

namespace wayfern::server {

std::string TurnPassword(std::string_view secret, std::string_view username) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  auto key = util::AsBytes(secret);
  auto message = util::AsBytes(username);
  if (!HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), message.data(), message.size(),
            digest, &length)) {
    return {};
  }
  return util::Base64Encode(util::ByteView(digest, length));
}

nlohmann::json IceList(const std::vector<IceEntry>& entries, std::string_view deviceId,
                       std::int64_t nowUnixSeconds) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& entry : entries) {
    nlohmann::json item = {{"urls", entry.urls}};
    std::string username = entry.username;
    std::string credential = entry.credential;
    if (!entry.turnSecret.empty()) {
      // At 1700000000 with the default ttlSeconds of 86400, device "abc" gets the username
      // "1700086400:abc".
      username = std::to_string(nowUnixSeconds + entry.ttlSeconds) + ":" + std::string(deviceId);
      credential = TurnPassword(entry.turnSecret, username);
    }
    // Empty values are left out, so an entry without credentials carries only its URLs.
    if (!username.empty()) item["username"] = username;
    if (!credential.empty()) item["credential"] = credential;
    list.push_back(std::move(item));
  }
  return list;
}

}  // namespace wayfern::server
