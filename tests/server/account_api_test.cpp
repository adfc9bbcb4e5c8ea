// The account API in-process on a fake clock: enrolment with temporary passwords, the time and
// signature checks, unenrolment, and malformed requests.
#include "account_api.h"

#include <gtest/gtest.h>

#include <limits>

#include "credentials.h"
#include "storage.h"
#include "support/temp_dir.h"
#include "test_client.h"
#include "util/json.h"

namespace wayfern::server {
namespace {

using testing::TestDevice;
using util::Json;
using namespace std::chrono_literals;

// Calls AccountApi directly, without sockets, and judges it by the status and the JSON code it
// returns. Requests are signed by a TestDevice, passed to Handle (or to Admit first, where
// queueing and throttling matter) and checked against the same Storage the API writes to. Time
// comes from a FakeClock that moves only when a test advances it, so tolerances and lock periods
// can be tested to the second. The checks on ts hold only while that clock starts at kNow: 299
// seconds either side of it is accepted and 301 is refused.
constexpr std::int64_t kNow = 1'800'000'000;

// Cuts a wall time down to whole Unix seconds, the form in which ts is sent. It is needed where a
// test has moved the clock and kNow is no longer the current time.
std::int64_t Seconds(util::WallTime time) {
  return std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count();
}

// Members are destroyed in reverse order, so the API goes before the clock, limits and storage it
// was built from, and the storage goes before the folder holding its database. Keep that order
// when adding members.
class AccountApiTest : public ::testing::Test {
 protected:
  AccountApiTest() {
    auto opened = Storage::Open(dir.File("server.db"));
    // EXPECT and not ASSERT, because the ASSERT macros return from the enclosing function in a way
    // that a constructor does not allow.
    EXPECT_TRUE(opened.ok());
    storage = std::move(*opened);
    // A cheap hash for the temporary password keeps the test fast; new passwords get the full
    // iteration count.
    auto hash = HashPassword("temporary1", 1000);
    account = *storage->CreateAccount("ann@example.com", "Ann's office", *hash);
    api = std::make_unique<AccountApi>(*storage, limits, clock, util::Logf());
  }

  // The defaults make a well-formed call, so a test names only what it wants to be wrong. An empty
  // header stands for a request without X-Wayfern. This goes straight to Handle and takes no place
  // in the hashing queue.
  ApiResponse Post(const std::string& target, const std::string& body,
                   const std::string& header = "1", const std::string& method = "POST") {
    return api->Handle({method, target, header, body, "192.0.2.7"});
  }
  // Signs a body with the fixture's device, keeps the whole response in last and returns the
  // parsed body, so that one call gives both code and status. Each call overwrites last, so check
  // the status before the next one. An empty newPassword means that no change is asked for.
  Json Enrol(const std::string& email, const std::string& password,
             const std::string& newPassword = "", std::int64_t ts = kNow) {
    last = Post("/api/enroll", device.EnrolBody(email, password, newPassword, ts).dump());
    return Json::parse(last.body);
  }

  testing::TempDir dir;
  std::unique_ptr<Storage> storage;
  std::int64_t account = 0;
  Limits limits;
  util::FakeClock clock;
  std::unique_ptr<AccountApi> api;
  TestDevice device;
  ApiResponse last;
};

// The steps build on each other: the refusals must leave both the temporary password and the
// device untouched, or the successful change further down would not work.
TEST_F(AccountApiTest, TemporaryPasswordMustBeChangedBeforeEnrolment) {
  EXPECT_EQ(Enrol("ann@example.com", "temporary1")["code"], "must-change");
  EXPECT_EQ(last.status, 403);
  EXPECT_EQ(Enrol("ann@example.com", "temporary1", "short")["code"], "weak-password");
  EXPECT_EQ(last.status, 400);
  // Nine characters, of which two take two bytes each in UTF-8: still too short.
  EXPECT_EQ(Enrol("ann@example.com", "temporary1", "ééabcdefg")["code"], "weak-password");
  // This has to come before the accepted request, because the same device is on record from then
  // on.
  EXPECT_FALSE(storage->FindDevice(device.id()));

  // One request both replaces the password and enrols the device. The answer is compared as a
  // whole object, so an added field fails the test too.
  Json answer = Enrol("ann@example.com", "temporary1", "a new password");
  EXPECT_EQ(last.status, 200) << last.body;
  EXPECT_EQ(answer, Json({{"email", "ann@example.com"}, {"account", "Ann's office"}}));
  auto enrolled = storage->FindDevice(device.id());
  ASSERT_TRUE(enrolled);
  EXPECT_EQ(enrolled->account, account);
  EXPECT_EQ(enrolled->name, "test device");

  // The temporary password is gone; the new one signs in without a change.
  EXPECT_EQ(Enrol("ann@example.com", "temporary1")["code"], "bad-login");
  // The device is already enrolled at this point; enrolling it again succeeds and is not treated
  // as a duplicate.
  Enrol("ann@example.com", "a new password");
  EXPECT_EQ(last.status, 200) << last.body;
}

TEST_F(AccountApiTest, EmailIsMatchedTrimmedAndInLowerCase) {
  Enrol("  ANN@Example.COM ", "temporary1", "a new password");
  EXPECT_EQ(last.status, 200) << last.body;
}

// The refusals for login, signature, suspension and clock share status 403, so only the code tells
// which check stopped a request. Each case therefore has a single flaw.
TEST_F(AccountApiTest, RefusalsCarryACodeAndASentence) {
  ASSERT_TRUE(
      storage->CreateAccount("sue@example.com", "Sue", *HashPassword("password12", 1000)).ok());
  // The case below gives this account's right password, so that "account-suspended" cannot be
  // confused with "bad-login".
  ASSERT_TRUE(storage->SetSuspension("sue@example.com", Suspension::Suspended).ok());
  TestDevice other;
  struct Case {
    std::string name;
    Json body;
    int status;
    std::string code;
  };
  // The address is swapped after signing: the signature covers Bob's while the body names Ann's,
  // along with her right password.
  Json signedForOtherEmail = device.EnrolBody("bob@example.com", "temporary1", "", kNow);
  signedForOtherEmail["email"] = "ann@example.com";
  // Here the signature stays as it was and the public key is exchanged, so the two no longer
  // belong together.
  Json keyOfAnother = device.EnrolBody("ann@example.com", "temporary1", "", kNow);
  keyOfAnother["pub"] = other.pubText();
  // A wrong password and an unknown account get the same code, so the answer does not reveal which
  // addresses have accounts. The smallest 64-bit ts guards the arithmetic: kNow minus that value
  // does not fit into a signed 64-bit integer, yet the answer must still be "clock".
  std::vector<Case> cases = {
      {"wrong password", device.EnrolBody("ann@example.com", "temporary2", "", kNow), 403,
       "bad-login"},
      {"unknown account", device.EnrolBody("nobody@example.com", "temporary1", "", kNow), 403,
       "bad-login"},
      {"suspended account", device.EnrolBody("sue@example.com", "password12", "", kNow), 403,
       "account-suspended"},
      {"signature over another e-mail", signedForOtherEmail, 403, "bad-signature"},
      {"signature by another key", keyOfAnother, 403, "bad-signature"},
      {"ts 301 seconds behind", device.EnrolBody("ann@example.com", "temporary1", "", kNow - 301),
       403, "clock"},
      {"ts 301 seconds ahead", device.EnrolBody("ann@example.com", "temporary1", "", kNow + 301),
       403, "clock"},
      {"ts far in the past",
       device.EnrolBody("ann@example.com", "temporary1", "",
                        std::numeric_limits<std::int64_t>::min()),
       403, "clock"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ApiResponse response = Post("/api/enroll", c.body.dump());
    Json answer = Json::parse(response.body);
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(answer["code"], c.code);
    EXPECT_FALSE(answer["error"].get<std::string>().empty());
  }
  // Within the tolerance the clock is accepted (and the temporary password then asks for a change).
  EXPECT_EQ(Enrol("ann@example.com", "temporary1", "", kNow - 299)["code"], "must-change");
  EXPECT_EQ(Enrol("ann@example.com", "temporary1", "", kNow + 299)["code"], "must-change");
}

// As the network layer does it: admission first, then the request on a hashing thread.
ApiResponse AdmitAndHandle(AccountApi& api, const ApiRequest& request) {
  // The Admission stays in scope until Handle has returned, so the place in the hashing queue is
  // held for as long as the work lasts and is given back afterwards.
  Admission admission = api.Admit(request);
  if (admission.refusal) return *admission.refusal;
  return api.Handle(request);
}

// Failures are counted twice, per account and per client address. Here an account has two free
// failures and locks at the fourth; an address has five and locks at the seventh.
TEST_F(AccountApiTest, WrongPasswordsBackOffThenLockTheAccountThenTheAddress) {
  limits.signInFreeFailures = 2;
  limits.signInLockFailures = 4;
  limits.addressFreeFailures = 5;
  limits.addressLockFailures = 7;
  limits.lockoutSeconds = 600;
  // The fixture built its API before these limits were set, so a new one is built from them.
  api = std::make_unique<AccountApi>(*storage, limits, clock, util::Logf());
  // The ts follows the fake clock. The steps advance it by 601 seconds in all, and a body stamped
  // kNow would by then be refused with "clock".
  auto attempt = [&](const std::string& email, const std::string& password,
                     const std::string& client = "192.0.2.7") {
    ApiRequest request{"POST", "/api/enroll", "1",
                       device.EnrolBody(email, password, "", Seconds(clock.WallNow())).dump(),
                       client};
    last = AdmitAndHandle(*api, request);
    return Json::parse(last.body);
  };
  struct Step {
    std::string name;
    std::chrono::seconds advance;
    std::string email, password, client;
    int status;
    std::string code;
    int retryAfter;  // -1: none
  };
  const std::string ann = "ann@example.com", wrong = "wrong one", right = "temporary1";
  const std::string attacker = "192.0.2.7", elsewhere = "198.51.100.4";
  // Failures one to three are checked; the third is past the two free ones and starts a one-second
  // wait. Tries refused during the wait do not count, so the next checked failure is the fourth
  // and locks the account for 600 seconds. After 599 of them one is left, and one second later the
  // right password is looked at again. The first address collects only four failures, below its
  // own five free ones.
  const Step steps[] = {
      {"first wrong password", 0s, ann, wrong, attacker, 403, "bad-login", -1},
      {"second, still free", 0s, ann, wrong, attacker, 403, "bad-login", -1},
      {"third is checked", 0s, ann, wrong, attacker, 403, "bad-login", -1},
      {"at once after it: wait", 0s, ann, wrong, attacker, 429, "slow-down", 1},
      {"the right one must wait too", 0s, ann, right, elsewhere, 429, "slow-down", 1},
      {"after the wait", 1s, ann, wrong, attacker, 403, "bad-login", -1},
      {"locked for the window", 0s, ann, right, elsewhere, 429, "locked-out", 600},
      {"still locked near its end", 599s, ann, right, elsewhere, 429, "locked-out", 1},
      {"window over: the right password", 1s, ann, right, elsewhere, 403, "must-change", -1},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    clock.Advance(step.advance);
    Json answer = attempt(step.email, step.password, step.client);
    EXPECT_EQ(last.status, step.status);
    EXPECT_EQ(answer["code"], step.code);
    EXPECT_FALSE(answer["error"].get<std::string>().empty());
    if (step.retryAfter >= 0) {
      EXPECT_EQ(answer["retryAfter"], step.retryAfter);
    } else {
      EXPECT_FALSE(answer.contains("retryAfter"));
    }
  }

  // Wrong passwords for many accounts from one address: it backs off, then is locked out for
  // every account, while other addresses go on.
  const std::string sprayer = "203.0.113.9";
  // Each account gets a single failure, so no account limit is touched. The sixth failure is past
  // the address's five free ones and starts the wait; the seventh, a second later, locks the
  // address.
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(attempt("user" + std::to_string(i) + "@example.com", wrong, sprayer)["code"],
              "bad-login");
  }
  EXPECT_EQ(attempt("user9@example.com", wrong, sprayer)["code"], "slow-down");
  clock.Advance(1s);
  EXPECT_EQ(attempt("user9@example.com", wrong, sprayer)["code"], "bad-login");
  // Ann's account itself is not locked, as the last line shows from another address. The full 600
  // seconds remain because the clock has not moved since the seventh failure.
  Json locked = attempt(ann, right, sprayer);
  EXPECT_EQ(locked["code"], "locked-out");
  EXPECT_EQ(locked["retryAfter"], 600);
  EXPECT_EQ(attempt(ann, right, elsewhere)["code"], "must-change");
}

TEST_F(AccountApiTest, FullHashingQueueAnswersBusyAtOnce) {
  limits.hashQueue = 2;
  limits.hashesPerAddress = 1;
  api = std::make_unique<AccountApi>(*storage, limits, clock, util::Logf());
  // Only Admit is called in this test, so the body need not be a valid enrolment.
  auto from = [](const std::string& client) {
    return ApiRequest{"POST", "/api/enroll", "1", "{}", client};
  };
  Admission first = api->Admit(from("192.0.2.1"));
  EXPECT_FALSE(first.refusal);
  Admission sameAddress = api->Admit(from("192.0.2.1"));
  ASSERT_TRUE(sameAddress.refusal);
  EXPECT_EQ(sameAddress.refusal->status, 503);
  EXPECT_EQ(Json::parse(sameAddress.refusal->body)["code"], "busy");
  // One IPv6 subscriber is one client, whatever the last 64 bits.
  Admission v6 = api->Admit(from("2001:db8:1:2::1"));
  EXPECT_FALSE(v6.refusal);
  EXPECT_TRUE(api->Admit(from("2001:db8:1:2:ffff::9")).refusal);
  EXPECT_TRUE(api->Admit(from("192.0.2.3")).refusal);  // full
  // Overwriting the Admission gives its place back, and the address that was just refused gets in.
  first = {};
  EXPECT_FALSE(api->Admit(from("192.0.2.3")).refusal);
}

TEST_F(AccountApiTest, RequestsWithoutTheHeaderOrOnOtherPathsAreRefused) {
  std::string body = device.EnrolBody("ann@example.com", "temporary1", "", kNow).dump();
  struct Case {
    std::string name;
    std::string target, header, method;
    int status;
    std::string code;
  };
  // The body is a good one throughout. The last case gets as far as "must-change", which shows
  // that the path matched although a query followed it.
  std::vector<Case> cases = {
      {"no X-Wayfern", "/api/enroll", "", "POST", 403, "forbidden"},
      {"X-Wayfern other than 1", "/api/enroll", "true", "POST", 403, "forbidden"},
      {"GET", "/api/enroll", "1", "GET", 405, "method"},
      {"unknown action", "/api/delete", "1", "POST", 404, "not-found"},
      {"query is ignored", "/api/enroll?x=1", "1", "POST", 403, "must-change"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ApiResponse response = Post(c.target, body, c.header, c.method);
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(Json::parse(response.body)["code"], c.code);
  }
}

TEST_F(AccountApiTest, MalformedBodiesAreBadRequests) {
  // Changes a field after signing. The expected answer is still 400, so the shape of a body has to
  // be checked before its signature.
  auto with = [&](const std::string& key, Json value) {
    Json body = device.EnrolBody("ann@example.com", "temporary1", "", kNow);
    body[key] = std::move(value);
    return body.dump();
  };
  auto without = [&](const std::string& key) {
    Json body = device.EnrolBody("ann@example.com", "temporary1", "", kNow);
    body.erase(key);
    return body.dump();
  };
  std::string valid = device.EnrolBody("ann@example.com", "temporary1", "", kNow).dump();
  // The fractional ts is only half a second from kNow, so it fails for its form and not for the
  // time. The value 1e300 is beyond any 64-bit integer. The 33-byte pub decodes properly and fails
  // on its length alone, and the 5000 brackets try the parser's handling of depth.
  std::vector<std::pair<std::string, std::string>> cases = {
      {"empty body", ""},
      {"truncated JSON", valid.substr(0, valid.size() - 3)},
      {"a list", "[1]"},
      {"deep nesting", std::string(5000, '[')},
      {"ts as text", with("ts", std::to_string(kNow))},
      {"ts with a fraction", with("ts", 1800000000.5)},
      {"ts missing", without("ts")},
      {"email missing", without("email")},
      {"email as a number", with("email", 5)},
      {"password empty", with("password", "")},
      {"newPassword as a list", with("newPassword", Json::array())},
      {"pub not Base64", with("pub", "***")},
      {"pub of 33 bytes", with("pub", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA")},
      {"sig missing", without("sig")},
      {"huge ts", with("ts", 1e300)},
  };
  for (const auto& [name, body] : cases) {
    SCOPED_TRACE(name);
    ApiResponse response = Post("/api/enroll", body);
    EXPECT_EQ(response.status, 400);
    EXPECT_EQ(Json::parse(response.body)["code"], "bad-request");
  }
  ApiResponse response = Post("/api/unenroll", R"({"pub":1,"ts":"x"})");
  EXPECT_EQ(Json::parse(response.body)["code"], "bad-request");
}

TEST_F(AccountApiTest, UnenrolWithdrawsTheDeviceAfterSignatureAndTimeChecks) {
  Enrol("ann@example.com", "temporary1", "a new password");
  ASSERT_EQ(last.status, 200);

  TestDevice stranger;
  // The device signs its own withdrawal, then a stranger's key is put in: nobody may withdraw a
  // device without its private key.
  Json forged = device.UnenrolBody(kNow);
  forged["pub"] = stranger.pubText();
  EXPECT_EQ(Json::parse(Post("/api/unenroll", forged.dump()).body)["code"], "bad-signature");
  EXPECT_EQ(Json::parse(Post("/api/unenroll", device.UnenrolBody(kNow + 600).dump()).body)["code"],
            "clock");
  EXPECT_EQ(storage->FindDevice(device.id())->account, account);

  ApiResponse done = Post("/api/unenroll", device.UnenrolBody(kNow).dump());
  EXPECT_EQ(done.status, 200);
  // The device's record stays; only its link to the account is cleared.
  EXPECT_FALSE(storage->FindDevice(device.id())->account);
  // Again, and for a device the server never saw: still a success.
  EXPECT_EQ(Post("/api/unenroll", device.UnenrolBody(kNow).dump()).status, 200);
  // The stranger signs for itself here, so the signature holds. Because repeats succeed, a client
  // that lost the answer can simply ask again.
  EXPECT_EQ(Post("/api/unenroll", stranger.UnenrolBody(kNow).dump()).status, 200);
}

}  // namespace
}  // namespace wayfern::server
