#include "store/secrets_key.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "store/files.h"
#include "util/encoding.h"
#include "util/format.h"

#ifdef WAYFERN_HAVE_LIBSECRET
#include <libsecret/secret.h>
#endif

namespace wayfern::store {
namespace {

std::string Environment(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

std::string HomeFolder() {
  std::string home = Environment("HOME");
  if (!home.empty()) return home;
  struct passwd entry;
  struct passwd* found = nullptr;
  char buffer[4096];
  if (getpwuid_r(getuid(), &entry, buffer, sizeof buffer, &found) == 0 && found) {
    return found->pw_dir;
  }
  return "";
}

util::Result<util::Bytes> NewKey() {
  util::Bytes key(kSecretsKeySize);
  if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) {
    return util::MakeError("The random number source failed while making the secrets key.");
  }
  return key;
}

util::Error KeyFileError(const std::string& path, std::string_view what) {
  return util::MakeError(util::Format("The secrets key file %s %s.", path, what));
}

// nullopt when the file does not exist; an error when it exists but is not a key.
util::Result<std::optional<util::Bytes>> ReadKeyFile(const std::string& path) {
  auto text = ReadFileUpTo(path, kSecretsKeySize + 1);
  if (!text) {
    if (errno == ENOENT) return std::optional<util::Bytes>();
    return KeyFileError(path, "could not be read: " + ErrnoText(errno));
  }
  if (text->size() != kSecretsKeySize) return KeyFileError(path, "is damaged");
  util::Bytes key = util::ToBytes(*text);
  OPENSSL_cleanse(text->data(), text->size());
  return std::optional<util::Bytes>(std::move(key));
}

// Writes a new key beside the final name and links it into place, so that two processes that
// create the key at once agree on one of them and a crash never leaves a short key file.
util::Result<util::Bytes> CreateKeyFile(const std::string& path) {
  std::size_t slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    if (auto made = MakeFolders(path.substr(0, slash)); !made.ok()) return made.error();
  }
  auto key = NewKey();
  if (!key) return key.error();
  std::string temporary = path + ".XXXXXX";
  int fd = ::mkstemp(temporary.data());
  if (fd < 0) return KeyFileError(path, "could not be created: " + ErrnoText(errno));
  bool written = ::fchmod(fd, 0600) == 0 &&
                 ::write(fd, key->data(), key->size()) == static_cast<ssize_t>(key->size()) &&
                 ::fsync(fd) == 0;
  int error = errno;
  if (::close(fd) != 0 && written) {
    written = false;
    error = errno;
  }
  if (!written) {
    ::unlink(temporary.c_str());
    return KeyFileError(path, "could not be written: " + ErrnoText(error));
  }
  int linked = ::link(temporary.c_str(), path.c_str());
  error = errno;
  ::unlink(temporary.c_str());
  if (linked == 0) return key;
  if (error != EEXIST) return KeyFileError(path, "could not be created: " + ErrnoText(error));
  auto existing = ReadKeyFile(path);
  if (!existing) return existing.error();
  if (!existing->has_value()) return KeyFileError(path, "disappeared while it was created");
  return std::move(**existing);
}

enum class Lookup { Found, Missing, Failed, NoService };

util::Error KeyringError() {
  return util::MakeError("The keyring that holds the secrets key did not answer.");
}

#ifdef WAYFERN_HAVE_LIBSECRET

// A Secret Service that is reachable but slow (a locked keyring waiting for its prompt) must not
// hold up start-up for long.
constexpr auto kSecretServiceTimeout = std::chrono::seconds(3);
constexpr int kBusCallTimeoutMs = 1000;

const SecretSchema* KeySchema() {
  static const SecretSchema schema = {
      "org.wayfern.SecretsKey",
      SECRET_SCHEMA_NONE,
      {{"purpose", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr};
  return &schema;
}
constexpr const char* kPurpose = "secrets.bin";

// True only when a session bus exists and the Secret Service name has an owner right now. The
// service is deliberately not activated: without a desktop session, activation can wait for
// long and would start a keyring that the next start may not find again.
bool SecretServiceRuns() {
  if (Environment("DBUS_SESSION_BUS_ADDRESS").empty()) {
    std::string runtime = Environment("XDG_RUNTIME_DIR");
    struct stat info;
    if (runtime.empty() || ::stat((runtime + "/bus").c_str(), &info) != 0) return false;
  }
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    g_clear_error(&error);
    return false;
  }
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", "org.freedesktop.secrets"), G_VARIANT_TYPE("(b)"),
      G_DBUS_CALL_FLAGS_NO_AUTO_START, kBusCallTimeoutMs, nullptr, &error);
  g_object_unref(bus);
  if (!reply) {
    g_clear_error(&error);
    return false;
  }
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned;
}

// Cancels a blocking libsecret call that has not finished in time.
class Deadline {
 public:
  Deadline() : cancellable_(g_cancellable_new()), watchdog_([this] { Watch(); }) {}
  ~Deadline() {
    {
      std::lock_guard lock(mu_);
      finished_ = true;
    }
    done_.notify_one();
    watchdog_.join();
    g_object_unref(cancellable_);
  }
  GCancellable* cancellable() const { return cancellable_; }

 private:
  void Watch() {
    std::unique_lock lock(mu_);
    if (!done_.wait_for(lock, kSecretServiceTimeout, [this] { return finished_; })) {
      g_cancellable_cancel(cancellable_);
    }
  }

  GCancellable* cancellable_;
  std::mutex mu_;
  std::condition_variable done_;
  bool finished_ = false;
  std::thread watchdog_;
};

Lookup LookupKey(util::Bytes& key) {
  Deadline deadline;
  GError* error = nullptr;
  gchar* text = secret_password_lookup_sync(KeySchema(), deadline.cancellable(), &error, "purpose",
                                            kPurpose, nullptr);
  if (error) {
    g_clear_error(&error);
    return Lookup::Failed;
  }
  if (!text) return Lookup::Missing;
  auto decoded = util::Base64Decode(text);
  secret_password_free(text);
  if (!decoded || decoded->size() != kSecretsKeySize) return Lookup::Failed;
  key = std::move(*decoded);
  return Lookup::Found;
}

bool StoreKey(const util::Bytes& key) {
  Deadline deadline;
  GError* error = nullptr;
  std::string text = util::Base64Encode(key);
  gboolean stored = secret_password_store_sync(
      KeySchema(), SECRET_COLLECTION_DEFAULT, "Wayfern secrets key", text.c_str(),
      deadline.cancellable(), &error, "purpose", kPurpose, nullptr);
  OPENSSL_cleanse(text.data(), text.size());
  g_clear_error(&error);
  return stored;
}

// Drops libsecret's cached connection when a use is over: its session belongs to the keyring
// process that answered, and a keyring that has restarted since would refuse it.
struct ServiceUse {
  ServiceUse() = default;
  ServiceUse(const ServiceUse&) = delete;
  ServiceUse& operator=(const ServiceUse&) = delete;
  ~ServiceUse() { secret_service_disconnect(); }
};

// The Secret Service's key; NoService when none runs or WAYFERN_KEY_FILE names the key's place.
Lookup KeyringKey(util::Bytes& key) {
  if (!Environment("WAYFERN_KEY_FILE").empty() || !SecretServiceRuns()) return Lookup::NoService;
  ServiceUse use;
  return LookupKey(key);
}

// Stores a new key in the Secret Service, or in the key file when the keyring refuses it.
util::Result<util::Bytes> NewKeyringKey(const std::string& path) {
  auto made = NewKey();
  if (!made) return made.error();
  ServiceUse use;
  if (!StoreKey(*made)) return CreateKeyFile(path);
  // Another process may have stored its key just before this one: use whichever the keyring
  // kept.
  util::Bytes kept;
  if (LookupKey(kept) == Lookup::Found) return kept;
  return made;
}

#else

Lookup KeyringKey(util::Bytes&) { return Lookup::NoService; }
util::Result<util::Bytes> NewKeyringKey(const std::string& path) { return CreateKeyFile(path); }

#endif  // WAYFERN_HAVE_LIBSECRET

}  // namespace

std::string SecretsKeyFilePath() {
  std::string override = Environment("WAYFERN_KEY_FILE");
  if (!override.empty()) return override;
  std::string config = Environment("XDG_CONFIG_HOME");
  if (config.empty() || config[0] != '/') {
    std::string home = HomeFolder();
    if (home.empty()) return "";
    config = home + "/.config";
  }
  return config + "/wayfern/secrets.key";
}

util::Result<util::Bytes> SecretsKey(KeyCreation creation) {
  std::string path = SecretsKeyFilePath();
  if (path.empty()) return util::MakeError("The secrets key has no place: no home folder is set.");
  // A key file, once made, stays the key whether or not a Secret Service runs: a keyring that
  // comes and goes must not change which key seals the secrets.
  auto fromFile = ReadKeyFile(path);
  if (!fromFile) return fromFile.error();
  if (fromFile->has_value()) return std::move(**fromFile);
  util::Bytes key;
  switch (KeyringKey(key)) {
    case Lookup::Found:
      return key;
    case Lookup::Failed:
      // A locked or failing keyring may still hold the key: never replace it with a new one.
      return KeyringError();
    case Lookup::Missing:
      if (creation == KeyCreation::Forbidden) {
        return util::MakeError("The secrets key does not exist yet.");
      }
      return NewKeyringKey(path);
    case Lookup::NoService:
      break;
  }
  if (creation == KeyCreation::Forbidden) return KeyFileError(path, "does not exist");
  return CreateKeyFile(path);
}

util::Result<std::vector<util::Bytes>> SecretsKeys() {
  std::string path = SecretsKeyFilePath();
  if (path.empty()) return util::MakeError("The secrets key has no place: no home folder is set.");
  std::vector<util::Bytes> keys;
  std::optional<util::Error> fault;
  if (auto fromFile = ReadKeyFile(path); !fromFile) {
    fault = fromFile.error();
  } else if (fromFile->has_value()) {
    keys.push_back(std::move(**fromFile));
  }
  util::Bytes key;
  switch (KeyringKey(key)) {
    case Lookup::Found:
      keys.push_back(std::move(key));
      break;
    case Lookup::Failed:
      if (!fault) fault = KeyringError();
      break;
    case Lookup::Missing:
    case Lookup::NoService:
      break;
  }
  if (!keys.empty()) return keys;
  if (fault) return *fault;
  return util::MakeError("The secrets key does not exist.");
}

}  // namespace wayfern::store
