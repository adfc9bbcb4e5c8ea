// Small blocking clients for the server tests: a WebSocket client with time limits on every read,
// a test device that registers like the agent does, and a JSON POST for the account API.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "proto/identity.h"
#include "util/json.h"
#include "util/result.h"

namespace wayfern::testing {

using namespace std::chrono_literals;

class WsTestClient {
 public:
  WsTestClient();
  ~WsTestClient();

  // Opens ws://127.0.0.1:port<path>.
  util::Status Connect(int port, const std::string& path = "/ws");
  // The "Date" header of the upgrade response, empty when there was none.
  const std::string& upgradeDate() const;

  util::Status SendText(std::string_view text);
  util::Status SendBinary(std::string_view data);
  util::Status SendJson(const util::Json& message) { return SendText(util::DumpJson(message)); }
  // A WebSocket ping frame (not the protocol's "ping" message).
  util::Status SendPingFrame();

  // The next message; nullopt when none arrived within the limit or the connection ended.
  std::optional<std::string> Read(std::chrono::milliseconds limit = 3s);
  // The next message that parses as a JSON object (others are skipped).
  std::optional<util::Json> ReadJson(std::chrono::milliseconds limit = 3s);
  // Reads until the server closes; gives its close code, or nullopt when it did not close in
  // time. A connection that ended without a close frame gives 1006.
  std::optional<int> WaitClosed(std::chrono::milliseconds limit = 3s);
  bool open() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A device with its own key that speaks the registration part of the protocol.
class TestDevice {
 public:
  TestDevice();
  explicit TestDevice(proto::Identity identity);

  const proto::Identity& identity() const { return identity_; }
  std::string id() const { return identity_.ID(); }
  std::string pubText() const;
  WsTestClient& ws() { return ws_; }

  // Connects, reads "hello" and answers with "register". Gives the server's answer
  // ("registered" or "error").
  util::Result<util::Json> Register(int port, const std::string& accessKey, bool host = false,
                                    const std::string& name = "test device");
  // The "register" message for the nonce, as the agent builds it.
  util::Json RegisterMessage(const std::string& nonce, const std::string& accessKey, bool host,
                             const std::string& name) const;
  // A "to" message with a signed envelope body, as the agent sends it.
  util::Json Envelope(const std::string& to, const util::Json& body) const;
  // Enrolment and unenrolment request bodies, signed as the agent signs them.
  util::Json EnrolBody(const std::string& email, const std::string& password,
                       const std::string& newPassword, std::int64_t ts) const;
  util::Json UnenrolBody(std::int64_t ts) const;

 private:
  proto::Identity identity_;
  WsTestClient ws_;
};

struct HttpAnswer {
  int status = 0;  // 0 when no answer came
  std::string date;
  std::string body;
  util::Json json;  // the body as an object, empty when it is not one
};

// POST to http://127.0.0.1:port<target> with "Content-Type: application/json" and, when
// wayfernHeader is true, "X-Wayfern: 1". The connection comes from the loopback address
// `source` (any of 127.0.0.0/8), so a test can play several clients.
enum class WayfernHeader { Send, Omit };
HttpAnswer PostJson(int port, const std::string& target, const std::string& body,
                    WayfernHeader header = WayfernHeader::Send, const std::string& method = "POST",
                    const std::string& source = "127.0.0.1");

// Opens wss://localhost:port/ws trusting only the certificate in caFile, and gives the first
// message (the server's "hello").
util::Result<std::string> TlsHello(int port, const std::string& caFile);

std::int64_t UnixNow();

}  // namespace wayfern::testing
