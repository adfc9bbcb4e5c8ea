/*
 * Turns a command line into one operation on the server's database, or into running the server.
 * RunCommand parses the options into a map and picks a function by the first argument. That
 * function checks its options, opens the database itself and returns a status, which RunCommand
 * turns into an error sentence and an exit code. Commands that change something print their result
 * after the storage has accepted the change, so a printed password or id is one that was stored.
 */
#include "admin.h"

#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>

#include "config.h"
#include "credentials.h"
#include "proto/identity.h"
#include "serve.h"
#include "storage.h"
#include "text.h"
#include "util/time.h"

namespace wayfern::server {
namespace {

using util::Error;
using util::Format;

// Goes to standard output when help is asked for and to standard error after an unknown command. A
// new command needs its text here and a branch in RunCommand.
constexpr std::string_view kUsage = R"(Usage: wayfern-server COMMAND [OPTIONS]

  serve --config FILE
      Runs the signalling server and the account API as the configuration says.
  create-account (--db FILE | --config FILE) --email EMAIL --name NAME
      Creates an account and prints its temporary password, which must be changed at the
      first sign-in.
  reset-password (--db FILE | --config FILE) --email EMAIL
      Gives the account a new temporary password and prints it.
  suspend-account | resume-account (--db FILE | --config FILE) --email EMAIL
      Refuses or allows again the account's devices and sign-ins.
  create-access-key (--db FILE | --config FILE) --server wss://HOST/ws --out FILE.wayfern
                    [--account EMAIL]
      Creates an access key and writes a setup file for it (readable by its owner only).
  revoke-access-key (--db FILE | --config FILE) --id N
      Refuses the access key from now on.
  list-accounts | list-access-keys (--db FILE | --config FILE)
  list-devices (--db FILE | --config FILE) [--account EMAIL]
      Print one line per record, columns separated by tabs, after a line of column names.
  remove-device (--db FILE | --config FILE) --id DEVICE_ID
      Forgets the device; one that was enrolled must sign in again.
  backup (--db FILE | --config FILE) --out FILE
      Writes a consistent copy of the database to a new file, also while the server runs.
)";

using Options = std::map<std::string, std::string>;

// Starts at 1 because args[0] is the command, then takes pairs: "backup --db a.db --out b.db"
// gives db = a.db and out = b.db. When an option is repeated, the last value wins.
util::Result<Options> ParseOptions(const std::vector<std::string>& args) {
  Options options;
  for (std::size_t i = 1; i < args.size(); i += 2) {
    const std::string& name = args[i];
    // The bounds test protects the read of args[i + 1] below. A value is taken as it stands, even
    // when it begins with "--".
    if (!name.starts_with("--") || i + 1 >= args.size()) {
      return Error{Format("The option %q needs a value.", name)};
    }
    options[name.substr(2)] = args[i + 1];
  }
  return options;
}

// An option given with an empty value, as in --email "", counts as missing.
util::Result<std::string> Required(const Options& options, const std::string& name) {
  auto it = options.find(name);
  if (it == options.end() || it->second.empty()) {
    return Error{Format("The option --%s is missing.", name)};
  }
  return it->second;
}

// With both options given, --db wins and the configuration is not read. A relative --db path
// starts from the current directory, whereas one inside the configuration starts from that file's
// folder.
util::Result<std::unique_ptr<Storage>> OpenDatabase(const Options& options) {
  if (auto db = options.find("db"); db != options.end()) return Storage::Open(db->second);
  auto path = Required(options, "config");
  // Replaces the error from Required, which would mention --config alone although --db would do as
  // well.
  if (!path)
    return Error{"Name the database with --db FILE or the configuration with --config FILE."};
  auto config = LoadConfig(*path);
  if (!config) return config.error();
  return Storage::Open(config->database);
}

util::Status CreateAccount(const Options& options) {
  auto email = Required(options, "email");
  if (!email) return email.error();
  // Tests the normal form because that is what gets stored and looked up at sign-in.
  if (!IsPlausibleEmail(NormalEmail(*email))) {
    return Error{Format("%q is not an e-mail address.", NormalEmail(*email))};
  }
  auto name = Required(options, "name");
  if (!name) return name.error();
  auto storage = OpenDatabase(options);
  if (!storage) return storage.error();
  // Only the hash is handed to the storage, so the printed line is the one chance to read this
  // password; if it is lost, reset-password makes another.
  auto password = NewTemporaryPassword();
  if (!password) return password.error();
  auto hash = HashPassword(*password);
  if (!hash) return hash.error();
  std::string normal = NormalEmail(*email);
  auto id = (*storage)->CreateAccount(normal, *name, *hash);
  if (!id) return id.error();
  std::cout << "Account " << normal << " created. Temporary password:\n" << *password << "\n";
  return util::Ok();
}

util::Status ResetPassword(const Options& options) {
  auto email = Required(options, "email");
  if (!email) return email.error();
  auto storage = OpenDatabase(options);
  if (!storage) return storage.error();
  std::string normal = NormalEmail(*email);
  // SetPassword takes an id, so the address is first resolved to its account, which also catches a
  // mistyped one before anything is hashed.
  auto account = (*storage)->FindAccount(normal);
  if (!account) return Error{Format("There is no account %q.", normal)};
  auto password = NewTemporaryPassword();
  if (!password) return password.error();
  auto hash = HashPassword(*password);
  if (!hash) return hash.error();
  // The last argument is true for a temporary password; Enroll passes false when the user has
  // chosen the new one.
  if (auto status = (*storage)->SetPassword(account->id, *hash, true); !status) return status;
  std::cout << "New temporary password for " << normal << ":\n" << *password << "\n";
  return util::Ok();
}

// Serves both suspend-account and resume-account. An address is not looked up here, so any
// complaint about it comes from SetSuspension.
util::Status ChangeSuspension(const Options& options, Suspension suspension) {
  auto email = Required(options, "email");
  if (!email) return email.error();
  auto storage = OpenDatabase(options);
  if (!storage) return storage.error();
  std::string normal = NormalEmail(*email);
  if (auto status = (*storage)->SetSuspension(normal, suspension); !status) return status;
  std::cout << "Account " << normal
            << (suspension == Suspension::Suspended ? " suspended.\n" : " resumed.\n");
  return util::Ok();
}

// Created new with owner-only access, so the key is never readable by others, not even briefly.
util::Status WriteSetupFile(const std::string& path, const std::string& content) {
  // O_EXCL makes the call fail on an existing name, even a symbolic link, so no other file is
  // overwritten. The mode applies from the moment of creation, and the umask can only narrow it.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == EEXIST)
      return Error{Format("The file %q exists already; choose another name.", path)};
    return Error{Format("Could not create the file %q.", path)};
  }
  // A short write counts as a failure, since a setup file with part of its content is of no use.
  bool written = write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
  // Runs whether or not the write succeeded, so the descriptor is not leaked; close can also
  // report a write error that surfaced late.
  bool closed = close(fd) == 0;
  if (written && closed) return util::Ok();
  // Leaves no partial key behind and frees the name, so a second try does not stop at "exists
  // already".
  std::remove(path.c_str());
  return Error{Format("Could not write the file %q.", path)};
}

// The server address, output name and account are all checked before a key is made, so a mistake
// there leaves neither a file nor a record.
util::Status CreateAccessKey(const Options& options) {
  auto server = Required(options, "server");
  if (!server) return server.error();
  auto out = Required(options, "out");
  if (!out) return out.error();
  if (!proto::ValidateServer(*server)) {
    return Error{
        "The server address must start with wss:// (or ws:// for a server on this computer)."};
  }
  auto storage = OpenDatabase(options);
  if (!storage) return storage.error();
  // Stays empty without --account; the key then belongs to no account and list-access-keys shows
  // "-" for it.
  std::optional<std::int64_t> account;
  if (auto email = options.find("account"); email != options.end()) {
    auto record = (*storage)->FindAccount(NormalEmail(email->second));
    if (!record) return Error{Format("There is no account %q.", NormalEmail(email->second))};
    account = record->id;
  }
  auto key = NewAccessKey();
  if (!key) return key.error();
  // The ordered type writes "server" before "accessKey"; the plain json type would sort the
  // members by name.
  nlohmann::ordered_json setup = {{"server", *server}, {"accessKey", *key}};
  // The file first: a key that was stored but never handed out would be useless.
  if (auto status = WriteSetupFile(*out, setup.dump(2) + "\n"); !status) return status;
  auto id = (*storage)->CreateAccessKey(*key, account);
  if (!id) {
    // The database refused the key, so the file must go as well; otherwise it would hold a key
    // that the server does not know.
    std::remove(out->c_str());
    return id.error();
  }
  std::cout << "Access key " << *id << " written to " << *out << "\n";
  return util::Ok();
}

util::Status RevokeAccessKey(const Options& options) {
  auto text = Required(options, "id");
  if (!text) return text.error();
  std::int64_t id = 0;
  auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), id);
  // Both tests are needed: "12x" parses as 12 without an error but stops before the x, while a
  // number too big for 64 bits sets the error.
  if (error != std::errc() || end != text->data() + text->size()) {
    return Error{Format("The access key id %q is not a number.", *text)};
  }
  auto storage = OpenDatabase(options);
  if (!storage) return storage.error();
  if (auto status = (*storage)->RevokeAccessKey(id); !status) return status;
  std::cout << "Access key " << id << " revoked.\n";
  return util::Ok();
}

// A stored text on one line of a listing: control characters (a device names itself) become
// spaces, so that no record can pass for two.
std::string Cell(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed, and every
    // non-ASCII UTF-8 letter would turn into spaces.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  }
  // A dash keeps an empty column visible in the tab-separated output.
  return out.empty() ? "-" : out;
}

// Zero stands for a moment that has not happened. Other values are scaled to nanoseconds, which
// fit in 64 bits until the year 2262.
std::string Time(std::int64_t unixSeconds) {
  if (unixSeconds == 0) return "never";
  return util::FormatRfc3339({unixSeconds * 1'000'000'000, 0});
}

// Puts tabs between cells and changes nothing inside them, so free text has to go through Cell
// first or a tab in it would shift the columns.
void PrintRow(const std::vector<std::string>& cells) {
  for (std::size_t i = 0; i < cells.size(); ++i) std::cout << (i ? "\t" : "") << cells[i];
  std::cout << "\n";
}

// E-mail addresses by account id, for the listings.
std::map<std::int64_t, std::string> AccountEmails(Storage& storage) {
  // Built once per listing, which spares a lookup in the database for each row.
  std::map<std::int64_t, std::string> emails;
  for (const auto& account : storage.Accounts()) emails[account.id] = account.email;
  return emails;
}

std::string EmailOf(const std::map<std::int64_t, std::string>& emails,
                    std::optional<std::int64_t> account) {
  if (!account) return "-";
  auto it = emails.find(*account);
  // An id that has no account in the map gives the same dash as a record without an account.
  return it == emails.end() ? "-" : Cell(it->second);
}

util::Status ListAccounts(const Options& options) {
  auto storage = OpenDatabase(options);
  if (!storage) return storage.error();
  // Counts devices per account in one pass; devices without an account are left out.
  std::map<std::int64_t, int> devices;
  for (const auto& device : (*storage)->Devices()) {
    if (device.account) ++devices[*device.account];
  }
  PrintRow({"id", "email", "name", "state", "devices"});
  for (const auto& account : (*storage)->Accounts()) {
    std::string state = account.suspended ? "suspended" : "active";
    if (account.mustChange) state += ", temporary password";
    // Indexing the map adds a zero for an account without devices, so its row shows 0.
    PrintRow({std::to_string(account.id), Cell(account.email), Cell(account.name), state,
              std::to_string(devices[account.id])});
  }
  return util::Ok();
}

util::Status ListAccessKeys(const Options& options) {
  auto storage = OpenDatabase(options);
  if (!storage) return storage.error();
  auto emails = AccountEmails(**storage);
  PrintRow({"id", "account", "created", "state"});
  for (const auto& key : (*storage)->AccessKeyRecords()) {
    PrintRow({std::to_string(key.id), EmailOf(emails, key.account), Time(key.created),
              key.revoked ? "revoked" : "active"});
  }
  return util::Ok();
}

util::Status ListDevices(const Options& options) {
  auto storage = OpenDatabase(options);
  if (!storage) return storage.error();
  // Set only when --account is given. An unknown address is an error, so it cannot be mistaken for
  // an account without devices.
  std::optional<std::int64_t> only;
  if (auto email = options.find("account"); email != options.end()) {
    auto record = (*storage)->FindAccount(NormalEmail(email->second));
    if (!record) return Error{Format("There is no account %q.", NormalEmail(email->second))};
    only = record->id;
  }
  auto emails = AccountEmails(**storage);
  PrintRow({"id", "name", "account", "host", "last seen", "address"});
  for (const auto& device : (*storage)->Devices()) {
    // Compares two optionals: a device without an account differs from any wanted id and is
    // skipped as well.
    if (only && device.account != only) continue;
    PrintRow({device.id, Cell(device.name), EmailOf(emails, device.account),
              device.host ? "yes" : "no", Time(device.lastSeen), Cell(device.address)});
  }
  return util::Ok();
}

// The id is text, as printed in the first column of list-devices, and is passed on without a check
// of its form.
util::Status RemoveDevice(const Options& options) {
  auto id = Required(options, "id");
  if (!id) return id.error();
  auto storage = OpenDatabase(options);
  if (!storage) return storage.error();
  if (auto status = (*storage)->RemoveDevice(*id); !status) return status;
  std::cout << "Device " << *id << " removed.\n";
  return util::Ok();
}

util::Status Backup(const Options& options) {
  auto out = Required(options, "out");
  if (!out) return out.error();
  // Tested before the database is opened, so an unsuitable name costs nothing.
  if (std::filesystem::exists(*out)) {
    return Error{Format("The file %q exists already; choose another name.", *out)};
  }
  auto storage = OpenDatabase(options);
  if (!storage) return storage.error();
  if (auto status = (*storage)->Backup(*out); !status) return status;
  std::cout << "Database copied to " << *out << "\n";
  return util::Ok();
}

// Requires --config, as the server needs more settings than the database's name. Config and
// storage live in this function, so Serve must have finished using them when it returns.
util::Status ServeCommand(const Options& options, const util::Logf& logf) {
  auto path = Required(options, "config");
  if (!path) return path.error();
  auto config = LoadConfig(*path);
  if (!config) return config.error();
  auto storage = Storage::Open(config->database);
  if (!storage) return storage.error();
  return Serve(*config, **storage, logf);
}

}  // namespace

// Exit codes: 0 for success or requested help, 1 for bad options or a failed command, 2 for a
// missing or unknown command.
int RunCommand(const std::vector<std::string>& args, const util::Logf& logf) {
  // The empty test must come first, because the others read args[0].
  if (args.empty() || args[0] == "help" || args[0] == "--help" || args[0] == "-h") {
    std::cout << kUsage;
    return args.empty() ? 2 : 0;
  }
  auto options = ParseOptions(args);
  util::Status status = util::Ok();
  const std::string& command = args[0];
  // Options are judged before the command's name, so an unknown command with a dangling option
  // gets the option's error and exit code 1.
  if (!options) {
    status = options.error();
  } else if (command == "serve") {
    status = ServeCommand(*options, logf);
  } else if (command == "create-account") {
    status = CreateAccount(*options);
  } else if (command == "reset-password") {
    status = ResetPassword(*options);
  } else if (command == "suspend-account") {
    status = ChangeSuspension(*options, Suspension::Suspended);
  } else if (command == "resume-account") {
    status = ChangeSuspension(*options, Suspension::Active);
  } else if (command == "create-access-key") {
    status = CreateAccessKey(*options);
  } else if (command == "revoke-access-key") {
    status = RevokeAccessKey(*options);
  } else if (command == "list-accounts") {
    status = ListAccounts(*options);
  } else if (command == "list-access-keys") {
    status = ListAccessKeys(*options);
  } else if (command == "list-devices") {
    status = ListDevices(*options);
  } else if (command == "remove-device") {
    status = RemoveDevice(*options);
  } else if (command == "backup") {
    status = Backup(*options);
  } else {
    std::cerr << "wayfern-server: unknown command " << util::Quote(command) << "\n\n" << kUsage;
    return 2;
  }
  if (status) return 0;
  std::cerr << "wayfern-server: " << status.error().text << "\n";
  return 1;
}

}  // namespace wayfern::server
