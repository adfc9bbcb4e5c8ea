// Runs the reference server, wayfern-server, as a child process on loopback for integration tests.
//
//   wayfern::testing::ServerProcess server;           // temporary folder, database and config
//   ASSERT_TRUE(server.Start().ok());                 // starts it and waits until it listens
//   server.url();                                     // "ws://127.0.0.1:PORT/ws" (setup files,
//   Client) server.httpBase();                                // "http://127.0.0.1:PORT" (account
//   API) auto password = server.CreateAccount("ann@example.com", "Ann's office");  // temporary
//   password auto key = server.CreateAccessKey();              // access key text, not bound to an
//   account auto file = server.CreateSetupFile("/tmp/x/office.wayfern");  // writes
//   {"server","accessKey"} server.Stop(); server.Start();                    // same port and
//   database again server.Restart();                                 // Stop then Start
//   server.Log();                                     // everything the server logged so far
//
// The binary is ${WAYFERN_BUILD_DIR}/wayfern-server; ctest sets WAYFERN_BUILD_DIR for every test.
// Every call that can fail gives a util::Status or util::Result whose error text says what went
// wrong (and includes the end of the server's log when it did not start). The destructor kills a
// server that is still running and removes the temporary folder. Admin calls work whether or not
// the server is running; they open the same database. Setup files name url(), so write them
// after the first Start(), which picks the port.
//
// Options:
//   options.ice: JSON text of the configuration's "ice" list, for example
//     R"([{"urls":["stun:127.0.0.1:3478"]},
//         {"urls":["turn:127.0.0.1:3478"],"turnSecret":"s3cret","ttl":600}])"
//   options.extraConfig: further members merged into the top level of the configuration object
//     (JSON object text), e.g. R"({"limits":{"messagesPerSecond":5}})".
#pragma once

#include <sys/types.h>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "util/result.h"

namespace wayfern::testing {

struct ServerOptions {
  std::string ice = "[]";
  std::string extraConfig = "{}";
};

class ServerProcess {
 public:
  explicit ServerProcess(ServerOptions options = {});
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // Starts the server (on a free port the first time, on the same port after that) and waits up
  // to 10 seconds until it accepts connections.
  util::Status Start();
  // Asks the server to end (SIGTERM), waits up to 5 seconds, then kills it. Does nothing when it
  // is not running.
  void Stop();
  util::Status Restart();
  bool running() const { return pid_ > 0; }

  int port() const { return port_; }
  std::string url() const;       // ws://127.0.0.1:PORT/ws
  std::string httpBase() const;  // http://127.0.0.1:PORT
  const std::string& databasePath() const { return database_; }
  const std::string& configPath() const { return config_; }
  const std::string& folder() const { return dir_.path(); }
  std::string Log() const;

  // Admin commands of the same binary against this server's database.
  util::Result<std::string> CreateAccount(const std::string& email, const std::string& name);
  util::Result<std::string> ResetPassword(const std::string& email);
  util::Status SuspendAccount(const std::string& email);
  util::Status ResumeAccount(const std::string& email);
  // Gives the access key; bound to the account of that e-mail address when one is given.
  util::Result<std::string> CreateAccessKey(const std::string& accountEmail = "");
  // Writes a setup file for this server's url() at path and gives the access key in it.
  util::Result<std::string> CreateSetupFile(const std::string& path,
                                            const std::string& accountEmail = "");
  // Runs "wayfern-server <args...>" and gives its standard output; fails on a non-zero exit.
  util::Result<std::string> RunAdmin(const std::vector<std::string>& args) const;

  static std::string BinaryPath();

 private:
  util::Status WriteConfig();
  util::Status WaitUntilListening(off_t logStart);

  ServerOptions options_;
  TempDir dir_;
  std::string database_;
  std::string config_;
  std::string log_;
  int port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace wayfern::testing
