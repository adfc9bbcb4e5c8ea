// Sealing of secrets.bin: AES-256-GCM under the user's secrets key.
//
// Blob layout: one version byte (1), a 12-byte random nonce, the cipher text, the 16-byte tag.
// The version byte is also the additional authenticated data.
#pragma once

#include "util/bytes.h"
#include "util/result.h"

namespace wayfern::store {

// Empty input gives empty output. Makes the user's key when there is none yet.
util::Result<util::Bytes> seal(util::ByteView data);
// Tries every key the user has (SecretsKeys); fails for a blob sealed under none of them,
// truncated or altered. Never makes a key.
util::Result<util::Bytes> unseal(util::ByteView data);

// The same with the key given, for tests of the format.
util::Result<util::Bytes> SealWithKey(util::ByteView key, util::ByteView data);
util::Result<util::Bytes> UnsealWithKey(util::ByteView key, util::ByteView data);

}  // namespace wayfern::store
