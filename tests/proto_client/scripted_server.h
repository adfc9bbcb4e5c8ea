// A small WebSocket server on loopback that a test drives by hand: it records what each
// connection receives and sends what the test tells it to, so a test can play a server that
// misbehaves on purpose (no pongs, skewed dates, oversize or hostile messages).
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "util/json.h"

namespace wayfern::testing {

class ScriptedServer {
 public:
  struct Closed {
    int code = 0;
    std::string reason;
  };

  ScriptedServer();
  ~ScriptedServer();
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  std::string url() const;  // ws://127.0.0.1:PORT/ws
  int port() const { return port_; }

  // The "Date" header of later upgrade responses; empty sends none.
  void SetDate(std::string date);
  // Later connections are dropped before the upgrade, as a failed dial.
  void SetRefuse(bool refuse);

  // TCP connections accepted so far, refused ones included.
  int Connections() const;
  bool WaitForConnections(int count);
  // Index of the upgraded connections, in order of arrival.
  bool WaitForUpgraded(int count);

  void Send(int connection, std::string text, bool binary = false);
  // The next message connection received that parses as a JSON object with "t" equal to type
  // (any type when empty); messages before it are consumed.
  std::optional<util::Json> WaitFor(int connection, const std::string& type = "");
  // Every message received and not yet consumed, as raw text.
  std::vector<std::string> Pending(int connection);
  // The close frame the client sent, once the connection has ended.
  std::optional<Closed> WaitForClosed(int connection);
  bool Ended(int connection);
  // Closes the connection from the server's side (normal closure).
  void Drop(int connection);

 private:
  struct Impl;
  struct Peer;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
};

}  // namespace wayfern::testing
