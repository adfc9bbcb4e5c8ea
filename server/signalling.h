// The signalling protocol on one WebSocket per device: "hello" with a nonce, "register" checked
// against the device's key and an access key or an enrolment, then "ping", "set", "ice" and "to"
// relayed to the named online device as "from". Knows nothing of sockets: the network layer
// hands it whole messages and gives it a Connection to answer on. Not thread-safe: every call
// for every connection comes from one thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include <nlohmann/json_fwd.hpp>

#include "config.h"
#include "util/bytes.h"
#include "util/clock.h"
#include "util/format.h"

namespace wayfern::server {

class Storage;

enum class CloseCode : std::uint16_t {
  Normal = 1000,
  GoingAway = 1001,
  Unsupported = 1003,
  Policy = 1008,
  TooBig = 1009,
};

// One WebSocket as the protocol sees it.
class Connection {
 public:
  virtual ~Connection() = default;
  // Queues one whole text message.
  virtual void Send(std::string text) = 0;
  // Closes after the queued messages; later Sends are dropped.
  virtual void Close(CloseCode code, std::string_view reason) = 0;
};

class Signalling;

// What the protocol knows of one connection. Destroying it takes the device off line.
class SignalSession {
 public:
  SignalSession(Signalling& hub, Connection& connection);
  ~SignalSession();
  SignalSession(const SignalSession&) = delete;
  SignalSession& operator=(const SignalSession&) = delete;

  // Sends "hello" with a fresh nonce.
  void Open();
  void OnText(std::string_view text);
  void OnBinary(std::size_t size);
  // The registration time limit ran out.
  void OnRegisterTimeout();

  bool registered() const { return !deviceId_.empty(); }
  const std::string& deviceId() const { return deviceId_; }

 private:
  friend class Signalling;
  bool WithinRate(std::size_t bytes);
  void Refuse(std::string_view code);
  void Reject(std::string_view reason, std::string_view to = {});
  void Register(const nlohmann::json& message);
  void Relay(const nlohmann::json& message);

  struct Bucket {
    double tokens = 0;
    util::MonoTime last{};
    bool Take(double amount, double rate, double burst, util::MonoTime now);
  };

  Signalling& hub_;
  Connection& connection_;
  std::string nonce_;
  std::string deviceId_;
  std::string pubText_;
  bool closing_ = false;
  Bucket messages_;
  Bucket bytes_;
};

class Signalling {
 public:
  Signalling(Storage& storage, const Config& config, util::Clock& clock, util::Logf logf);

  std::size_t OnlineCount() const { return online_.size(); }

 private:
  friend class SignalSession;
  std::int64_t UnixNow() const;

  Storage& storage_;
  const Config& config_;
  util::Clock& clock_;
  util::Logf logf_;
  std::unordered_map<std::string, SignalSession*> online_;
};

}  // namespace wayfern::server
