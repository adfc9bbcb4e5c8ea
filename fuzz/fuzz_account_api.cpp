// One account API request: the first input line is "<method> <target> <X-Wayfern value>", the
// rest is the body. The fuzzer cannot make Ed25519 signatures, so a body object without "sig"
// is signed here by one of the devices below ("key" picks it) over its "email" and "ts", and
// is then passed on re-encoded; a body with "sig" is passed on exactly as written.
// Runs must stay fast, so only bodies that check a password against the cheap hashes below are
// signed: none for an unknown e-mail (the decoy hash has the full iteration count) and none
// with a new password long enough to be hashed.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "account_api.h"
#include "credentials.h"
#include "fuzz_checks.h"
#include "proto/identity.h"
#include "proto/labels.h"
#include "storage.h"
#include "text.h"
#include "util/encoding.h"
#include "util/json.h"

namespace {

using namespace wayfern;
using util::Json;

enum Device : std::size_t {
  NewDevice,
  ConflictDevice,  // its id is stored with another key
  DeviceCount,
};

struct Setup {
  std::unique_ptr<server::Storage> storage;
  server::Limits limits;
  util::FakeClock clock;  // 1 800 000 000 Unix seconds, never moves
  std::unique_ptr<server::AccountApi> api;
  std::vector<proto::Identity> devices;
};

using fuzz::Must;
using fuzz::Require;

// Every account has a one-iteration hash of "password12" (the server reads the count from the
// hash, so checks stay cheap): one with a temporary password, one normal, one suspended.
constexpr std::string_view kEmails[] = {"ann@example.com", "bob@example.com", "sue@example.com"};

void Initialize(Setup& s) {
  s.storage = Must(server::Storage::Open(":memory:"));
  std::string hash = Must(server::HashPassword("password12", 1));
  Must(s.storage->CreateAccount(kEmails[0], "Ann", hash));
  std::int64_t bob = Must(s.storage->CreateAccount(kEmails[1], "Bob", hash));
  Require(s.storage->SetPassword(bob, hash, false).ok());
  Must(s.storage->CreateAccount(kEmails[2], "Sue", hash));
  Require(s.storage->SetSuspension(kEmails[2], server::Suspension::Suspended).ok());
  for (std::size_t i = 0; i < DeviceCount; ++i) {
    s.devices.push_back(
        *proto::IdentityFromSeed(util::Bytes(32, static_cast<std::uint8_t>(i + 1))));
  }
  Require(s.storage
              ->SaveDevice({s.devices[ConflictDevice].ID(), s.devices[NewDevice].Pub(), "",
                            std::nullopt, false, 0})
              .ok());
  s.api = std::make_unique<server::AccountApi>(*s.storage, s.limits, s.clock,
                                               util::Logf([](std::string_view) {}));
}

Setup& Shared() {
  static Setup setup;
  static const bool initialized = (Initialize(setup), true);
  (void)initialized;
  return setup;
}

bool KnownEmail(const std::string& email) {
  std::string normal = server::NormalEmail(email);
  for (auto known : kEmails) {
    if (normal == known) return true;
  }
  return false;
}

// The text the device signs, or empty when this body is not to be signed.
std::string SignedText(std::string_view path, const Json& body) {
  auto ts = body.find("ts");
  if (ts == body.end() || !ts->is_number_integer()) return {};
  std::string stamp = std::to_string(util::JsonInt(body, "ts"));
  if (path == "/api/unenroll") return std::string(proto::kUnenrolLabel) + "|" + stamp;
  auto email = body.find("email");
  if (email == body.end() || !email->is_string() || !KnownEmail(email->get<std::string>())) {
    return {};
  }
  auto newPassword = body.find("newPassword");
  if (newPassword != body.end() && newPassword->is_string() &&
      newPassword->get<std::string>().size() >= server::kMinimumPasswordLength) {
    return {};
  }
  return std::string(proto::kEnrolLabel) + "|" + email->get<std::string>() + "|" + stamp;
}

std::string Prepare(const Setup& setup, std::string_view path, std::string_view body) {
  auto object = util::ParseJsonObject(body, 8);
  if (!object || object->contains("sig")) return std::string(body);
  std::string text = SignedText(path, *object);
  if (text.empty()) return std::string(body);
  const proto::Identity& device =
      setup.devices[static_cast<std::uint64_t>(util::JsonInt(*object, "key")) % DeviceCount];
  (*object)["pub"] = util::Base64Encode(device.Pub());
  (*object)["sig"] = util::Base64Encode(device.Sign(util::AsBytes(text)));
  return util::DumpJson(*object);
}

std::string_view NextWord(std::string_view& text) {
  auto end = text.find(' ');
  std::string_view word = text.substr(0, end);
  text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  return word;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Setup& setup = Shared();
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto lineEnd = input.find('\n');
  std::string_view line = input.substr(0, lineEnd);
  std::string_view body =
      lineEnd == std::string_view::npos ? std::string_view() : input.substr(lineEnd + 1);

  server::ApiRequest request;
  request.method = NextWord(line);
  request.target = NextWord(line);
  request.wayfernHeader = line;
  std::string_view path = std::string_view(request.target).substr(0, request.target.find('?'));
  request.body = Prepare(setup, path, body);

  server::ApiResponse response = setup.api->Handle(request);
  // Every answer is a JSON object; a refusal names its code and a sentence. Nothing in these
  // requests should make the storage fail.
  auto answer = util::ParseJsonObject(response.body);
  Require(answer.has_value());
  Require(response.status != 500);
  if (response.status != 200) {
    Require(!util::JsonString(*answer, "code").empty());
    Require(!util::JsonString(*answer, "error").empty());
  }
  return 0;
}
