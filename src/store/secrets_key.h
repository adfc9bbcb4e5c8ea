// The per-user key that seals secrets.bin: held by the Secret Service when one answers, else in
// a 0600 key file outside the data folder, so that copying the data folder alone does not carry
// the secrets along.
#pragma once

#include <string>
#include <vector>

#include "util/bytes.h"
#include "util/result.h"

namespace wayfern::store {

inline constexpr std::size_t kSecretsKeySize = 32;

enum class KeyCreation { Forbidden, Allowed };

// The key to seal with: the key file's when one exists, else the Secret Service's. With
// KeyCreation::Allowed a missing key is made and stored first (in the Secret Service when one
// runs); a keyring that does not answer is an error, never a reason for a new key.
util::Result<util::Bytes> SecretsKey(KeyCreation creation);

// Every key that may have sealed secrets.bin, the key file's first: the secrets open again
// whichever of the two places holds their key. Never makes a key.
util::Result<std::vector<util::Bytes>> SecretsKeys();

// WAYFERN_KEY_FILE when set and non-empty (the Secret Service is then not asked), else
// "wayfern/secrets.key" in the user's configuration folder.
std::string SecretsKeyFilePath();

}  // namespace wayfern::store
