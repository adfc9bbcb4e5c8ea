// The viewer's side of the unattended proof, computed with OpenSSL directly so that the tests do
// not check the host against its own helpers.
#pragma once

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <string>
#include <string_view>

#include "util/bytes.h"

namespace wayfern::testing {

inline constexpr std::string_view kViewerUnattendedLabel = "wayfern-unattended-1";

inline util::Bytes ViewerKey(std::string_view password, const util::Bytes& salt) {
  util::Bytes key(32);
  PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt.data(),
                    static_cast<int>(salt.size()), 200000, EVP_sha256(), 32, key.data());
  return key;
}

inline util::Bytes ViewerProof(const util::Bytes& key, const util::Bytes& nonce,
                               const util::Bytes& viewerPub, const util::Bytes& hostPub) {
  util::Bytes message(kViewerUnattendedLabel.begin(), kViewerUnattendedLabel.end());
  message.insert(message.end(), nonce.begin(), nonce.end());
  message.insert(message.end(), viewerPub.begin(), viewerPub.end());
  message.insert(message.end(), hostPub.begin(), hostPub.end());
  util::Bytes mac(EVP_MAX_MD_SIZE);
  unsigned int length = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), message.data(), message.size(),
       mac.data(), &length);
  mac.resize(length);
  return mac;
}

}  // namespace wayfern::testing
