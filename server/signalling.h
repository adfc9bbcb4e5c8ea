// The signalling protocol on one WebSocket per device: "hello" with a nonce, "register" checked
// against the device's key and an access key or an enrolment, then "ping", "set", "ice" and "to"
// relayed to the named online device as "from". Knows nothing of sockets: the network layer
// hands it whole messages and gives it a Connection to answer on. Each session is used from its
// connection's own thread only; the hub that relays between sessions is safe to share between
// threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include <nlohmann/json_fwd.hpp>

#include "config.h"
#include "device_writer.h"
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

class SignalSession;

// One WebSocket as the protocol sees it. Send and Dispatch may be called from any thread, Close
// only from the connection's own; messages sent from one thread arrive in the order sent.
class Connection {
 public:
  virtual ~Connection() = default;
  // Queues one whole text message.
  virtual void Send(std::string text) = 0;
  // Closes after the queued messages; later Sends are dropped.
  virtual void Close(CloseCode code, std::string_view reason) = 0;
  // Runs the work on the connection's own thread with its session, unless the session has
  // ended by then.
  virtual void Dispatch(std::function<void(SignalSession&)> work) = 0;
};

class Signalling;

// What the protocol knows of one connection. Destroying it takes the device off line.
class SignalSession {
 public:
  // The address is the client's, for log lines.
  SignalSession(Signalling& hub, Connection& connection, std::string address);
  ~SignalSession();
  SignalSession(const SignalSession&) = delete;
  SignalSession& operator=(const SignalSession&) = delete;

  // Sends "hello" with a fresh nonce.
  void Open();
  void OnText(std::string_view text);
  void OnBinary(std::size_t size);
  // A WebSocket ping or pong frame: answered by the network layer, but counted here.
  void OnControlFrame(std::size_t size);
  // The registration time limit ran out.
  void OnRegisterTimeout();

  bool registered() const { return !deviceId_.empty(); }
  const std::string& deviceId() const { return deviceId_; }

 private:
  friend class Signalling;
  bool WithinRate(std::size_t bytes);
  // "device ID" once registered, else "a connection", for log lines.
  std::string Who() const;
  void Refuse(std::string_view code);
  // A newer connection of the same device took its place.
  void Replaced();
  void Reject(std::string_view reason, std::string_view to = {});
  void Register(const nlohmann::json& message);
  void Relay(const nlohmann::json& message);
  void ListHosts();
  // The code this registration would be refused with now, or empty while it still stands.
  std::string Standing(const std::set<std::int64_t>& activeKeys) const;

  struct Bucket {
    double tokens = 0;
    util::MonoTime last{};
    bool Take(double amount, double rate, double burst, util::MonoTime now);
  };

  Signalling& hub_;
  Connection& connection_;
  std::string address_;
  std::string nonce_;
  std::string deviceId_;
  std::string pubText_;
  std::optional<std::int64_t> accessKeyId_;  // registered by this key, else by enrolment
  std::optional<std::int64_t> accountId_;
  // Devices relay only within one group: an account, or the devices of one access key that is
  // bound to no account.
  std::string group_;
  // Read by other devices' "hosts" requests under the shared lock of the online table: the name
  // is set before the session enters the table, the flag changes with "set".
  std::string name_;
  std::atomic<bool> host_{false};
  bool closing_ = false;
  Bucket messages_;
  Bucket bytes_;
};

class Signalling {
 public:
  Signalling(Storage& storage, const Config& config, util::Clock& clock, util::Logf logf);

  std::size_t OnlineCount() const;
  // Refuses the devices on line whose access key was revoked, whose enrolment was withdrawn or
  // whose account was suspended since they registered, with the code a new registration gets.
  void Recheck();
  // Returns once the device records changed so far are in the database.
  void FlushWrites() { writer_.Flush(); }

 private:
  friend class SignalSession;
  std::int64_t UnixNow() const;

  Storage& storage_;
  const Config& config_;
  util::Clock& clock_;
  util::Logf logf_;
  DeviceWriter writer_;
  // Relaying reads it under a shared lock; registering and leaving change it alone.
  mutable std::shared_mutex onlineMu_;
  std::unordered_map<std::string, SignalSession*> online_;
};

}  // namespace wayfern::server
