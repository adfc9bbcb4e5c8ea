// The data folder and the two files in it that outlive a run: settings.json (readable JSON) and
// secrets.bin (sealed JSON). Both are replaced atomically on every save.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/bytes.h"
#include "util/format.h"
#include "util/result.h"
#include "util/time.h"

namespace wayfern::store {

struct Settings {
  std::string ServerURL;  // LoadSettings fills in the default server address
  std::string DeviceName;
  bool AllowControl = false;
  bool Unattended = false;
  std::string CmdKey = "ctrl";
  std::int64_t MaxLongSide = 0;
  bool SoftwareVideo = false;
  std::string SignedInEmail;
  std::string AccountName;

  bool operator==(const Settings&) const = default;
};

struct Paired {
  std::string ID;
  std::string Pub;  // standard Base64 of the 32-byte key
  std::string Name;
  util::Timestamp Added;

  bool operator==(const Paired&) const = default;
};

struct Secrets {
  util::Bytes Identity;  // 32-byte seed
  std::string AccessKey;
  util::Bytes UnattendedSalt;
  util::Bytes UnattendedKey;
  std::vector<store::Paired> Paired;

  bool operator==(const Secrets&) const = default;
};

class Store {
 public:
  // WAYFERN_DATA when set and non-empty, else defaultDir(); the folder is created (0700).
  static util::Result<std::shared_ptr<Store>> Open();
  static util::Result<std::shared_ptr<Store>> OpenDir(std::string dir);

  const std::string& Dir() const { return dir_; }
  std::string Path(std::string_view name) const;

  // A file that the last load could not read whole (settings.json with a bad byte, a
  // secrets.bin that no key opens) is given a second name before the next save replaces it, and
  // that is logged: what a load could not read is never lost by a save.
  Settings LoadSettings();
  util::Status SaveSettings(const Settings& settings);
  Secrets LoadSecrets();
  util::Status SaveSecrets(const Secrets& secrets);

  // Replaces the file name in the folder atomically, like the two saves above.
  util::Status Write(std::string_view name, std::string_view data);

  // Why what the last SaveSettings or SaveSecrets was given is not on disk, as the store's error
  // sentence; empty once the last save of each was written. The caller still holds the record,
  // and its next successful save writes all of it.
  std::string Unsaved();
  // The same for every file the store writes: the latest failure whose file has not been
  // written since; empty when there is none.
  std::string WriteFailure();

  // Where the lines about files kept aside go; nothing is logged without it.
  void SetLog(util::Logf logf);

  explicit Store(std::string dir) : dir_(std::move(dir)) {}

 private:
  // Keeps the file aside when fault (why its last load did not read it whole) is set; an error
  // means the save must not go ahead. Clears fault once the file is safe.
  util::Status keepUnread(std::string_view name, std::string& fault);
  // Remembers the outcome of writing name, under mu_, and gives it back.
  util::Status noteWrite(std::string_view name, util::Status written);

  std::string dir_;
  std::mutex mu_;
  std::string settingsFault_;
  std::string secretsFault_;
  // Files whose last write failed, with why, oldest failure first.
  std::vector<std::pair<std::string, std::string>> failedWrites_;
  util::Logf logf_;
};

// LOCALAPPDATA when non-empty, else the XDG data folder, joined with "Wayfern".
std::string defaultDir();

// Exposed for tests of the on-disk formats. Decoding keeps every member it can read; whole, when
// given, is set to whether the text was read whole (valid UTF-8 and JSON, an object).
std::string EncodeSettings(const Settings& settings);
Settings DecodeSettings(std::string_view text, bool* whole = nullptr);
std::string EncodeSecrets(const Secrets& secrets);
Secrets DecodeSecrets(std::string_view text, bool* whole = nullptr);
util::Status writeAtomic(const std::string& path, std::string_view data);

}  // namespace wayfern::store
