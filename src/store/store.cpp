/*
 * Loads and saves the settings and the secrets in one data folder, turning each record into JSON
 * and back. A load returns what it could read and notes in settingsFault_ or secretsFault_ why the
 * rest was not; the next save hands that note to keepUnread, which puts the old file aside before
 * writeAtomic replaces it. Without a load first there is no note, and nothing is kept. The outcome
 * of a write goes through noteWrite, from which Unsaved and WriteFailure answer. Private helpers
 * expect mu_ to be held already.
 */
#include "store/store.h"

#include <openssl/crypto.h>

#include <cerrno>
#include <cstdlib>
#include <limits>
#include <optional>

#include "proto/labels.h"
#include "store/files.h"
#include "store/json_members.h"
#include "store/seal.h"
#include "util/encoding.h"
#include "util/json.h"

namespace wayfern::store {
namespace {

constexpr std::string_view kSettingsFile = "settings.json";
constexpr std::string_view kSecretsFile = "secrets.bin";

std::string Environment(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// Bytes that are not valid UTF-8 come out as U+FFFD; the library's default handler would throw
// instead. A negative indent gives one compact line.
std::string Dump(const util::OrderedJson& value, int indent) {
  return value.dump(indent, ' ', false, util::OrderedJson::error_handler_t::replace);
}

// Members of the wrong type keep the value they had, as the settings decode over the defaults.
void ReadString(const util::Json& object, std::string_view key, std::string& out) {
  auto it = object.find(key);
  if (it != object.end() && it->is_string()) out = it->get<std::string>();
}

void ReadBool(const util::Json& object, std::string_view key, bool& out) {
  auto it = object.find(key);
  if (it != object.end() && it->is_boolean()) out = it->get<bool>();
}

// Only whole numbers in the 64-bit range are integers; 1.5 or 1e30 keep the default.
void ReadInt(const util::Json& object, std::string_view key, std::int64_t& out) {
  auto it = object.find(key);
  if (it == object.end()) return;
  // The JSON library counts unsigned numbers as integers too, and parses non-negative literals as
  // unsigned. So -5 is taken here, while 1920 goes to the range check below; 9223372036854775808,
  // one past the largest int64, leaves out as it was.
  if (it->is_number_integer() && !it->is_number_unsigned()) {
    out = it->get<std::int64_t>();
    return;
  }
  if (it->is_number_unsigned() &&
      it->get<std::uint64_t>() <=
          static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    out = static_cast<std::int64_t>(it->get<std::uint64_t>());
  }
}

util::OrderedJson BytesValue(const util::Bytes& bytes) {
  if (bytes.empty()) return nullptr;
  return util::Base64Encode(bytes);
}

// A value that is not valid Base64 reads as empty bytes.
util::Bytes ReadBytes(const util::Json& object, std::string_view key) {
  return util::Base64Decode(util::JsonString(object, key)).value_or(util::Bytes());
}

// Why a file that exists could not be read; empty for a missing file, which holds nothing.
std::string ReadFault(std::optional<std::string>& contents, const std::string& path) {
  contents = ReadFileUpTo(path, kMaxFileSize);
  // errno has to be read before another call can change it. A missing file is no fault, so the
  // first save has nothing to keep aside.
  if (contents || errno == ENOENT) return "";
  return "it could not be read: " + ErrnoText(errno);
}

}  // namespace

// The first non-empty variable wins. With only HOME=/home/u the result is
// /home/u/.local/share/Wayfern; with none set it is Wayfern, relative to the working directory.
std::string defaultDir() {
  std::string base = Environment("LOCALAPPDATA");
  if (base.empty()) base = Environment("XDG_DATA_HOME");
  if (base.empty()) {
    std::string home = Environment("HOME");
    if (!home.empty()) base = home + "/.local/share";
  }
  if (base.empty()) return "Wayfern";
  if (base.back() == '/') return base + "Wayfern";
  return base + "/Wayfern";
}

util::Result<std::shared_ptr<Store>> Store::Open() {
  std::string dir = Environment("WAYFERN_DATA");
  if (dir.empty()) dir = defaultDir();
  return OpenDir(std::move(dir));
}

util::Result<std::shared_ptr<Store>> Store::OpenDir(std::string dir) {
  if (auto made = MakeFolders(dir); !made.ok()) return made.error();
  return std::make_shared<Store>(std::move(dir));
}

std::string Store::Path(std::string_view name) const {
  if (dir_.empty()) return std::string(name);
  if (dir_.back() == '/') return dir_ + std::string(name);
  return dir_ + "/" + std::string(name);
}

void Store::SetLog(util::Logf logf) {
  std::lock_guard lock(mu_);
  logf_ = std::move(logf);
}

Settings Store::LoadSettings() {
  std::lock_guard lock(mu_);
  std::optional<std::string> text;
  settingsFault_ = ReadFault(text, Path(kSettingsFile));
  bool whole = true;
  // A missing or unreadable file is decoded as empty text, which gives the defaults and counts as
  // whole, so the reason from ReadFault stays in place.
  Settings settings = DecodeSettings(text.value_or(""), &whole);
  if (!whole) settingsFault_ = "it is not valid JSON throughout";
  return settings;
}

util::Status Store::SaveSettings(const Settings& settings) {
  std::lock_guard lock(mu_);
  // When the old file cannot be kept, the save stops before replacing it, and this counts as a
  // failed write so that Unsaved reports it.
  if (auto kept = keepUnread(kSettingsFile, settingsFault_); !kept) {
    return noteWrite(kSettingsFile, kept);
  }
  return noteWrite(kSettingsFile, writeAtomic(Path(kSettingsFile), EncodeSettings(settings)));
}

Secrets Store::LoadSecrets() {
  std::lock_guard lock(mu_);
  std::optional<std::string> sealed;
  secretsFault_ = ReadFault(sealed, Path(kSecretsFile));
  if (!sealed) return Secrets();
  auto text = unseal(util::AsBytes(*sealed));
  if (!text) {
    secretsFault_ = text.error().text;
    return Secrets();
  }
  bool whole = true;
  Secrets secrets = DecodeSecrets(util::AsText(*text), &whole);
  OPENSSL_cleanse(text->data(), text->size());
  if (!whole) secretsFault_ = "its contents are damaged";
  return secrets;
}

util::Status Store::SaveSecrets(const Secrets& secrets) {
  std::lock_guard lock(mu_);
  std::string text = EncodeSecrets(secrets);
  // Sealing comes before keepUnread: if it fails, the old file is left as it is and secretsFault_
  // stays set for the next save. The plain text is wiped on both outcomes.
  auto sealed = seal(util::AsBytes(text));
  OPENSSL_cleanse(text.data(), text.size());
  if (!sealed) return noteWrite(kSecretsFile, sealed.error());
  if (auto kept = keepUnread(kSecretsFile, secretsFault_); !kept) {
    return noteWrite(kSecretsFile, kept);
  }
  return noteWrite(kSecretsFile, writeAtomic(Path(kSecretsFile), util::AsText(*sealed)));
}

util::Status Store::Write(std::string_view name, std::string_view data) {
  std::lock_guard lock(mu_);
  return noteWrite(name, writeAtomic(Path(name), data));
}

util::Status Store::noteWrite(std::string_view name, util::Status written) {
  // Dropping the old entry first leaves at most one per name and moves a repeated failure to the
  // end. If settings.json fails, then secrets.bin, then settings.json again, the order is
  // secrets.bin, settings.json, and WriteFailure gives the reason for settings.json.
  std::erase_if(failedWrites_, [&](const auto& failed) { return failed.first == name; });
  if (!written) failedWrites_.emplace_back(name, written.error().text);
  return written;
}

std::string Store::Unsaved() {
  std::lock_guard lock(mu_);
  for (const auto& [name, why] : failedWrites_) {
    if (name == kSettingsFile || name == kSecretsFile) return why;
  }
  return "";
}

std::string Store::WriteFailure() {
  std::lock_guard lock(mu_);
  return failedWrites_.empty() ? "" : failedWrites_.back().second;
}

util::Status Store::keepUnread(std::string_view name, std::string& fault) {
  if (fault.empty()) return util::Ok();
  auto aside = KeepAside(Path(name));
  if (!aside) return aside.error();
  // logf_ runs with mu_ held, so it must not call back into the store's locking methods. If the
  // path has no slash, npos + 1 is 0 and the whole name is logged.
  if (!aside->empty() && logf_) {
    logf_("app: %s could not be read (%s); it is kept as %s", name, fault,
          aside->substr(aside->find_last_of('/') + 1));
  }
  // Cleared only after KeepAside succeeded, so a failed attempt is repeated at the next save and a
  // kept file is not put aside twice.
  fault.clear();
  return util::Ok();
}

std::string EncodeSettings(const Settings& settings) {
  util::OrderedJson object = {
      {"serverURL", settings.ServerURL},
      {"deviceName", settings.DeviceName},
      {"allowControl", settings.AllowControl},
      {"unattended", settings.Unattended},
      {"cmdKey", settings.CmdKey},
      {"maxLongSide", settings.MaxLongSide},
      {"softwareVideo", settings.SoftwareVideo},
  };
  if (!settings.SignedInEmail.empty()) object["signedInEmail"] = settings.SignedInEmail;
  if (!settings.AccountName.empty()) object["accountName"] = settings.AccountName;
  return Dump(object, 2);
}

Settings DecodeSettings(std::string_view text, bool* whole) {
  Settings settings;
  ObjectMembers read = ReadObjectMembers(text);
  // An empty file holds nothing that a save could lose.
  if (whole) *whole = read.whole || text.empty();
  const util::Json& object = read.members;
  ReadString(object, "serverURL", settings.ServerURL);
  ReadString(object, "deviceName", settings.DeviceName);
  ReadBool(object, "allowControl", settings.AllowControl);
  ReadBool(object, "unattended", settings.Unattended);
  ReadString(object, "cmdKey", settings.CmdKey);
  ReadInt(object, "maxLongSide", settings.MaxLongSide);
  ReadBool(object, "softwareVideo", settings.SoftwareVideo);
  ReadString(object, "signedInEmail", settings.SignedInEmail);
  ReadString(object, "accountName", settings.AccountName);
  // These run after reading, so they also replace values from the file: an empty serverURL becomes
  // the default address, and a cmdKey of "Win" becomes "ctrl".
  if (settings.ServerURL.empty()) settings.ServerURL = proto::kDefaultServerURL;
  if (settings.CmdKey != "win") settings.CmdKey = "ctrl";
  return settings;
}

std::string EncodeSecrets(const Secrets& secrets) {
  // push_back turns the null into an array at the first viewer; with no viewers the member is
  // written as null.
  util::OrderedJson paired = nullptr;
  for (const auto& viewer : secrets.Paired) {
    paired.push_back({{"id", viewer.ID},
                      {"pub", viewer.Pub},
                      {"name", viewer.Name},
                      {"added", util::FormatRfc3339(viewer.Added)}});
  }
  util::OrderedJson object = {
      {"identity", BytesValue(secrets.Identity)},
      {"accessKey", secrets.AccessKey},
      {"unattendedSalt", BytesValue(secrets.UnattendedSalt)},
      {"unattendedKey", BytesValue(secrets.UnattendedKey)},
      {"paired", std::move(paired)},
  };
  return Dump(object, -1);
}

Secrets DecodeSecrets(std::string_view text, bool* whole) {
  Secrets secrets;
  auto object = util::ParseJsonObject(text);
  if (whole) *whole = object.has_value() || text.empty();
  // Unlike the settings, a text that does not parse gives an empty record, without the members
  // that came before the error.
  if (!object) return secrets;
  secrets.Identity = ReadBytes(*object, "identity");
  secrets.AccessKey = util::JsonString(*object, "accessKey");
  secrets.UnattendedSalt = ReadBytes(*object, "unattendedSalt");
  secrets.UnattendedKey = ReadBytes(*object, "unattendedKey");
  for (const auto& entry : util::JsonArray(*object, "paired")) {
    if (!entry.is_object()) continue;
    Paired viewer;
    viewer.ID = util::JsonString(entry, "id");
    viewer.Pub = util::JsonString(entry, "pub");
    viewer.Name = util::JsonString(entry, "name");
    // A viewer whose time cannot be parsed is still kept, with a default Timestamp.
    viewer.Added = util::ParseRfc3339(util::JsonString(entry, "added")).value_or(util::Timestamp());
    secrets.Paired.push_back(std::move(viewer));
  }
  return secrets;
}

}  // namespace wayfern::store
