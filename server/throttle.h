// Back-off for repeated failures of one key (an account's e-mail address, a client address):
// some failures are free, each further one doubles the wait before the next attempt, and at the
// lock count the key waits out a whole lock-out window. A failure while locked locks it again.
// Safe to use from several threads.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>

#include "util/clock.h"

namespace wayfern::server {

struct ThrottleRule {
  int freeFailures = 5;
  int lockFailures = 10;
  std::chrono::seconds lockTime{900};
};

struct ThrottleVerdict {
  std::chrono::seconds wait{0};  // zero: the attempt may go on
  bool locked = false;           // the wait is a lock-out window, not a back-off step
};

class FailureThrottle {
 public:
  explicit FailureThrottle(ThrottleRule rule, std::size_t maxKeys = 100000);

  ThrottleVerdict Check(const std::string& key, util::MonoTime now);
  void Fail(const std::string& key, util::MonoTime now);
  void Forgive(const std::string& key);

 private:
  struct Entry {
    int failures = 0;
    util::MonoTime last{};
  };
  util::MonoTime Until(const Entry& entry) const;
  void Prune(util::MonoTime now);

  ThrottleRule rule_;
  std::size_t maxKeys_;
  std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;
};

}  // namespace wayfern::server
