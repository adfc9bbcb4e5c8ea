// The server's configuration file: where it listens, its database, TLS files, the STUN/TURN
// servers it hands out and the limits it enforces on every connection.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace wayfern::server {

// One entry of the ICE list. With a TURN secret the username and credential are made per device
// as time-limited REST credentials (coturn's use-auth-secret); otherwise they go out as written.
struct IceEntry {
  std::vector<std::string> urls;
  std::string username;
  std::string credential;
  std::string turnSecret;
  std::int64_t ttlSeconds = 86400;
};

struct Limits {
  std::size_t messageBytes = 524288;         // largest WebSocket message read
  double messagesPerSecond = 50;             // sustained rate per connection
  double messageBurst = 200;                 // messages allowed at once above the rate
  double bytesPerSecond = 1 << 20;           // sustained bytes per connection
  double byteBurst = 4 << 20;                // bytes allowed at once above the rate
  std::size_t queueBytes = 8 << 20;          // unsent bytes a receiver may fall behind by
  std::size_t httpBodyBytes = 65536;         // largest account API request body
  std::int64_t clockToleranceSeconds = 300;  // accepted distance of a request's "ts"
  int registerSeconds = 15;                  // time from "hello" to "register"
  int idleSeconds = 90;                      // a connection that sends nothing is closed
  int recheckSeconds = 30;       // how often revocations and suspensions reach devices on line
  int apiThreads = 2;            // threads for password hashing
  int hashQueue = 16;            // sign-ins waiting for or using a hashing thread; more get "busy"
  int hashesPerAddress = 2;      // of those, from one client address
  int signInFreeFailures = 5;    // wrong passwords per account before the back-off starts
  int signInLockFailures = 10;   // wrong passwords per account that lock its sign-in
  int addressFreeFailures = 20;  // the same per client address
  int addressLockFailures = 100;
  int lockoutSeconds = 900;         // how long a locked account or address waits
  int connections = 10000;          // open connections in all (also held below the file limit)
  int connectionsPerAddress = 100;  // open connections from one client address
};

struct Config {
  std::string address = "127.0.0.1";
  int port = 8443;
  std::string database;
  std::string certificateFile;  // both empty: plain ws/http, loopback only
  std::string keyFile;
  std::string viewerFolder;  // the browser viewer's files, served at "/"; empty: none
  std::vector<IceEntry> ice;
  Limits limits;
  int threads = 0;  // network threads; 0: one per processor

  bool tls() const { return !certificateFile.empty(); }
};

// Parses the configuration text; relative paths are taken from baseFolder.
util::Result<Config> ParseConfig(std::string_view text, const std::string& baseFolder);
util::Result<Config> LoadConfig(const std::string& path);

}  // namespace wayfern::server
