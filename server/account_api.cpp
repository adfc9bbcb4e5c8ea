/*
 * Answers requests that bind a device's key to an account or release it again. Admit runs first
 * and either refuses at once or hands out a queue place; Handle then checks path, method and
 * header and passes the body to Enroll or Unenroll. Both verify the device's signature before the
 * timestamp, and Enroll goes on to the password, an optional password change and the device
 * record. Admit and Enroll share the address throttle: Enroll records the failures that make Admit
 * refuse later requests.
 */
#include "account_api.h"

#include <nlohmann/json.hpp>

#include "credentials.h"
#include "proto/identity.h"
#include "proto/labels.h"
#include "storage.h"
#include "text.h"
#include "util/encoding.h"
#include "util/json.h"

namespace wayfern::server {
namespace {

using util::Json;

// Lengths after base64 decoding; ReadSigned turns away other sizes before proto::Verify sees them.
constexpr std::size_t kPublicKeyBytes = 32;
constexpr std::size_t kSignatureBytes = 64;
// A longer device name is cut to this size in Enroll, not refused.
constexpr std::size_t kMaxNameBytes = 256;

// Without a '?' find gives npos and substr keeps the whole target; "/api/enroll?x=1" becomes
// "/api/enroll". The result points into the argument, which must outlive it.
std::string_view PathOf(std::string_view target) { return target.substr(0, target.find('?')); }

// A text member that may be absent; false when it is present with another type.
bool OptionalText(const Json& object, std::string_view key, std::string& out) {
  auto it = object.find(key);
  if (it == object.end()) return true;
  // A JSON null is present but not a string, so it makes the request malformed, while an absent
  // member leaves the caller's text unchanged.
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// Holds members of the right form, which proves nothing yet: the caller must still run
// proto::Verify over the text that its own request type signs.
struct SignedRequest {
  util::Bytes pub;
  util::Bytes sig;
  std::int64_t ts = 0;
};

// The members every request carries: "pub", "sig" and an integer "ts".
std::optional<SignedRequest> ReadSigned(const Json& object) {
  auto pub = util::Base64Decode(util::JsonString(object, "pub"));
  auto sig = util::Base64Decode(util::JsonString(object, "sig"));
  auto ts = object.find("ts");
  // The sizes are those of the decoded bytes. An integer is demanded for ts because its decimal
  // digits become part of the signed text; 5.0 is refused.
  if (!pub || pub->size() != kPublicKeyBytes || !sig || sig->size() != kSignatureBytes ||
      ts == object.end() || !ts->is_number_integer()) {
    return std::nullopt;
  }
  return SignedRequest{std::move(*pub), std::move(*sig), util::JsonInt(object, "ts")};
}

ApiResponse BadRequest() {
  return ApiError(400, "bad-request", "The server did not understand the request.");
}

ApiResponse BadSignature() {
  return ApiError(403, "bad-signature", "The request's device signature is not valid.");
}

// A lock-out is told in minutes, a back-off step in seconds; "retryAfter" is in seconds.
ApiResponse Throttled(const ThrottleVerdict& verdict) {
  // Minutes are rounded up so that the user is not told to return too early: 61 seconds give (61 +
  // 59) / 60 = 2 minutes, 60 give 1.
  auto seconds = verdict.wait.count();
  std::string code = verdict.locked ? "locked-out" : "slow-down";
  std::string sentence =
      verdict.locked
          ? util::Format("Too many wrong passwords. Signing in is paused for %d minutes.",
                         (seconds + 59) / 60)
          : util::Format("Too many wrong passwords. Wait %d seconds and try again.", seconds);
  return {429, util::DumpJson({{"code", code}, {"error", sentence}, {"retryAfter", seconds}})};
}

ApiResponse ClockOff() {
  return ApiError(403, "clock",
                  "This computer's clock is wrong. Set it to the right time and try again.");
}

}  // namespace

bool IsApiTarget(std::string_view target) {
  auto path = PathOf(target);
  // Handle passes a path that is already cut, which PathOf returns unchanged.
  return path == "/api/enroll" || path == "/api/unenroll";
}

ApiResponse ApiError(int status, std::string_view code, std::string_view sentence) {
  return {status, util::DumpJson({{"code", code}, {"error", sentence}})};
}

// Storage, limits and clock are kept as references and must outlive this object. The two throttles
// have their own failure counts but share one lock-out length.
AccountApi::AccountApi(Storage& storage, const Limits& limits, util::Clock& clock, util::Logf logf)
    : storage_(storage),
      limits_(limits),
      clock_(clock),
      logf_(std::move(logf)),
      accounts_({limits.signInFreeFailures, limits.signInLockFailures,
                 std::chrono::seconds(limits.lockoutSeconds)}),
      addresses_({limits.addressFreeFailures, limits.addressLockFailures,
                  std::chrono::seconds(limits.lockoutSeconds)}),
      queue_(static_cast<std::size_t>(limits.hashQueue),
             static_cast<std::size_t>(limits.hashesPerAddress)) {
  // Made once by the same HashPassword as real hashes, so that a check against it costs as much as
  // a real one.
  auto decoy = HashPassword("decoy password");
  if (decoy) decoyHash_ = *decoy;
}

// Both ends count as inside: with a tolerance of 300 and now at 1000, ts may run from 700 to 1300.
// This uses the wall clock because ts comes from another machine.
bool AccountApi::WithinClock(std::int64_t ts) const {
  auto now =
      std::chrono::duration_cast<std::chrono::seconds>(clock_.WallNow().time_since_epoch()).count();
  // Compared without forming now - ts, which could overflow for a hostile ts.
  return ts >= now - limits_.clockToleranceSeconds && ts <= now + limits_.clockToleranceSeconds;
}

// Only looks at the address's earlier failures; Enroll is what adds to them. The throttle comes
// before the queue, so a throttled address takes up no place.
Admission AccountApi::Admit(const ApiRequest& request) {
  std::string group = ClientGroup(request.client);
  if (auto verdict = addresses_.Check(group, clock_.Now()); verdict.wait.count() > 0) {
    logf_("server: sign-in refused from %s (%s)", request.client,
          verdict.locked ? "locked-out" : "slow-down");
    return {Throttled(verdict), {}};
  }
  auto place = queue_.Enter(group);
  if (!place) {
    logf_("server: sign-in refused from %s (busy)", request.client);
    return {ApiError(503, "busy", "The server is busy. Try again in a moment."), {}};
  }
  return {std::nullopt, std::move(place)};
}

ApiResponse AccountApi::Handle(const ApiRequest& request) {
  auto path = PathOf(request.target);
  if (!IsApiTarget(path)) return ApiError(404, "not-found", "There is no such page.");
  if (request.method != "POST") return ApiError(405, "method", "Use POST for this address.");
  if (request.wayfernHeader != "1") {
    // A plain HTML form cannot set this header, so a request sent by one ends here.
    return ApiError(403, "forbidden", "The request lacks the X-Wayfern header.");
  }
  if (path == "/api/enroll") return Enroll(request.body, request.client);
  // Whatever IsApiTarget accepts and no branch above takes ends up here, so a new path needs its
  // own branch before this line.
  return Unenroll(request.body);
}

ApiResponse AccountApi::Enroll(const std::string& body, const std::string& client) {
  auto object = util::ParseJsonObject(body, 8);
  if (!object) return BadRequest();
  auto request = ReadSigned(*object);
  std::string email, password, name, newPassword;
  bool wellFormed = request && OptionalText(*object, "email", email) &&
                    OptionalText(*object, "password", password) &&
                    OptionalText(*object, "name", name) &&
                    OptionalText(*object, "newPassword", newPassword);
  // Email and password are read as optional texts, so an absent one shows up here as empty and is
  // refused like an empty one.
  if (!wellFormed || email.empty() || password.empty()) return BadRequest();

  // The client must sign exactly these bytes: the label, the email as sent and not its normal
  // form, and ts in decimal. The label keeps this signature from serving for another kind of
  // request.
  std::string text =
      std::string(proto::kEnrolLabel) + "|" + email + "|" + std::to_string(request->ts);
  if (!proto::Verify(request->pub, util::AsBytes(text), request->sig)) return BadSignature();
  if (!WithinClock(request->ts)) return ClockOff();

  std::string normal = NormalEmail(email);
  // Counted under the normal address, the form in which accounts are looked up, and checked before
  // the costly password check.
  if (auto verdict = accounts_.Check(normal, clock_.Now()); verdict.wait.count() > 0) {
    logf_("server: sign-in refused for %q from %s (%s)", normal, client,
          verdict.locked ? "locked-out" : "slow-down");
    return Throttled(verdict);
  }
  auto account = storage_.FindAccount(normal);
  bool passwordRight = CheckPassword(password, account ? account->passwordHash : decoyHash_);
  // The account test is needed too: the decoy's own password would pass CheckPassword for an
  // unknown address. Both cases get the same answer, which does not tell whether the account
  // exists.
  if (!account || !passwordRight) {
    accounts_.Fail(normal, clock_.Now());
    addresses_.Fail(ClientGroup(client), clock_.Now());
    logf_("server: sign-in refused for %q from %s (bad-login)", normal, client);
    return ApiError(403, "bad-login", "The email address or password is wrong.");
  }
  // The address's count stays, so one good sign-in does not wipe out wrong guesses made from there
  // at other accounts.
  accounts_.Forgive(normal);
  // Tested after the password, so that only someone who knows it learns of the suspension.
  if (account->suspended) {
    return ApiError(403, "account-suspended", "This account is suspended.");
  }
  if (account->mustChange && newPassword.empty()) {
    return ApiError(403, "must-change",
                    "This is a temporary password. Choose a new password to finish signing in.");
  }
  if (!newPassword.empty()) {
    if (CharacterCount(newPassword) < kMinimumPasswordLength) {
      // The sentence spells out the number, so it has to change together with
      // kMinimumPasswordLength.
      return ApiError(400, "weak-password", "The new password must have at least 10 characters.");
    }
    auto hash = HashPassword(newPassword);
    if (!hash) return ApiError(500, "server-error", "The server could not store the password.");
    if (auto status = storage_.SetPassword(account->id, *hash, false); !status) {
      logf_("server: %s", status.error());
      return ApiError(500, "server-error", "The server could not store the password.");
    }
  }

  std::string id = proto::DeviceID(request->pub);
  auto device = storage_.FindDevice(id);
  // Compares the whole key as well as the id, so a different key with the same id cannot take over
  // the stored device.
  if (device && device->pub != request->pub) {
    return ApiError(409, "device-conflict", "Another device already uses this device's id.");
  }
  // A known device keeps its other stored fields; just the name is replaced, with an empty one if
  // the request had none.
  Device saved = device.value_or(Device{id, request->pub, {}, std::nullopt, false, 0});
  saved.name = TruncateUtf8(name, kMaxNameBytes);
  if (auto status = storage_.SaveDevice(saved); !status) {
    logf_("server: %s", status.error());
    return ApiError(500, "server-error", "The server could not record the device.");
  }
  if (auto status = storage_.SetEnrolment(id, account->id); !status) {
    logf_("server: %s", status.error());
    return ApiError(500, "server-error", "The server could not record the device.");
  }
  logf_("server: device %v enrolled from %s in account %q", id, client, account->name);
  return {200, util::DumpJson({{"email", account->email}, {"account", account->name}})};
}

// Needs no password: the signature shows that the caller holds the device's key.
ApiResponse AccountApi::Unenroll(const std::string& body) const {
  auto object = util::ParseJsonObject(body, 8);
  if (!object) return BadRequest();
  auto request = ReadSigned(*object);
  if (!request) return BadRequest();
  std::string text = std::string(proto::kUnenrolLabel) + "|" + std::to_string(request->ts);
  if (!proto::Verify(request->pub, util::AsBytes(text), request->sig)) return BadSignature();
  if (!WithinClock(request->ts)) return ClockOff();
  std::string id = proto::DeviceID(request->pub);
  auto device = storage_.FindDevice(id);
  if (device && device->pub == request->pub && device->account) {
    if (auto status = storage_.SetEnrolment(id, std::nullopt); !status) {
      logf_("server: %s", status.error());
      return ApiError(500, "server-error", "The server could not record the sign-out.");
    }
    logf_("server: device %v unenrolled", id);
  }
  // An unknown or already released device gets this answer too, so a client may repeat the request
  // after losing the reply.
  return {200, "{}"};
}

}  // namespace wayfern::server
