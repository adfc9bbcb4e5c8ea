// The account API: POST /api/enroll binds a device key to an account after checking the
// account's password and the device's signature; POST /api/unenroll withdraws it. Knows nothing
// of sockets: the network layer hands it the request and sends the answer with a "Date" header.
// Safe to call from several threads.
#pragma once

#include <optional>
#include <string>

#include "config.h"
#include "hash_queue.h"
#include "throttle.h"
#include "util/clock.h"
#include "util/format.h"

namespace wayfern::server {

class Storage;

struct ApiRequest {
  std::string method;         // "POST"
  std::string target;         // "/api/enroll", possibly with a query
  std::string wayfernHeader;  // value of "X-Wayfern"
  std::string body;
  std::string client;  // the client's address, for throttling and the log
};

struct ApiResponse {
  int status = 200;
  std::string body;  // a JSON object; on failure {"code": ..., "error": ...}
};

// Whether the path (without its query) is one the account API answers.
bool IsApiTarget(std::string_view target);

// On failure the answer is {"code","error"}: a short code and a sentence to show the user.
ApiResponse ApiError(int status, std::string_view code, std::string_view sentence);

// Decided before a request waits for a hashing thread: either a refusal to send at once (the
// client address is throttled, or there is no room: "busy"), or a place that is held while the
// request is handled.
struct Admission {
  std::optional<ApiResponse> refusal;
  HashQueue::Ticket place;
};

class AccountApi {
 public:
  AccountApi(Storage& storage, const Limits& limits, util::Clock& clock, util::Logf logf);

  // Cheap: never hashes or touches the database, so the network thread may call it.
  Admission Admit(const ApiRequest& request);
  ApiResponse Handle(const ApiRequest& request);

 private:
  ApiResponse Enroll(const std::string& body, const std::string& client);
  ApiResponse Unenroll(const std::string& body) const;
  bool WithinClock(std::int64_t ts) const;

  Storage& storage_;
  const Limits& limits_;
  util::Clock& clock_;
  util::Logf logf_;
  // Checked against when no account matches, so that both cases take the same time.
  std::string decoyHash_;
  // Wrong passwords, by account (its normal e-mail address, whether or not it exists) and by
  // client address group.
  FailureThrottle accounts_;
  FailureThrottle addresses_;
  HashQueue queue_;
};

}  // namespace wayfern::server
