// The server's records in one SQLite file: accounts, devices and access keys. Every statement is
// prepared with bound parameters. Safe to use from several threads; each call is one short
// transaction.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/bytes.h"
#include "util/result.h"

struct sqlite3;

namespace wayfern::server {

struct Account {
  std::int64_t id = 0;
  std::string email;
  std::string name;
  std::string passwordHash;
  bool mustChange = true;
  bool suspended = false;
};

struct Device {
  std::string id;
  util::Bytes pub;
  std::string name;
  std::optional<std::int64_t> account;  // enrolled with an e-mail sign-in
  bool host = false;
  std::int64_t lastSeen = 0;  // Unix seconds
};

struct AccessKey {
  std::int64_t id = 0;
  // The key itself: checking a registration's HMAC needs it, so it cannot be kept as a hash.
  std::string secret;
  std::optional<std::int64_t> account;
};

enum class Suspension { Active, Suspended };

class Storage {
 public:
  static util::Result<std::unique_ptr<Storage>> Open(const std::string& path);
  ~Storage();
  Storage(const Storage&) = delete;
  Storage& operator=(const Storage&) = delete;

  util::Result<std::int64_t> CreateAccount(std::string_view email, std::string_view name,
                                           std::string_view passwordHash);
  std::optional<Account> FindAccount(std::string_view email);
  std::optional<Account> FindAccount(std::int64_t id);
  util::Status SetPassword(std::int64_t account, std::string_view passwordHash, bool mustChange);
  // Fails when no account has that e-mail address.
  util::Status SetSuspension(std::string_view email, Suspension suspension);

  util::Result<std::int64_t> CreateAccessKey(std::string_view secret,
                                             std::optional<std::int64_t> account);
  util::Status RevokeAccessKey(std::int64_t id);
  std::vector<AccessKey> AccessKeys();

  std::optional<Device> FindDevice(std::string_view id);
  // Records a registered device: its key, name and host flag, keeping its enrolment.
  util::Status SaveDevice(const Device& device);
  util::Status SetEnrolment(std::string_view id, std::optional<std::int64_t> account);
  util::Status SetHost(std::string_view id, bool host);
  util::Status SetLastSeen(std::string_view id, std::int64_t unixSeconds);

 private:
  explicit Storage(sqlite3* db) : db_(db) {}
  class Statement;
  util::Status Exec(std::string_view sql);

  std::mutex mu_;
  sqlite3* db_;
};

}  // namespace wayfern::server
