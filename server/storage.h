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
  std::string address = {};   // the client address it last registered from
};

struct AccessKey {
  std::int64_t id = 0;
  // The key itself: checking a registration's HMAC needs it, so it cannot be kept as a hash.
  std::string secret;
  std::optional<std::int64_t> account;
};

// What an operator may see of an access key: everything but the secret.
struct AccessKeyRecord {
  std::int64_t id = 0;
  std::optional<std::int64_t> account;
  std::int64_t created = 0;  // Unix seconds
  bool revoked = false;
};

// What the server changes in one device's record as it comes and goes: the whole record at
// registration (keeping its enrolment), or single fields.
struct DeviceChange {
  std::string id;
  std::optional<Device> save;
  std::optional<bool> host;
  std::optional<std::int64_t> lastSeen;
};

enum class Suspension { Active, Suspended };

class Storage {
 public:
  static util::Result<std::unique_ptr<Storage>> Open(const std::string& path);
  // A second connection to the same file, so that one thread's writes and another's reads do
  // not wait for each other (WAL lets readers go on while one writes). Fails for a database in
  // memory or a temporary one, which a second connection would not share.
  util::Result<std::unique_ptr<Storage>> Reopen() const;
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
  // Ordered by e-mail address.
  std::vector<Account> Accounts();

  util::Result<std::int64_t> CreateAccessKey(std::string_view secret,
                                             std::optional<std::int64_t> account);
  util::Status RevokeAccessKey(std::int64_t id);
  // The keys that are not revoked, with their secrets.
  std::vector<AccessKey> AccessKeys();
  // Every key, revoked ones included, without secrets; ordered by id.
  std::vector<AccessKeyRecord> AccessKeyRecords();

  std::optional<Device> FindDevice(std::string_view id);
  // Records a registered device: its key, name and host flag, keeping its enrolment.
  util::Status SaveDevice(const Device& device);
  util::Status SetEnrolment(std::string_view id, std::optional<std::int64_t> account);
  util::Status SetHost(std::string_view id, bool host);
  util::Status SetLastSeen(std::string_view id, std::int64_t unixSeconds);
  // All in one transaction.
  util::Status ApplyDeviceChanges(const std::vector<DeviceChange>& changes);
  // Ordered by id.
  std::vector<Device> Devices();
  // The devices enrolled in the account, by name.
  std::vector<Device> AccountDevices(std::int64_t account);
  // Fails when there is no such device.
  util::Status RemoveDevice(std::string_view id);

  // A consistent copy of the whole database into a new file, taken while the server runs.
  util::Status Backup(const std::string& path);

 private:
  Storage(sqlite3* db, std::string path) : db_(db), path_(std::move(path)) {}
  class Statement;
  static Account ReadAccount(const Statement& row);
  static Device ReadDevice(const Statement& row);
  util::Status Exec(std::string_view sql);
  // The same without taking the lock, for callers that hold it.
  util::Status SaveDeviceLocked(const Device& device);
  util::Status SetHostLocked(std::string_view id, bool host);
  util::Status SetLastSeenLocked(std::string_view id, std::int64_t unixSeconds);

  std::mutex mu_;
  sqlite3* db_;
  std::string path_;
};

}  // namespace wayfern::server
