#include "store/store.h"

#include <openssl/crypto.h>

#include <cstdlib>
#include <limits>
#include <optional>

#include "proto/labels.h"
#include "store/files.h"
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

util::Bytes ReadBytes(const util::Json& object, std::string_view key) {
  return util::Base64Decode(util::JsonString(object, key)).value_or(util::Bytes());
}

}  // namespace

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

Settings Store::LoadSettings() {
  std::lock_guard lock(mu_);
  return DecodeSettings(ReadFileUpTo(Path(kSettingsFile), kMaxFileSize).value_or(""));
}

util::Status Store::SaveSettings(const Settings& settings) {
  std::lock_guard lock(mu_);
  return writeAtomic(Path(kSettingsFile), EncodeSettings(settings));
}

Secrets Store::LoadSecrets() {
  std::lock_guard lock(mu_);
  auto sealed = ReadFileUpTo(Path(kSecretsFile), kMaxFileSize);
  if (!sealed) return Secrets();
  auto text = unseal(util::AsBytes(*sealed));
  if (!text) return Secrets();
  Secrets secrets = DecodeSecrets(util::AsText(*text));
  OPENSSL_cleanse(text->data(), text->size());
  return secrets;
}

util::Status Store::SaveSecrets(const Secrets& secrets) {
  std::lock_guard lock(mu_);
  std::string text = EncodeSecrets(secrets);
  auto sealed = seal(util::AsBytes(text));
  OPENSSL_cleanse(text.data(), text.size());
  if (!sealed) return sealed.error();
  return writeAtomic(Path(kSecretsFile), util::AsText(*sealed));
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

Settings DecodeSettings(std::string_view text) {
  Settings settings;
  if (auto object = util::ParseJsonObject(text)) {
    ReadString(*object, "serverURL", settings.ServerURL);
    ReadString(*object, "deviceName", settings.DeviceName);
    ReadBool(*object, "allowControl", settings.AllowControl);
    ReadBool(*object, "unattended", settings.Unattended);
    ReadString(*object, "cmdKey", settings.CmdKey);
    ReadInt(*object, "maxLongSide", settings.MaxLongSide);
    ReadBool(*object, "softwareVideo", settings.SoftwareVideo);
    ReadString(*object, "signedInEmail", settings.SignedInEmail);
    ReadString(*object, "accountName", settings.AccountName);
  }
  if (settings.ServerURL.empty()) settings.ServerURL = proto::kDefaultServerURL;
  if (settings.CmdKey != "win") settings.CmdKey = "ctrl";
  return settings;
}

std::string EncodeSecrets(const Secrets& secrets) {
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

Secrets DecodeSecrets(std::string_view text) {
  Secrets secrets;
  auto object = util::ParseJsonObject(text);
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
    viewer.Added = util::ParseRfc3339(util::JsonString(entry, "added")).value_or(util::Timestamp());
    secrets.Paired.push_back(std::move(viewer));
  }
  return secrets;
}

}  // namespace wayfern::store
