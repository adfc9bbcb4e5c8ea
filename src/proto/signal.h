// What the host needs from the signalling client. The real client speaks WebSocket to the
// server; tests fill this with a recording double.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "proto/identity.h"

namespace wayfern::proto {

enum class State { Offline = 0, Connecting = 1, Online = 2, Refused = 3 };

std::string_view StateName(State state);

struct IceServer {
  std::vector<std::string> URLs;
  std::string Username;
  std::string Credential;

  bool operator==(const IceServer&) const = default;
};

class Signal {
 public:
  using StateHandler = std::function<void(State state, std::string detail)>;
  // Sender's device id, sender's public key, the verified body (a JSON object).
  using MessageHandler =
      std::function<void(std::string from, Bytes pub, const nlohmann::json& body)>;

  virtual ~Signal() = default;

  virtual void Start(const ServerURL& url, std::string accessKey, std::string deviceName) = 0;
  virtual void Stop() = 0;
  virtual void SetHost(bool host) = 0;
  // Fire and forget inside a signed envelope.
  virtual void Send(const std::string& to, const nlohmann::json& message) = 0;
  virtual void RefreshIce() = 0;
  virtual std::vector<IceServer> Ice() = 0;
  virtual std::string Account() = 0;

  // Installed once, before Start.
  virtual void OnState(StateHandler handler) = 0;
  virtual void OnMessage(MessageHandler handler) = 0;
};

}  // namespace wayfern::proto
