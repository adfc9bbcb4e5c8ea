/*
 * Keeps accounts, access keys and devices in SQLite through one connection guarded by one mutex.
 * Open prepares the connection and the tables before the object is handed out; after that a public
 * method that uses the connection takes mu_, builds a local Statement, binds its values in the
 * order of the question marks and steps it. The lock has to span the follow-up calls too, because
 * SQLite keeps the error text, the change count and the last row id per connection. Exec and the
 * methods ending in Locked take no lock, since mu_ is not recursive and ApplyDeviceChanges calls
 * them while holding it.
 */
#include "storage.h"

#include <sqlite3.h>

#include <cstdio>
#include <ctime>

#include "util/format.h"

namespace wayfern::server {
namespace {

// Run on every Open: the tables are created only where absent, but foreign_keys is a setting of
// the connection, not of the file, so each connection has to turn it on again. With it on, a
// device or access key cannot name an account that does not exist.
constexpr std::string_view kSchema = R"sql(
PRAGMA foreign_keys = ON;
CREATE TABLE IF NOT EXISTS accounts (
  id INTEGER PRIMARY KEY,
  email TEXT NOT NULL UNIQUE,
  name TEXT NOT NULL,
  password TEXT NOT NULL,
  must_change INTEGER NOT NULL DEFAULT 1,
  suspended INTEGER NOT NULL DEFAULT 0,
  created INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS access_keys (
  id INTEGER PRIMARY KEY,
  secret TEXT NOT NULL UNIQUE,
  account INTEGER REFERENCES accounts(id),
  created INTEGER NOT NULL,
  revoked INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS devices (
  id TEXT PRIMARY KEY,
  pub BLOB NOT NULL,
  name TEXT NOT NULL DEFAULT '',
  account INTEGER REFERENCES accounts(id),
  host INTEGER NOT NULL DEFAULT 0,
  last_seen INTEGER NOT NULL DEFAULT 0
);
)sql";

// Columns added after the first release; adding one that exists fails and is ignored.
constexpr std::string_view kAddedColumns[] = {
    "ALTER TABLE devices ADD COLUMN address TEXT NOT NULL DEFAULT ''",
};

// The text is that of the connection's latest failed call, so build the error before making
// another call on db. The words in what complete "could not ...", as in "create the account".
util::Error DatabaseError(sqlite3* db, std::string_view what) {
  return util::Error{util::Format("The database could not %s: %s.", what, sqlite3_errmsg(db))};
}

std::int64_t Now() { return static_cast<std::int64_t>(std::time(nullptr)); }

}  // namespace

// One prepared statement; parameters are bound by position, starting at 1.
class Storage::Statement {
 public:
  // A statement that fails to prepare leaves stmt_ null: Bind then does nothing, Row gives false,
  // and Run returns the error that preparing left on the connection. SQLite needs the SQL text
  // only during this call, so callers may pass a temporary string.
  Statement(sqlite3* db, std::string_view sql) : db_(db) {
    if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr) !=
        SQLITE_OK) {
      stmt_ = nullptr;
    }
  }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  Statement& Bind(std::int64_t value) {
    if (stmt_) sqlite3_bind_int64(stmt_, ++index_, value);
    return *this;
  }
  // SQLITE_TRANSIENT makes SQLite copy the bytes at once, so the text need not outlive this call.
  // The same holds for blobs.
  Statement& Bind(std::string_view text) {
    if (stmt_) {
      sqlite3_bind_text(stmt_, ++index_, text.data(), static_cast<int>(text.size()),
                        SQLITE_TRANSIENT);
    }
    return *this;
  }
  Statement& Bind(util::ByteView blob) {
    if (stmt_) {
      sqlite3_bind_blob(stmt_, ++index_, blob.data(), static_cast<int>(blob.size()),
                        SQLITE_TRANSIENT);
    }
    return *this;
  }
  // An empty optional binds NULL and still uses up a position, so the values bound after it stay
  // in line with their question marks.
  Statement& Bind(std::optional<std::int64_t> value) {
    if (value) return Bind(*value);
    if (stmt_) sqlite3_bind_null(stmt_, ++index_);
    return *this;
  }

  // True while there is a row to read.
  bool Row() { return stmt_ && sqlite3_step(stmt_) == SQLITE_ROW; }
  // Runs a statement that gives no rows.
  util::Status Run(std::string_view what) {
    // Only SQLITE_DONE counts as success, so a statement that returns a row would be reported as
    // failed here.
    if (!stmt_ || sqlite3_step(stmt_) != SQLITE_DONE) return DatabaseError(db_, what);
    return util::Ok();
  }
  // Counts the rows of the connection's latest INSERT, UPDATE or DELETE, so read it right after
  // Run and under the same lock. An UPDATE counts the rows it matched, even where the value stayed
  // the same.
  int Changes() const { return sqlite3_changes(db_); }

  std::int64_t Int(int column) const { return sqlite3_column_int64(stmt_, column); }
  // The type is checked first because reading NULL as an integer gives 0, which could not be told
  // from a stored 0.
  std::optional<std::int64_t> OptionalInt(int column) const {
    if (sqlite3_column_type(stmt_, column) == SQLITE_NULL) return std::nullopt;
    return Int(column);
  }
  std::string Text(int column) const {
    // Fetch the text before its length: sqlite3_column_text may convert the value, and
    // sqlite3_column_bytes then gives the length of the converted form. Passing the length keeps
    // any zero bytes inside the text.
    auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
    return text ? std::string(text, sqlite3_column_bytes(stmt_, column)) : std::string();
  }
  util::Bytes Blob(int column) const {
    auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, column));
    // SQLite gives a null pointer for a blob of length zero as well as for NULL; both become empty
    // Bytes.
    return data ? util::Bytes(data, data + sqlite3_column_bytes(stmt_, column)) : util::Bytes();
  }

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
  // Parameters bound so far; it is incremented before each use, so the first Bind fills position
  // 1.
  int index_ = 0;
};

util::Result<std::unique_ptr<Storage>> Storage::Open(const std::string& path) {
  sqlite3* db = nullptr;
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX;
  if (sqlite3_open_v2(path.c_str(), &db, flags, nullptr) != SQLITE_OK) {
    // A failed open usually still yields a handle, which holds the message and must be closed. The
    // message is copied first because closing frees it.
    std::string text = db ? sqlite3_errmsg(db) : "out of memory";
    sqlite3_close(db);
    return util::Error{util::Format("Could not open the database %q: %s.", path, text)};
  }
  // Waits up to 5 seconds for a lock held by another connection, such as one made by Reopen,
  // before a statement fails as busy. Set before the first statement so that the setup below waits
  // too.
  sqlite3_busy_timeout(db, 5000);
  // From here the Storage owns the handle, so the early returns below close it through the
  // destructor.
  std::unique_ptr<Storage> storage(new Storage(db, path));
  if (auto status = storage->Exec("PRAGMA journal_mode = WAL;"); !status) return status.error();
  if (auto status = storage->Exec(kSchema); !status) return status.error();
  // Has to follow kSchema, since the table must exist. New databases depend on it as well: kSchema
  // creates devices without the address column, which kDeviceColumns and SaveDeviceLocked both
  // use.
  for (auto sql : kAddedColumns) (void)storage->Exec(sql);
  return storage;
}

util::Result<std::unique_ptr<Storage>> Storage::Reopen() const {
  if (path_.empty() || path_ == ":memory:") {
    return util::Error{"A database in memory cannot be opened twice."};
  }
  return Open(path_);
}

// sqlite3_close refuses while a statement is still open. Each Statement is a local of one method,
// so none is left by now.
Storage::~Storage() { sqlite3_close(db_); }

// Takes no lock: Open calls it before the object is shared, ApplyDeviceChanges while holding mu_.
// The copy supplies the terminating zero that sqlite3_exec needs and a string_view does not
// promise.
util::Status Storage::Exec(std::string_view sql) {
  std::string text(sql);
  if (sqlite3_exec(db_, text.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
    return DatabaseError(db_, "be prepared");
  }
  return util::Ok();
}

util::Result<std::int64_t> Storage::CreateAccount(std::string_view email, std::string_view name,
                                                  std::string_view passwordHash) {
  std::lock_guard lock(mu_);
  Statement insert(db_,
                   "INSERT INTO accounts (email, name, password, must_change, created) "
                   "VALUES (?, ?, ?, 1, ?)");
  insert.Bind(email).Bind(name).Bind(passwordHash).Bind(Now());
  if (auto status = insert.Run("create the account"); !status) {
    // The plain error code would say only that some constraint failed. The extended one singles
    // out UNIQUE, which here can only be the e-mail address, as SQLite picks the id itself.
    if (sqlite3_extended_errcode(db_) == SQLITE_CONSTRAINT_UNIQUE) {
      return util::Error{
          util::Format("An account with the e-mail address %q exists already.", email)};
    }
    return status.error();
  }
  return static_cast<std::int64_t>(sqlite3_last_insert_rowid(db_));
}

namespace {

// ReadAccount reads these columns by number, so change the two together. The trailing space lets
// callers append WHERE or ORDER BY.
constexpr std::string_view kAccountColumns =
    "SELECT id, email, name, password, must_change, suspended FROM accounts ";

}  // namespace

Account Storage::ReadAccount(const Statement& row) {
  return Account{row.Int(0),  row.Text(1),     row.Text(2),
                 row.Text(3), row.Int(4) != 0, row.Int(5) != 0};
}

// The address is compared byte for byte, so a different letter case finds nothing. An empty result
// stands for no such account and also for a query that could not run.
std::optional<Account> Storage::FindAccount(std::string_view email) {
  std::lock_guard lock(mu_);
  Statement select(db_, std::string(kAccountColumns) + "WHERE email = ?");
  select.Bind(email);
  if (!select.Row()) return std::nullopt;
  return ReadAccount(select);
}

std::optional<Account> Storage::FindAccount(std::int64_t id) {
  std::lock_guard lock(mu_);
  Statement select(db_, std::string(kAccountColumns) + "WHERE id = ?");
  select.Bind(id);
  if (!select.Row()) return std::nullopt;
  return ReadAccount(select);
}

std::vector<Account> Storage::Accounts() {
  std::lock_guard lock(mu_);
  Statement select(db_, std::string(kAccountColumns) + "ORDER BY email");
  std::vector<Account> accounts;
  while (select.Row()) accounts.push_back(ReadAccount(select));
  return accounts;
}

// Succeeds even when no account has this id, because an UPDATE that matches no row still runs to
// its end.
util::Status Storage::SetPassword(std::int64_t account, std::string_view passwordHash,
                                  bool mustChange) {
  std::lock_guard lock(mu_);
  Statement update(db_, "UPDATE accounts SET password = ?, must_change = ? WHERE id = ?");
  update.Bind(passwordHash).Bind(std::int64_t{mustChange}).Bind(account);
  return update.Run("change the password");
}

util::Status Storage::SetSuspension(std::string_view email, Suspension suspension) {
  std::lock_guard lock(mu_);
  Statement update(db_, "UPDATE accounts SET suspended = ? WHERE email = ?");
  update.Bind(std::int64_t{suspension == Suspension::Suspended}).Bind(email);
  if (auto status = update.Run("change the account"); !status) return status;
  // Run succeeds when no row matches, so only the change count reveals an unknown address.
  // Suspending an account twice still matches one row and succeeds.
  if (update.Changes() == 0) return util::Error{util::Format("There is no account %q.", email)};
  return util::Ok();
}

// Without an account the key is stored with NULL, bound to none. A secret already in the table,
// revoked or not, breaks the UNIQUE rule and fails.
util::Result<std::int64_t> Storage::CreateAccessKey(std::string_view secret,
                                                    std::optional<std::int64_t> account) {
  std::lock_guard lock(mu_);
  Statement insert(db_, "INSERT INTO access_keys (secret, account, created) VALUES (?, ?, ?)");
  insert.Bind(secret).Bind(account).Bind(Now());
  if (auto status = insert.Run("store the access key"); !status) return status.error();
  return static_cast<std::int64_t>(sqlite3_last_insert_rowid(db_));
}

// The row stays, so the key drops out of AccessKeys but is still listed by AccessKeyRecords.
// Revoking it again succeeds.
util::Status Storage::RevokeAccessKey(std::int64_t id) {
  std::lock_guard lock(mu_);
  Statement update(db_, "UPDATE access_keys SET revoked = 1 WHERE id = ?");
  update.Bind(id);
  if (auto status = update.Run("revoke the access key"); !status) return status;
  if (update.Changes() == 0) return util::Error{util::Format("There is no access key %d.", id)};
  return util::Ok();
}

std::vector<AccessKey> Storage::AccessKeys() {
  std::lock_guard lock(mu_);
  Statement select(db_, "SELECT id, secret, account FROM access_keys WHERE revoked = 0");
  std::vector<AccessKey> keys;
  while (select.Row()) keys.push_back({select.Int(0), select.Text(1), select.OptionalInt(2)});
  return keys;
}

std::vector<AccessKeyRecord> Storage::AccessKeyRecords() {
  std::lock_guard lock(mu_);
  Statement select(db_, "SELECT id, account, created, revoked FROM access_keys ORDER BY id");
  std::vector<AccessKeyRecord> keys;
  while (select.Row()) {
    keys.push_back({select.Int(0), select.OptionalInt(1), select.Int(2), select.Int(3) != 0});
  }
  return keys;
}

namespace {

// The order must match the column numbers in ReadDevice.
constexpr std::string_view kDeviceColumns =
    "SELECT id, pub, name, account, host, last_seen, address FROM devices ";

}  // namespace

Device Storage::ReadDevice(const Statement& row) {
  return Device{row.Text(0),     row.Blob(1), row.Text(2), row.OptionalInt(3),
                row.Int(4) != 0, row.Int(5),  row.Text(6)};
}

std::optional<Device> Storage::FindDevice(std::string_view id) {
  std::lock_guard lock(mu_);
  Statement select(db_, std::string(kDeviceColumns) + "WHERE id = ?");
  select.Bind(id);
  if (!select.Row()) return std::nullopt;
  return ReadDevice(select);
}

std::vector<Device> Storage::Devices() {
  std::lock_guard lock(mu_);
  Statement select(db_, std::string(kDeviceColumns) + "ORDER BY id");
  std::vector<Device> devices;
  while (select.Row()) devices.push_back(ReadDevice(select));
  return devices;
}

// The id settles the order of devices that share a name, so the list comes out the same each time.
std::vector<Device> Storage::AccountDevices(std::int64_t account) {
  std::lock_guard lock(mu_);
  Statement select(db_, std::string(kDeviceColumns) + "WHERE account = ? ORDER BY name, id");
  select.Bind(account);
  std::vector<Device> devices;
  while (select.Row()) devices.push_back(ReadDevice(select));
  return devices;
}

util::Status Storage::RemoveDevice(std::string_view id) {
  std::lock_guard lock(mu_);
  Statement remove(db_, "DELETE FROM devices WHERE id = ?");
  remove.Bind(id);
  if (auto status = remove.Run("remove the device"); !status) return status;
  if (remove.Changes() == 0) return util::Error{util::Format("There is no device %q.", id)};
  return util::Ok();
}

// SQLite's online backup, all pages in one step under a read transaction: in WAL mode the
// server goes on writing meanwhile, and the copy is the database as it was when the step began.
util::Status Storage::Backup(const std::string& path) {
  sqlite3* copy = nullptr;
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
  if (sqlite3_open_v2(path.c_str(), &copy, flags, nullptr) != SQLITE_OK) {
    std::string text = copy ? sqlite3_errmsg(copy) : "out of memory";
    sqlite3_close(copy);
    return util::Error{util::Format("Could not create the backup %q: %s.", path, text)};
  }
  // Taken only after the target file is open. Other calls on this Storage wait until the copy
  // ends, while one obtained from Reopen has its own mutex and connection.
  std::lock_guard lock(mu_);
  sqlite3_backup* backup = sqlite3_backup_init(copy, "main", db_, "main");
  // Stays an error if sqlite3_backup_init fails, so that case reaches the clean-up below.
  int result = SQLITE_ERROR;
  if (backup) {
    // A page count of -1 copies everything in one step, which ends in SQLITE_DONE. Busy and locked
    // are passing states and are tried again, up to 100 times with pauses of 50 ms, about 5
    // seconds in all; any other result ends the loop.
    for (int attempt = 0; attempt < 100; ++attempt) {
      result = sqlite3_backup_step(backup, -1);
      if (result != SQLITE_BUSY && result != SQLITE_LOCKED) break;
      sqlite3_sleep(50);
    }
    sqlite3_backup_finish(backup);
  }
  // SQLite records backup errors on the destination connection, so the text comes from copy, and
  // before it is closed.
  std::string text = sqlite3_errmsg(copy);
  sqlite3_close(copy);
  if (result != SQLITE_DONE) {
    // Leaves no partial copy behind under the backup's name.
    std::remove(path.c_str());
    return util::Error{util::Format("Could not write the backup %q: %s.", path, text)};
  }
  return util::Ok();
}

util::Status Storage::SaveDevice(const Device& device) {
  std::lock_guard lock(mu_);
  return SaveDeviceLocked(device);
}

util::Status Storage::SaveDeviceLocked(const Device& device) {
  Statement upsert(db_,
                   "INSERT INTO devices (id, pub, name, account, host, last_seen, address) "
                   "VALUES (?, ?, ?, ?, ?, ?, ?) ON CONFLICT (id) DO UPDATE SET "
                   "pub = excluded.pub, name = excluded.name, host = excluded.host, "
                   "last_seen = excluded.last_seen, address = excluded.address");
  upsert.Bind(device.id)
      .Bind(util::ByteView(device.pub))
      .Bind(device.name)
      .Bind(device.account)
      .Bind(std::int64_t{device.host})
      .Bind(device.lastSeen)
      .Bind(device.address);
  return upsert.Run("record the device");
}

// An empty account withdraws the enrolment. An unknown device id changes nothing and still
// succeeds, while an unknown account fails on the foreign key.
util::Status Storage::SetEnrolment(std::string_view id, std::optional<std::int64_t> account) {
  std::lock_guard lock(mu_);
  Statement update(db_, "UPDATE devices SET account = ? WHERE id = ?");
  update.Bind(account).Bind(id);
  return update.Run("change the device's enrolment");
}

util::Status Storage::SetHost(std::string_view id, bool host) {
  std::lock_guard lock(mu_);
  return SetHostLocked(id, host);
}

util::Status Storage::SetHostLocked(std::string_view id, bool host) {
  Statement update(db_, "UPDATE devices SET host = ? WHERE id = ?");
  update.Bind(std::int64_t{host}).Bind(id);
  return update.Run("record the host flag");
}

util::Status Storage::SetLastSeen(std::string_view id, std::int64_t unixSeconds) {
  std::lock_guard lock(mu_);
  return SetLastSeenLocked(id, unixSeconds);
}

util::Status Storage::SetLastSeenLocked(std::string_view id, std::int64_t unixSeconds) {
  Statement update(db_, "UPDATE devices SET last_seen = ? WHERE id = ?");
  update.Bind(unixSeconds).Bind(id);
  return update.Run("record the device's last contact");
}

util::Status Storage::ApplyDeviceChanges(const std::vector<DeviceChange>& changes) {
  std::lock_guard lock(mu_);
  // IMMEDIATE takes the write lock at the start, so waiting for another writer happens here and
  // not halfway through the changes.
  if (auto status = Exec("BEGIN IMMEDIATE"); !status) return status;
  util::Status result = util::Ok();
  for (const auto& change : changes) {
    util::Status status = util::Ok();
    // The whole record goes first, because the single fields are plain UPDATEs that need an
    // existing row, and their values then override those just saved.
    if (change.save) status = SaveDeviceLocked(*change.save);
    if (status && change.host) status = SetHostLocked(change.id, *change.host);
    if (status && change.lastSeen) status = SetLastSeenLocked(change.id, *change.lastSeen);
    // Keeps the first failure and carries on. If the second of three changes breaks a constraint,
    // the first and third are still committed and the second's error is returned.
    if (!status && result) result = status;
  }
  // A failed COMMIT can leave the transaction open, and the next BEGIN on this connection would
  // then fail, hence the rollback. This error is returned in place of any earlier one, as none of
  // the changes were kept.
  if (auto status = Exec("COMMIT"); !status) {
    (void)Exec("ROLLBACK");
    return status;
  }
  return result;
}

}  // namespace wayfern::server
