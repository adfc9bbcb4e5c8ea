/*
 * Turns the JSON configuration into a checked Config. LoadConfig reads the file and gives its text
 * and folder to ParseConfig, which reads the top-level members and leaves the "ice" entries and
 * "limits" to their own parsers. Absent members keep the defaults with which a Config starts, and
 * range checks cover those defaults too. The first problem reported ends the parsing with a
 * sentence, so a caller gets a complete Config or none.
 */
#include "config.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include "util/format.h"
#include "util/json.h"

namespace wayfern::server {
namespace {

using util::Error;
using util::Format;
using util::Json;

// Joins "data.db" and "/etc/wayfern" to "/etc/wayfern/data.db". An absolute path stays as it is,
// and so does an empty one, which still means "not set" to later checks.
std::string Resolve(const std::string& path, const std::string& baseFolder) {
  if (path.empty() || path.front() == '/' || baseFolder.empty()) return path;
  return (std::filesystem::path(baseFolder) / path).string();
}

// Reads an optional member of one JSON type; a present member of another type is an error.
template <typename T>
util::Status Read(const Json& object, std::string_view key, T& out, std::string_view where) {
  auto it = object.find(key);
  // Leaves out untouched, so whatever the caller put there beforehand serves as the default.
  if (it == object.end()) return util::Ok();
  bool fits = false;
  if constexpr (std::is_same_v<T, std::string>) {
    fits = it->is_string();
  } else if constexpr (std::is_floating_point_v<T>) {
    // A floating-point setting may be written as 10 or 10.5, whereas the integer branch below
    // refuses even 10.0.
    fits = it->is_number();
  } else {
    fits = it->is_number_integer();
  }
  if (!fits) return Error{Format("The configuration's %s%q has the wrong type.", where, key)};
  // The type was checked above, so get does not throw a type error here.
  out = it->get<T>();
  return util::Ok();
}

util::Result<IceEntry> ParseIceEntry(const Json& item, std::size_t index) {
  // Counts from 1 for the reader: index 0 becomes "ice entry 1 ". The trailing space matters
  // because the messages add their next word directly.
  std::string where = Format("ice entry %d ", index + 1);
  if (!item.is_object()) return Error{Format("The configuration's %snot an object.", where)};
  IceEntry entry;
  // Reading an absent key of a const Json is undefined, hence the contains test. The reference
  // keeps the resulting temporary alive until the function ends.
  const Json& urls = item.contains("urls") ? item["urls"] : Json();
  if (urls.is_string()) {
    entry.urls.push_back(urls.get<std::string>());
  } else if (urls.is_array()) {
    for (const Json& url : urls) {
      if (!url.is_string())
        return Error{Format("The configuration's %shas a URL that is not text.", where)};
      entry.urls.push_back(url.get<std::string>());
    }
  }
  // Catches an absent "urls", an empty list and a value that is neither text nor a list, since all
  // of them leave no URL behind.
  if (entry.urls.empty()) return Error{Format("The configuration's %shas no \"urls\".", where)};
  for (const auto& url : entry.urls) {
    bool known = url.starts_with("stun:") || url.starts_with("stuns:") ||
                 url.starts_with("turn:") || url.starts_with("turns:");
    if (!known)
      return Error{Format("The ICE URL %q must start with stun:, stuns:, turn: or turns:.", url)};
  }
  // All four reads run while the list is built, before the loop looks at any status; the first
  // failure in this order is reported.
  for (auto status : {Read(item, "username", entry.username, where),
                      Read(item, "credential", entry.credential, where),
                      Read(item, "turnSecret", entry.turnSecret, where),
                      Read(item, "ttl", entry.ttlSeconds, where)}) {
    if (!status) return status.error();
  }
  // Applies to the default as well, so a changed default must stay within this range or entries
  // without "ttl" would be refused.
  if (entry.ttlSeconds < 60 || entry.ttlSeconds > 7 * 86400) {
    return Error{
        Format("The configuration's %s\"ttl\" must lie between 60 and 604800 seconds.", where)};
  }
  // The entry uses either a shared secret or a fixed login, so having both is refused instead of
  // silently preferring one.
  if (!entry.turnSecret.empty() && (!entry.username.empty() || !entry.credential.empty())) {
    return Error{Format(
        "The configuration's %shas both a \"turnSecret\" and a fixed username or credential.",
        where)};
  }
  return entry;
}

// Changes limits in place and may leave it half updated on an error; ParseConfig then drops the
// whole Config.
util::Status ParseLimits(const Json& object, Limits& limits) {
  if (!object.is_object()) return Error{"The configuration's \"limits\" is not an object."};
  // The size fields are unsigned, so -1 read straight into them would become a huge number. As
  // signed 64-bit values, negatives reach the range check intact.
  std::int64_t messageBytes = static_cast<std::int64_t>(limits.messageBytes);
  std::int64_t queueBytes = static_cast<std::int64_t>(limits.queueBytes);
  std::int64_t httpBodyBytes = static_cast<std::int64_t>(limits.httpBodyBytes);
  const std::string where = "limit ";
  for (auto status : {Read(object, "messageBytes", messageBytes, where),
                      Read(object, "messagesPerSecond", limits.messagesPerSecond, where),
                      Read(object, "messageBurst", limits.messageBurst, where),
                      Read(object, "bytesPerSecond", limits.bytesPerSecond, where),
                      Read(object, "byteBurst", limits.byteBurst, where),
                      Read(object, "queueBytes", queueBytes, where),
                      Read(object, "httpBodyBytes", httpBodyBytes, where),
                      Read(object, "clockToleranceSeconds", limits.clockToleranceSeconds, where)}) {
    if (!status) return status;
  }
  // The queue and the byte burst must each hold at least one message of the largest size. Raising
  // messageBytes alone can therefore fail against the queueBytes or byteBurst already in force.
  bool sane = messageBytes >= 1024 && messageBytes <= (64 << 20) && queueBytes >= messageBytes &&
              httpBodyBytes >= 1024 && httpBodyBytes <= (16 << 20) &&
              limits.messagesPerSecond > 0 && limits.messageBurst >= 1 &&
              limits.bytesPerSecond > 0 && limits.byteBurst >= messageBytes &&
              limits.clockToleranceSeconds > 0;
  if (!sane) return Error{"The configuration's \"limits\" has a value out of range."};
  limits.messageBytes = static_cast<std::size_t>(messageBytes);
  limits.queueBytes = static_cast<std::size_t>(queueBytes);
  limits.httpBodyBytes = static_cast<std::size_t>(httpBodyBytes);

  // The whole-number limits, read as 64 bits and checked before they are narrowed.
  struct Count {
    std::string_view key;
    // Refers to the field in limits itself, so storing through it changes the setting even though
    // the table is const.
    int& value;
    std::int64_t low, high;
  };
  // One row per setting, with both bounds inclusive; a further whole-number limit needs just a row
  // here.
  const Count counts[] = {
      {"registerSeconds", limits.registerSeconds, 1, 86400},
      {"idleSeconds", limits.idleSeconds, 1, 86400},
      {"recheckSeconds", limits.recheckSeconds, 1, 86400},
      {"apiThreads", limits.apiThreads, 1, 64},
      {"hashQueue", limits.hashQueue, 1, 10000},
      {"hashesPerAddress", limits.hashesPerAddress, 1, 10000},
      {"signInFreeFailures", limits.signInFreeFailures, 0, 1000},
      {"signInLockFailures", limits.signInLockFailures, 1, 1000},
      {"addressFreeFailures", limits.addressFreeFailures, 0, 100000},
      {"addressLockFailures", limits.addressLockFailures, 1, 100000},
      {"lockoutSeconds", limits.lockoutSeconds, 1, 86400},
      {"connections", limits.connections, 1, 10000000},
      {"connectionsPerAddress", limits.connectionsPerAddress, 1, 10000000},
  };
  for (const auto& count : counts) {
    std::int64_t value = count.value;
    if (auto status = Read(object, count.key, value, where); !status) return status;
    if (value < count.low || value > count.high) {
      return Error{Format("The configuration's limit %q must lie between %d and %d.", count.key,
                          count.low, count.high)};
    }
    // Cannot lose digits, as the largest upper bound in the table is 10000000.
    count.value = static_cast<int>(value);
  }
  // Waits until the loop has settled all four counts. Equal values are refused too: 3 free
  // failures need a lock count of at least 4.
  if (limits.signInLockFailures <= limits.signInFreeFailures ||
      limits.addressLockFailures <= limits.addressFreeFailures) {
    return Error{"The configuration's lock failure counts must be above the free ones."};
  }
  return util::Ok();
}

}  // namespace

util::Result<Config> ParseConfig(std::string_view text, const std::string& baseFolder) {
  auto parsed = util::ParseJsonObject(text);
  if (!parsed) return Error{"The configuration is not a JSON object."};
  const Json& object = *parsed;
  Config config;
  // Read as 64 bits so that the range check sees the real number; 4294967376 narrowed to 32 bits
  // first would pass as port 80.
  std::int64_t port = config.port;
  // An absent "tls" is treated as an empty object, so the two reads below find nothing and keep
  // the defaults.
  const Json& tls = object.contains("tls") ? object["tls"] : Json::object();
  if (!tls.is_object()) return Error{"The configuration's \"tls\" is not an object."};
  for (auto status : {Read(object, "address", config.address, ""), Read(object, "port", port, ""),
                      Read(object, "database", config.database, ""),
                      Read(object, "viewer", config.viewerFolder, ""),
                      Read(tls, "certificate", config.certificateFile, "tls "),
                      Read(tls, "key", config.keyFile, "tls ")}) {
    if (!status) return status.error();
  }
  if (port < 0 || port > 65535)
    return Error{"The configuration's \"port\" must lie between 0 and 65535."};
  config.port = static_cast<int>(port);
  std::int64_t threads = config.threads;
  if (auto status = Read(object, "threads", threads, ""); !status) return status.error();
  if (threads < 0 || threads > 256)
    return Error{"The configuration's \"threads\" must lie between 0 and 256."};
  config.threads = static_cast<int>(threads);
  if (config.database.empty()) return Error{"The configuration names no \"database\" file."};
  // Compares emptiness, so both files or neither are accepted, and one alone is an error.
  if (config.certificateFile.empty() != config.keyFile.empty()) {
    return Error{"The configuration's \"tls\" needs both a \"certificate\" and a \"key\" file."};
  }
  // Relative paths are tied to the given folder, so they do not depend on the directory from which
  // the server is started.
  config.database = Resolve(config.database, baseFolder);
  config.certificateFile = Resolve(config.certificateFile, baseFolder);
  config.keyFile = Resolve(config.keyFile, baseFolder);
  config.viewerFolder = Resolve(config.viewerFolder, baseFolder);
  if (object.contains("ice")) {
    const Json& ice = object["ice"];
    if (!ice.is_array()) return Error{"The configuration's \"ice\" is not a list."};
    // Entries keep their order from the list, and one bad entry rejects the whole configuration.
    for (std::size_t i = 0; i < ice.size(); ++i) {
      auto entry = ParseIceEntry(ice[i], i);
      if (!entry) return entry.error();
      config.ice.push_back(std::move(*entry));
    }
  }
  if (object.contains("limits")) {
    if (auto status = ParseLimits(object["limits"], config.limits); !status) return status.error();
  }
  return config;
}

util::Result<Config> LoadConfig(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error{Format("Could not read the configuration file %q.", path)};
  std::ostringstream text;
  text << in.rdbuf();
  // Made absolute first because a bare name such as "server.json" has an empty parent path; this
  // way its folder is the current directory.
  auto folder = std::filesystem::absolute(path).parent_path().string();
  auto config = ParseConfig(text.str(), folder);
  // ParseConfig does not know the file's name, so it is put before the message here.
  if (!config) return Error{Format("%s: %s", path, config.error().text)};
  return config;
}

}  // namespace wayfern::server
