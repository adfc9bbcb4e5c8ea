// The signalling wire format as pure functions: reading the server's messages, building the
// agent's registration, and sealing and opening the signed, time-stamped envelope that devices
// exchange through the server. Nothing here touches the network, so all of it can be fuzzed.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "proto/identity.h"
#include "proto/signal.h"
#include "util/json.h"

namespace wayfern::proto {

// Envelopes whose "ts" lies this far from the corrected clock, or farther, are refused.
inline constexpr double kEnvelopeWindowSeconds = 120;

enum class ServerMessageType { Hello, Registered, Pong, Ice, Error, From };

// One message from the server, with the members its type uses read leniently.
struct ServerMessage {
  ServerMessageType type = ServerMessageType::Pong;
  std::string nonce;                   // "hello"
  std::optional<std::string> account;  // "registered", when "account" is text
  std::vector<IceServer> ice;          // "registered" and "ice"
  std::string error;                   // "error": the code, "refused" when missing or empty
  // "from": the relayed envelope.
  std::string from;
  std::string pub;
  std::string body;
  std::string sig;
};

// nullopt for anything that is not a JSON object with a known text "t".
std::optional<ServerMessage> ParseServerMessage(std::string_view text);

// An "ice" member: objects with at least one text URL; anything else is skipped.
std::vector<IceServer> ParseIceServers(const util::Json& list);

// The bytes an envelope's signature covers.
std::string EnvelopeText(std::string_view from, std::string_view to, std::string_view body);

// The "to" message that carries `message` (with "ts" set to `now`) to device `to`.
util::Json SealEnvelope(const Identity& identity, std::string_view to, const util::Json& message,
                        double now);

enum class EnvelopeFault {
  None,
  Verification,  // bad key, id or signature
  Body,          // the body is not a JSON object
  TimeStamp,     // "ts" missing, not a number, or outside the window
};

struct OpenedEnvelope {
  EnvelopeFault fault = EnvelopeFault::None;
  std::string from;
  Bytes pub;
  util::Json body;
};

// Checks a "from" message addressed to `selfID` against the corrected clock `now`.
OpenedEnvelope OpenEnvelope(const ServerMessage& message, std::string_view selfID, double now);

// Whether a registration nonce may be signed: 16 to 128 letters, digits and "+/=-_". Every
// labelled text this device signs (envelopes, enrolments) holds a "|", so no nonce of this
// shape can make the device sign one of them for the server.
bool SignableNonce(std::string_view nonce);

// The answer to "hello": "access" only when the access key is non-empty.
util::Json RegisterMessage(const Identity& identity, std::string_view nonce,
                           const std::string& name, bool host, std::string_view accessKey);

}  // namespace wayfern::proto
