// The device's Ed25519 key pair and the small primitives built on it: device ids, signature
// checks with length guards, HMAC over several parts, the pairing code and the server check.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "util/bytes.h"
#include "util/result.h"

namespace wayfern::proto {

using util::ByteView;
using util::Bytes;

class Identity {
 public:
  // Device id of the public key: 16 lowercase hexadecimal characters.
  std::string ID() const;
  Bytes Pub() const;
  Bytes Seed() const;
  // 64-byte pure Ed25519 signature.
  Bytes Sign(ByteView message) const;

 private:
  friend util::Result<Identity> NewIdentity();
  friend std::optional<Identity> IdentityFromSeed(ByteView seed);
  Bytes priv_;  // seed followed by the public key
};

util::Result<Identity> NewIdentity();
// nullopt unless the seed is exactly 32 bytes.
std::optional<Identity> IdentityFromSeed(ByteView seed);

std::string DeviceID(ByteView publicKey);
bool Verify(ByteView publicKey, ByteView message, ByteView signature);
// HMAC-SHA-256 over the parts in order, with nothing between them.
Bytes HMAC(ByteView key, std::initializer_list<ByteView> parts);
// "123 456" from SHA-256 over the pairing label and the three inputs.
std::string PairingCode(ByteView viewerPub, ByteView hostPub, ByteView nonce);

// A signalling server address that passed the check.
struct ServerURL {
  std::string text;    // as given, white space trimmed
  std::string scheme;  // lower case: "wss" or "ws"
  std::string host;    // without the brackets of an IPv6 literal
  std::string port;    // empty when not given
  std::string target;  // path and query, "/" when empty
};
// wss to any host; ws only to localhost, 127.0.0.1 or ::1.
std::optional<ServerURL> ValidateServer(std::string_view address);

// Cryptographic helpers shared by the host and the account code.
util::Result<Bytes> RandomBytes(std::size_t count);
Bytes Pbkdf2Sha256(std::string_view password, ByteView salt, int iterations, std::size_t length);
Bytes Sha256(ByteView data);
// Compares in time that does not depend on where the inputs differ.
bool ConstantTimeEqual(ByteView a, ByteView b);

}  // namespace wayfern::proto
