// The per-user key that seals secrets.bin: held by the Secret Service when one answers, else in
// a 0600 key file outside the data folder, so that copying the data folder alone does not carry
// the secrets along.
#pragma once

#include <string>

#include "util/bytes.h"
#include "util/result.h"

namespace wayfern::store {

inline constexpr std::size_t kSecretsKeySize = 32;

enum class KeyCreation { Forbidden, Allowed };

// The user's key. With KeyCreation::Allowed a missing key is made and stored first; loading
// passes Forbidden so that reading the data folder never writes anything.
util::Result<util::Bytes> SecretsKey(KeyCreation creation);

// WAYFERN_KEY_FILE when set and non-empty (the Secret Service is then not asked), else
// "wayfern/secrets.key" in the user's configuration folder.
std::string SecretsKeyFilePath();

}  // namespace wayfern::store
