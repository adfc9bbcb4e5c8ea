// One device's signalling connection, fed one message per input line, before and after
// registration, while a second device is on line to relay to. The fuzzer cannot sign the
// server's random nonce, so a "register" without "sig" is signed here with one of the devices
// below ("key" picks it) and an "access" of "@0".."@2" becomes the proof for that access key;
// every other line reaches the server exactly as written. Lines "#binary", "#timeout",
// "#recheck" and "#tick" (one second passes) stand for the network layer's other calls.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "credentials.h"
#include "fuzz_checks.h"
#include "proto/identity.h"
#include "signalling.h"
#include "storage.h"
#include "util/encoding.h"
#include "util/json.h"

namespace {

using namespace wayfern;
using server::CloseCode;
using util::Json;

enum Device : std::size_t {
  PeerDevice,       // on line before every run, registered by an access key without account
  EnrolledDevice,   // enrolled in an active account
  SuspendedDevice,  // enrolled in a suspended account
  NewDevice,        // unknown to the server
  ConflictDevice,   // its id is stored with another key
  DeviceCount,
};

class RecordingConnection : public server::Connection {
 public:
  void Send(std::string text) override {
    if (!closed) sent.push_back(std::move(text));
  }
  void Close(CloseCode code, std::string_view) override {
    if (!closed) closed = code;
  }
  void Dispatch(std::function<void(server::SignalSession&)> work) override { work(*session); }

  server::SignalSession* session = nullptr;
  std::vector<std::string> sent;
  std::optional<CloseCode> closed;
};

struct Setup {
  std::unique_ptr<server::Storage> storage;
  server::Config config;
  std::vector<proto::Identity> devices;
  std::vector<std::string> accessKeys;  // "@0": account, "@1": none, "@2": suspended account
};

using fuzz::Must;
using fuzz::Require;

const Setup& Shared() {
  static const Setup setup = [] {
    Setup s;
    s.storage = Must(server::Storage::Open(":memory:"));
    // Small limits, so that short inputs reach the rate limits and the relay size check.
    s.config.limits.messageBytes = 1024;
    s.config.limits.messagesPerSecond = 5;
    s.config.limits.messageBurst = 20;
    s.config.limits.bytesPerSecond = 2048;
    s.config.limits.byteBurst = 8192;
    s.config.ice = {server::IceEntry{{"stun:stun.example.org:3478"}, "", "", "", 86400},
                    server::IceEntry{{"turn:turn.example.org:3478"}, "", "", "coturn-secret", 600}};
    for (std::size_t i = 0; i < DeviceCount; ++i) {
      s.devices.push_back(
          *proto::IdentityFromSeed(util::Bytes(32, static_cast<std::uint8_t>(i + 1))));
    }
    std::string hash = Must(server::HashPassword("unused password", 1));
    std::int64_t active = Must(s.storage->CreateAccount("ann@example.com", "Ann", hash));
    std::int64_t suspended = Must(s.storage->CreateAccount("sue@example.com", "Sue", hash));
    Require(s.storage->SetSuspension("sue@example.com", server::Suspension::Suspended).ok());
    for (auto account :
         {std::optional(active), std::optional<std::int64_t>(), std::optional(suspended)}) {
      std::string key = "wfk_fuzz" + std::to_string(s.accessKeys.size());
      Require(s.storage->CreateAccessKey(key, account).ok());
      s.accessKeys.push_back(key);
    }
    auto save = [&](Device device, util::Bytes pub, std::optional<std::int64_t> account) {
      std::string id = s.devices[device].ID();
      Require(s.storage->SaveDevice({id, std::move(pub), "", std::nullopt, false, 0}).ok());
      if (account) Require(s.storage->SetEnrolment(id, account).ok());
    };
    save(EnrolledDevice, s.devices[EnrolledDevice].Pub(), active);
    save(SuspendedDevice, s.devices[SuspendedDevice].Pub(), suspended);
    save(ConflictDevice, s.devices[NewDevice].Pub(), std::nullopt);
    return s;
  }();
  return setup;
}

std::string NonceOf(const RecordingConnection& connection) {
  Require(connection.sent.size() == 1);
  auto hello = util::ParseJsonObject(connection.sent.front());
  Require(hello && util::JsonString(*hello, "t") == "hello");
  return util::JsonString(*hello, "nonce");
}

Json SignedRegister(const Setup& setup, const std::string& nonce, Json message) {
  const proto::Identity& device =
      setup.devices[static_cast<std::uint64_t>(util::JsonInt(message, "key")) % DeviceCount];
  std::string pubText = util::Base64Encode(device.Pub());
  message["pub"] = pubText;
  message["sig"] = util::Base64Encode(device.Sign(util::AsBytes(nonce)));
  std::string access = util::JsonString(message, "access");
  if (access.size() == 2 && access[0] == '@' && access[1] >= '0' &&
      access[1] < '0' + static_cast<int>(setup.accessKeys.size())) {
    const std::string& key = setup.accessKeys[static_cast<std::size_t>(access[1] - '0')];
    message["access"] = util::HexEncode(
        proto::HMAC(util::AsBytes(key), {util::AsBytes(nonce), util::AsBytes(pubText)}));
  }
  return message;
}

// The line as the server gets it: a "register" without a signature is signed for the nonce.
std::string Prepare(const Setup& setup, const std::string& nonce, std::string_view line) {
  auto message = util::ParseJsonObject(line);
  if (!message || util::JsonString(*message, "t") != "register" || message->contains("sig")) {
    return std::string(line);
  }
  return util::DumpJson(SignedRegister(setup, nonce, std::move(*message)));
}

// Whatever the input, every message the server sends is a JSON object with a type, none is
// longer than a device may receive, and an "error" always ends the connection.
void CheckSent(const RecordingConnection& connection, std::size_t messageBytes) {
  for (const auto& text : connection.sent) {
    Require(text.size() <= messageBytes);
    auto message = util::ParseJsonObject(text);
    Require(message.has_value());
    std::string type = util::JsonString(*message, "t");
    Require(!type.empty());
    if (type == "error") Require(connection.closed == CloseCode::Policy);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Setup& setup = Shared();
  util::FakeClock clock;
  server::Signalling hub(*setup.storage, setup.config, clock, util::Logf([](std::string_view) {}));

  RecordingConnection peerConnection;
  server::SignalSession peer(hub, peerConnection, "192.0.2.1");
  peerConnection.session = &peer;
  peer.Open();
  Json peerRegister = {{"t", "register"}, {"key", PeerDevice}, {"access", "@1"}, {"host", true}};
  peer.OnText(util::DumpJson(SignedRegister(setup, NonceOf(peerConnection), peerRegister)));
  Require(peer.registered());

  RecordingConnection connection;
  server::SignalSession session(hub, connection, "192.0.2.2");
  connection.session = &session;
  session.Open();
  const std::string nonce = NonceOf(connection);

  std::string_view input(reinterpret_cast<const char*>(data), size);
  while (!input.empty()) {
    auto end = input.find('\n');
    std::string_view line = input.substr(0, end);
    input.remove_prefix(end == std::string_view::npos ? input.size() : end + 1);
    if (line == "#binary") {
      session.OnBinary(line.size());
    } else if (line == "#timeout") {
      session.OnRegisterTimeout();
    } else if (line == "#recheck") {
      hub.Recheck();
    } else if (line == "#tick") {
      clock.Advance(std::chrono::seconds(1));
    } else {
      session.OnText(Prepare(setup, nonce, line));
    }
  }
  CheckSent(connection, setup.config.limits.messageBytes);
  CheckSent(peerConnection, setup.config.limits.messageBytes);
  return 0;
}
