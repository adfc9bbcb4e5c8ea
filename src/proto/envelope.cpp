/*
 * Reads the server's JSON into typed messages, and builds and checks the signed messages devices
 * send each other through it. Incoming text goes to ParseServerMessage, and a result of type From
 * can then go to OpenEnvelope. Sealing and opening meet in EnvelopeText: both sides must build the
 * same text byte for byte, or the signature fails. Apart from a constant table of type names no
 * state is kept, and the caller passes in the time.
 */
#include "proto/envelope.h"

#include <algorithm>
#include <cmath>
#include <map>

#include "proto/labels.h"
#include "util/encoding.h"

namespace wayfern::proto {
namespace {

// Deep enough for every message of the protocol; deeper input is refused unparsed.
constexpr int kMaxDepth = 32;

// Built on the first call, which C++ makes safe between threads. The transparent comparator lets
// find take other string types without making a std::string key.
const std::map<std::string, ServerMessageType, std::less<>>& Types() {
  static const std::map<std::string, ServerMessageType, std::less<>> types = {
      {"hello", ServerMessageType::Hello}, {"registered", ServerMessageType::Registered},
      {"pong", ServerMessageType::Pong},   {"ice", ServerMessageType::Ice},
      {"error", ServerMessageType::Error}, {"from", ServerMessageType::From},
  };
  return types;
}

}  // namespace

std::vector<IceServer> ParseIceServers(const util::Json& list) {
  std::vector<IceServer> servers;
  if (!list.is_array()) return servers;
  for (const auto& entry : list) {
    if (!entry.is_object()) continue;
    IceServer server;
    for (const auto& url : util::JsonArray(entry, "urls")) {
      if (url.is_string()) server.URLs.push_back(url.get<std::string>());
    }
    // An entry is dropped only when no text URL is left: "urls" of [7, "stun:a"] keeps "stun:a",
    // while [7] drops the whole entry.
    if (server.URLs.empty()) continue;
    server.Username = util::JsonString(entry, "username");
    server.Credential = util::JsonString(entry, "credential");
    servers.push_back(std::move(server));
  }
  return servers;
}

std::optional<ServerMessage> ParseServerMessage(std::string_view text) {
  auto object = util::ParseJsonObject(text, kMaxDepth);
  if (!object) return std::nullopt;
  auto type = Types().find(util::JsonString(*object, "t"));
  if (type == Types().end()) return std::nullopt;

  ServerMessage message;
  message.type = type->second;
  switch (message.type) {
    case ServerMessageType::Hello:
      message.nonce = util::JsonString(*object, "nonce");
      break;
    case ServerMessageType::Registered:
      // The account stays nullopt when it is missing or not text, so a caller can tell that apart
      // from an account that is an empty string.
      if (auto it = object->find("account"); it != object->end() && it->is_string()) {
        message.account = it->get<std::string>();
      }
      message.ice = ParseIceServers(util::JsonArray(*object, "ice"));
      break;
    case ServerMessageType::Pong:
      break;
    case ServerMessageType::Ice:
      message.ice = ParseIceServers(util::JsonArray(*object, "ice"));
      break;
    case ServerMessageType::Error:
      message.error = util::JsonString(*object, "error");
      // Client's Outcome uses an empty code for "no error arrived", so an error message needs a
      // code that is not empty.
      if (message.error.empty()) message.error = "refused";
      break;
    case ServerMessageType::From: {
      message.from = util::JsonString(*object, "from");
      message.pub = util::JsonString(*object, "pub");
      // SealEnvelope puts the body and signature inside "data" and writes no "from" or "pub".
      // Those two stand outside it, and OpenEnvelope ties them to the signature.
      const util::Json& data = util::JsonObject(*object, "data");
      message.body = util::JsonString(data, "body");
      message.sig = util::JsonString(data, "sig");
      break;
    }
  }
  return message;
}

std::string EnvelopeText(std::string_view from, std::string_view to, std::string_view body) {
  std::string text;
  // The 3 counts the separators: "a", "b" and "{}" give the label followed by "|a|b|{}".
  text.reserve(kEnvelopeLabel.size() + from.size() + to.size() + body.size() + 3);
  text.append(kEnvelopeLabel).append("|").append(from).append("|").append(to).append("|");
  text.append(body);
  return text;
}

util::Json SealEnvelope(const Identity& identity, std::string_view to, const util::Json& message,
                        double now) {
  // The time stamp needs an object, so any other JSON value becomes an empty one. Working on a
  // copy leaves the caller's message as it was; a "ts" already in it is overwritten.
  util::Json copy = message.is_object() ? message : util::Json::object();
  copy["ts"] = now;
  // Serialised once, then both signed and sent as this very string. Sending a nested object
  // instead would let a re-serialisation change the bytes under the signature.
  std::string body = util::DumpJson(copy);
  Bytes signature = identity.Sign(util::AsBytes(EnvelopeText(identity.ID(), to, body)));
  return {{"t", "to"},
          {"to", std::string(to)},
          {"data", {{"body", body}, {"sig", util::Base64Encode(signature)}}}};
}

OpenedEnvelope OpenEnvelope(const ServerMessage& message, std::string_view selfID, double now) {
  OpenedEnvelope opened;
  auto pub = util::Base64Decode(message.pub);
  auto sig = util::Base64Decode(message.sig);
  // The order matters: both decodes must succeed before they are dereferenced, and the id must be
  // the hash of the key before the signature counts for that sender. Since selfID is part of the
  // signed text, an envelope sealed for another device fails here.
  if (!pub || !sig || message.from.empty() || DeviceID(*pub) != message.from ||
      !Verify(*pub, util::AsBytes(EnvelopeText(message.from, selfID, message.body)), *sig)) {
    opened.fault = EnvelopeFault::Verification;
    return opened;
  }
  auto body = util::ParseJsonObject(message.body, kMaxDepth);
  if (!body) {
    opened.fault = EnvelopeFault::Body;
    return opened;
  }
  auto ts = util::JsonNumberIfPresent(*body, "ts");
  // With now at 1000, a "ts" of 881 passes and 880 is refused. The negated comparison also refuses
  // NaN, for which "<" is false.
  if (!ts || !(std::fabs(*ts - now) < kEnvelopeWindowSeconds)) {
    opened.fault = EnvelopeFault::TimeStamp;
    return opened;
  }
  // Filled in only after all checks, so a result with a fault carries no sender, key or body.
  opened.from = message.from;
  opened.pub = std::move(*pub);
  opened.body = std::move(*body);
  return opened;
}

bool SignableNonce(std::string_view nonce) {
  constexpr std::size_t kShortest = 16;
  constexpr std::size_t kLongest = 128;
  if (nonce.size() < kShortest || nonce.size() > kLongest) return false;
  return std::all_of(nonce.begin(), nonce.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '/' || c == '=' || c == '-' || c == '_';
  });
}

util::Json RegisterMessage(const Identity& identity, std::string_view nonce,
                           const std::string& name, bool host, std::string_view accessKey) {
  std::string pub = util::Base64Encode(identity.Pub());
  util::Json message = {{"t", "register"},
                        {"pub", pub},
                        {"name", name},
                        {"host", host},
                        {"sig", util::Base64Encode(identity.Sign(util::AsBytes(nonce)))}};
  if (!accessKey.empty()) {
    // The MAC covers the nonce followed by the Base64 text of the key, not its raw bytes, and is
    // sent as hex, unlike the key and signature. The server has to compute it over the same text.
    message["access"] =
        util::HexEncode(HMAC(util::AsBytes(accessKey), {util::AsBytes(nonce), util::AsBytes(pub)}));
  }
  return message;
}

}  // namespace wayfern::proto
