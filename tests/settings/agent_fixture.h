// The real agent program in a folder of its own, for tests of its settings server: data folder,
// secrets key, runtime folder, autostart folders, and an "xdg-open" that only writes down the
// address it was asked to open.
#pragma once

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "raw_http.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "util/json.h"

namespace wayfern::settings_test {

using testing::ChildProcess;
using testing::ReadWholeFile;
using testing::WaitFor;

class AgentFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  std::string Data(const std::string& name) const { return folder_.File("data/" + name); }
  // Starts the agent and, unless it is a second start, waits for its running.json.
  void Start(ChildProcess& agent, std::vector<std::string> arguments, bool waitForServer = true);
  // Ends the agent as the desktop session would, and checks it quits cleanly.
  void Quit(ChildProcess& agent);
  // Re-reads port and token from running.json.
  bool ReadRunning();
  // The addresses the agent asked the desktop to open, one per line.
  std::string Opened() const { return ReadWholeFile(folder_.File("opened")); }
  // Waits until the agent asks the desktop to open its page, and checks the address: it carries
  // a ticket instead of the token, and serves the page, with the token in it, once only.
  void ExpectPageOpened();
  std::string WaitForLog(const std::string& text);

  // POST /api/do with the right token and Host; gives the decoded reply (empty when not JSON).
  util::Json Do(const util::Json& action);
  util::Json State();

  // Gives the data folder a file system of its own of the given size, gone at the end of the
  // test. Needs root; false where mounting is refused.
  bool MountData(std::size_t bytes);
  // Fills the data folder's own file system to the last byte.
  void FillData();
  // Makes the data folder read-only, as a read-only mount does even for root; false when the
  // system refuses.
  bool MakeDataReadOnly();

  testing::TempDir folder_;
  bool dataMounted_ = false;
  int port_ = 0;
  std::string token_;
};

}  // namespace wayfern::settings_test
