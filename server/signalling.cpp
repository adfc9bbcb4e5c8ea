/*
 * Holds the signalling sessions, which let devices prove who they are, find hosts and pass JSON
 * messages to each other. A session sends a nonce in Open, and the client answers with a signed
 * "register" message; only then is the session entered in the hub's online_ map and allowed to
 * relay or list. What it may reach is decided by group_, the text for its account or access key,
 * which must match on both sides. The online_ map is shared between sessions and guarded by
 * onlineMu_, while closing_ makes a session ignore whatever still arrives after it has asked for
 * its connection to close.
 */
#include "signalling.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "ice.h"
#include "proto/identity.h"
#include "storage.h"
#include "text.h"
#include "util/encoding.h"
#include "util/json.h"

namespace wayfern::server {
namespace {

using util::Json;

// Lengths in raw bytes, after decoding. The 32 nonce bytes travel as 64 hex digits, and it is that
// text, not the raw bytes, that the client signs.
constexpr std::size_t kNonceBytes = 32;
constexpr std::size_t kPublicKeyBytes = 32;
constexpr std::size_t kSignatureBytes = 64;
constexpr std::size_t kMaxNameBytes = 256;

}  // namespace

// A token bucket that refills with elapsed time up to burst. With rate 10, burst 20 and 5 tokens
// left, half a second adds 5, so taking 1 leaves 9. A refused take costs no tokens, and an amount
// above burst can never succeed.
bool SignalSession::Bucket::Take(double amount, double rate, double burst, util::MonoTime now) {
  // A default time marks a bucket not used yet; it starts full, so a new connection has its whole
  // burst at once.
  if (last == util::MonoTime{}) {
    tokens = burst;
  } else {
    double seconds = std::chrono::duration<double>(now - last).count();
    tokens = std::min(burst, tokens + std::max(0.0, seconds) * rate);
  }
  last = now;
  if (tokens < amount) return false;
  tokens -= amount;
  return true;
}

// The writer is given the member logf_ because the parameter has been moved from by then. Members
// are initialised in the order of their declaration, so logf_ must stay declared before writer_.
Signalling::Signalling(Storage& storage, const Config& config, util::Clock& clock, util::Logf logf)
    : storage_(storage),
      config_(config),
      clock_(clock),
      logf_(std::move(logf)),
      writer_(storage, logf_) {}

std::int64_t Signalling::UnixNow() const {
  return std::chrono::duration_cast<std::chrono::seconds>(clock_.WallNow().time_since_epoch())
      .count();
}

std::size_t Signalling::OnlineCount() const {
  std::shared_lock lock(onlineMu_);
  return online_.size();
}

// The sessions are refused on their own threads; a session that meanwhile ended is skipped.
void Signalling::Recheck() {
  // The keys are read once, before the lock, and serve for every session. Holding the lock during
  // the loop keeps the sessions alive, since a registered session's destructor needs it
  // exclusively to leave the map.
  std::set<std::int64_t> activeKeys;
  for (const auto& key : storage_.AccessKeys()) activeKeys.insert(key.id);
  std::shared_lock lock(onlineMu_);
  for (const auto& [id, session] : online_) {
    if (auto code = session->Standing(activeKeys); !code.empty()) {
      // The code is captured by value because the refusal may run after this loop has moved on.
      session->connection_.Dispatch([code](SignalSession& own) { own.Refuse(code); });
    }
  }
}

SignalSession::SignalSession(Signalling& hub, Connection& connection, std::string address)
    : hub_(hub), connection_(connection), address_(std::move(address)) {}

SignalSession::~SignalSession() {
  if (!registered()) return;
  {
    std::unique_lock lock(hub_.onlineMu_);
    auto it = hub_.online_.find(deviceId_);
    // The entry may already belong to a newer connection of the same device. Then it must stay,
    // and no last-seen time is written, because the device is still on line.
    if (it == hub_.online_.end() || it->second != this) return;
    hub_.online_.erase(it);
  }
  hub_.writer_.SetLastSeen(deviceId_, hub_.UnixNow());
}

void SignalSession::Replaced() {
  if (closing_) return;
  connection_.Close(CloseCode::Normal, "replaced by a newer connection");
  closing_ = true;
  // Without its id this session no longer acts for the device, whose entry in the map now points
  // to the newer connection.
  deviceId_.clear();
}

void SignalSession::Open() {
  auto nonce = proto::RandomBytes(kNonceBytes);
  if (!nonce) {
    hub_.logf_("server: no random nonce: %s", nonce.error());
    connection_.Close(CloseCode::GoingAway, "server error");
    closing_ = true;
    return;
  }
  // Kept for the whole session, since Register checks both the signature and the access proof
  // against it. A new nonce for each connection means that an answer recorded on one does not fit
  // another.
  nonce_ = util::HexEncode(*nonce);
  connection_.Send(util::DumpJson({{"t", "hello"}, {"nonce", nonce_}}));
}

bool SignalSession::WithinRate(std::size_t size) {
  const Limits& limits = hub_.config_.limits;
  auto now = hub_.clock_.Now();
  bool fits = messages_.Take(1, limits.messagesPerSecond, limits.messageBurst, now);
  // Take stands before "&& fits" so that the bytes are charged even when the message count has
  // already failed; the other order would skip the call.
  fits =
      bytes_.Take(static_cast<double>(size), limits.bytesPerSecond, limits.byteBurst, now) && fits;
  if (fits) return true;
  hub_.logf_("server: closed %s from %s that sent too much", Who(), address_);
  Reject("too-many-messages");
  connection_.Close(CloseCode::Policy, "too many messages");
  closing_ = true;
  return false;
}

std::string SignalSession::Who() const {
  return registered() ? "device " + deviceId_ : std::string("a connection");
}

// Before registration a refusal ends the connection, so the agent's connect loop sees the code.
// Every refusal is logged with the client's address, for tools that ban addresses.
void SignalSession::Refuse(std::string_view code) {
  // A refusal dispatched by Recheck can arrive when the session is already closing; it is dropped,
  // so that the client gets one reason only.
  if (closing_) return;
  hub_.logf_("server: refused %s from %s (%s)", Who(), address_, code);
  connection_.Send(util::DumpJson({{"t", "error"}, {"error", code}}));
  connection_.Close(CloseCode::Policy, code);
  closing_ = true;
}

// After registration a refusal must not be "error": the agent would take it as a refused
// registration. "rejected" is a type the agent ignores.
void SignalSession::Reject(std::string_view reason, std::string_view to) {
  Json message = {{"t", "rejected"}, {"reason", reason}};
  if (!to.empty()) message["to"] = to;
  connection_.Send(util::DumpJson(message));
}

void SignalSession::OnBinary(std::size_t size) {
  if (closing_ || !WithinRate(size)) return;
  if (!registered()) return Refuse("bad-request");
  Reject("text-only");
}

// Control frames draw on the same two budgets as messages, so a flood of them ends the connection
// too.
void SignalSession::OnControlFrame(std::size_t size) {
  if (!closing_) WithinRate(size);
}

void SignalSession::OnRegisterTimeout() {
  if (registered() || closing_) return;
  hub_.logf_("server: closed a connection from %s that did not register", address_);
  connection_.Close(CloseCode::Policy, "no register");
  closing_ = true;
}

void SignalSession::OnText(std::string_view text) {
  if (closing_ || !WithinRate(text.size())) return;
  auto parsed = util::ParseJsonObject(text);
  // Text that does not parse gives an empty type. It therefore matches no branch below, and parsed
  // is only dereferenced where it holds an object.
  std::string type = parsed ? util::JsonString(*parsed, "t") : std::string();
  // Answered before the registration check, so a client may ping at any time, though each ping
  // counts against its rate.
  if (type == "ping") {
    connection_.Send(R"({"t":"pong"})");
    return;
  }
  if (!registered()) {
    if (type == "register") return Register(*parsed);
    return Refuse("bad-request");
  }
  if (!parsed) return Reject("bad-json");
  if (type == "to") return Relay(*parsed);
  if (type == "ice") {
    connection_.Send(util::DumpJson(
        {{"t", "ice"}, {"ice", IceList(hub_.config_.ice, deviceId_, hub_.UnixNow())}}));
    return;
  }
  if (type == "set") {
    auto host = parsed->find("host");
    if (host == parsed->end() || !host->is_boolean()) return Reject("bad-request");
    host_ = host->get<bool>();
    hub_.writer_.SetHost(deviceId_, host_);
    return;
  }
  if (type == "hosts") return ListHosts();
  Reject(type == "register" ? "registered-already" : "unknown-type");
}

// Checks run from the message itself to the stored records: lengths, signature, device, access
// proof, account. Nothing is saved or published until all have passed, so a refused attempt leaves
// no trace in online_ or the storage.
void SignalSession::Register(const Json& message) {
  auto pub = util::Base64Decode(util::JsonString(message, "pub"));
  auto sig = util::Base64Decode(util::JsonString(message, "sig"));
  if (!pub || pub->size() != kPublicKeyBytes || !sig || sig->size() != kSignatureBytes) {
    return Refuse("bad-request");
  }
  if (!proto::Verify(*pub, util::AsBytes(nonce_), *sig)) return Refuse("bad-signature");
  std::string id = proto::DeviceID(*pub);
  std::string pubText = util::Base64Encode(*pub);
  auto device = hub_.storage_.FindDevice(id);
  // The id is derived from the public key, so a stored device with this id but another key means
  // two keys share an id; the newcomer is turned away.
  if (device && device->pub != *pub) return Refuse("device-conflict");

  std::optional<std::int64_t> account;
  std::optional<std::int64_t> accessKeyId;
  auto access = message.find("access");
  // A message that carries "access" stands or falls by it: a malformed or wrong proof is refused
  // even if the device is enrolled in an account.
  if (access != message.end()) {
    auto proof = access->is_string() ? util::HexDecode(access->get<std::string>()) : std::nullopt;
    std::optional<AccessKey> match;
    if (proof && proof->size() == 32) {
      for (auto& key : hub_.storage_.AccessKeys()) {
        // The proof covers the nonce and the device's key, which ties it to this connection and
        // this device. pubText is encoded again from the decoded bytes, so the client must use
        // that same Base64 form.
        auto expected =
            proto::HMAC(util::AsBytes(key.secret), {util::AsBytes(nonce_), util::AsBytes(pubText)});
        if (proto::ConstantTimeEqual(expected, *proof)) match = std::move(key);
      }
    }
    if (!match) return Refuse("bad-access-key");
    // Empty for a key that belongs to no account; the account checks below are then skipped.
    account = match->account;
    accessKeyId = match->id;
  } else {
    if (!device || !device->account) return Refuse("not-signed-in");
    account = device->account;
  }

  std::string accountName;
  if (account) {
    auto record = hub_.storage_.FindAccount(*account);
    if (!record) return Refuse("not-signed-in");
    if (record->suspended) return Refuse("account-suspended");
    accountName = record->name;
  }

  Device saved{id,
               *pub,
               TruncateUtf8(util::JsonString(message, "name"), kMaxNameBytes),
               device ? device->account : std::nullopt,
               util::JsonBool(message, "host"),
               hub_.UnixNow(),
               address_};
  deviceId_ = id;
  pubText_ = pubText;
  name_ = saved.name;
  host_ = saved.host;
  hub_.writer_.Save(std::move(saved));
  accessKeyId_ = accessKeyId;
  accountId_ = account;
  // One of the two is set here, as a device without an access proof needs an account. The prefix
  // keeps account 7 and key 7 apart, and a key that has an account joins that account's group.
  group_ = account ? "account " + std::to_string(*account) : "key " + std::to_string(*accessKeyId);
  {
    // A device that connects again replaces its older connection, which is likely dead already.
    std::unique_lock lock(hub_.onlineMu_);
    // The fields above must be set before this point, because from here on other sessions find
    // this one and read its group, name and key.
    auto [it, added] = hub_.online_.try_emplace(id, this);
    if (!added) {
      it->second->connection_.Dispatch([](SignalSession& older) { older.Replaced(); });
      it->second = this;
    }
  }

  Json registered = {
      {"t", "registered"}, {"id", id}, {"ice", IceList(hub_.config_.ice, id, hub_.UnixNow())}};
  if (account) registered["account"] = accountName;
  connection_.Send(util::DumpJson(registered));
  hub_.logf_("server: device %v registered from %s%s", id, address_,
             account ? " in account " + util::Quote(accountName) : std::string(" by access key"));
}

// Returns the refusal code for a registered session whose right to be here has gone, or an empty
// string while it holds. Recheck calls it with onlineMu_ held, so it must not take that lock.
std::string SignalSession::Standing(const std::set<std::int64_t>& activeKeys) const {
  std::optional<std::int64_t> account = accountId_;
  if (accessKeyId_) {
    if (!activeKeys.contains(*accessKeyId_)) return "bad-access-key";
  } else {
    // Enrolled in another account meanwhile: the agent reconnects by itself after a sign-in.
    auto device = hub_.storage_.FindDevice(deviceId_);
    if (!device || !device->account) return "not-signed-in";
    account = device->account;
  }
  if (!account) return {};
  auto record = hub_.storage_.FindAccount(*account);
  if (!record) return "not-signed-in";
  if (record->suspended) return "account-suspended";
  return {};
}

void SignalSession::Relay(const Json& message) {
  std::string to = util::JsonString(message, "to");
  auto data = message.find("data");
  if (!IsDeviceId(to) || data == message.end() || !data->is_object()) {
    return Reject("bad-request");
  }
  // The sender's id and key come from its own session, not from the message, so a device cannot
  // pose as another to the receiver.
  Json relayed = {{"t", "from"}, {"from", deviceId_}, {"pub", pubText_}, {"data", *data}};
  std::string text = util::DumpJson(relayed);
  std::shared_lock lock(hub_.onlineMu_);
  auto target = hub_.online_.find(to);
  if (target == hub_.online_.end()) return Reject("offline", to);
  if (target->second->group_ != group_) {
    // Nothing below needs the target any more, so the lock is not held while logging and
    // answering.
    lock.unlock();
    hub_.logf_("server: refused to relay from device %v at %s to %v of another account", deviceId_,
               address_, to);
    return Reject("not-permitted", to);
  }
  // "from" and "pub" make the relayed message longer than the one received; one above the
  // receiver's limit would end the receiver's connection instead of the sender's.
  if (text.size() > hub_.config_.limits.messageBytes) return Reject("too-large", to);
  // Under the lock, so that the receiver's session cannot end meanwhile.
  target->second->connection_.Send(std::move(text));
}

// The computers a viewer may connect to: the hosts of its own group that are on line, and for an
// account also its enrolled hosts that are not. Devices of other groups are never listed.
void SignalSession::ListHosts() {
  Json hosts = Json::array();
  std::set<std::string> listed;
  {
    std::shared_lock lock(hub_.onlineMu_);
    for (const auto& [id, session] : hub_.online_) {
      // Groups are compared as in Relay, so a host listed here is one that Relay would permit.
      if (session == this || session->group_ != group_ || !session->host_) continue;
      hosts.push_back({{"id", id}, {"name", session->name_}, {"online", true}});
      listed.insert(id);
    }
  }
  if (accountId_) {
    for (const Device& device : hub_.storage_.AccountDevices(*accountId_)) {
      // Hosts found on line are skipped so that none appears twice. The rest are reported as off
      // line, which here means not connected as a host in this group when the map was read.
      if (!device.host || device.id == deviceId_ || listed.contains(device.id)) continue;
      Json entry = {{"id", device.id}, {"name", device.name}, {"online", false}};
      // When it went off line, for the viewer's list; 0 is a device never seen since enrolment.
      if (device.lastSeen > 0) entry["lastSeen"] = device.lastSeen;
      hosts.push_back(std::move(entry));
    }
  }
  connection_.Send(util::DumpJson({{"t", "hosts"}, {"hosts", std::move(hosts)}}));
}

}  // namespace wayfern::server
