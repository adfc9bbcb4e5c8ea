// Runs the built agent program as a user would start it.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/process.h"
#include "support/server_process.h"
#include "support/temp_dir.h"

namespace wayfern {
namespace {

using testing::ChildProcess;
using testing::ReadWholeFile;
using testing::WaitFor;

std::string AgentPath() {
  const char* dir = std::getenv("WAYFERN_BUILD_DIR");
  return std::string(dir ? dir : ".") + "/wayfern";
}

class AgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("WAYFERN_DATA", folder_.File("data").c_str(), 1);
    setenv("WAYFERN_KEY_FILE", folder_.File("key/secrets.key").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", folder_.path().c_str(), 1);
    unsetenv("DISPLAY");
    // A second start makes the first open its page; no browser is wanted here.
    std::filesystem::create_directories(folder_.File("bin"));
    std::filesystem::create_symlink("/bin/true", folder_.File("bin/xdg-open"));
    setenv("PATH", (folder_.File("bin") + ":" + std::getenv("PATH")).c_str(), 1);
  }

  // Starts the agent with the arguments; the test fails when it cannot.
  void Start(ChildProcess& agent, std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), AgentPath());
    auto started = agent.Start(arguments);
    ASSERT_TRUE(started.ok()) << started.error().text;
  }

  // Waits until the log holds the text; gives the log.
  std::string WaitForLog(const std::string& text) {
    std::string log;
    WaitFor([&] {
      log = ReadWholeFile(logPath_);
      return log.find(text) != std::string::npos;
    });
    return log;
  }

  // Ends the agent as the desktop session would, and checks it quits cleanly.
  void Quit(ChildProcess& agent) {
    kill(agent.pid(), SIGTERM);
    ASSERT_TRUE(agent.WaitForExit(std::chrono::seconds(5)));
    EXPECT_EQ(agent.exitCode(), 0);
  }

  testing::TempDir folder_;
  std::string logPath_ = folder_.File("data") + "/Wayfern.log";
};

TEST_F(AgentTest, VersionPrintsAndExitsAtOnce) {
  for (std::vector<std::string> arguments : {std::vector<std::string>{"--version"},
                                             {"--background", "--selftest", "--version"},
                                             {"--version", "--install-autostart"}}) {
    ChildProcess agent;
    Start(agent, arguments);
    ASSERT_TRUE(agent.WaitForExit(std::chrono::seconds(5)));
    EXPECT_EQ(agent.exitCode(), 0);
    EXPECT_EQ(agent.Output(), "0.2.0\n");
  }
  EXPECT_FALSE(std::filesystem::exists(folder_.File("data")));
}

TEST_F(AgentTest, SecondStartLeavesTheFirstRunning) {
  ChildProcess first;
  Start(first, {"--background"});
  std::string log = WaitForLog("device id");

  std::string secrets = ReadWholeFile(folder_.File("data") + "/secrets.bin");
  EXPECT_FALSE(secrets.empty());
  EXPECT_EQ(secrets.find("identity"), std::string::npos) << "secrets.bin must be sealed";
  EXPECT_THAT(log, ::testing::ContainsRegex(
                       "\\[[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}\\] "
                       "app: Wayfern for [A-Za-z]+ 0\\.2\\.0, device id [0-9a-f]{16}\n"));

  ChildProcess second;
  Start(second, {});
  ASSERT_TRUE(second.WaitForExit(std::chrono::seconds(5)));
  EXPECT_EQ(second.exitCode(), 0);
  EXPECT_TRUE(first.Running()) << "the first agent must keep running";
  Quit(first);
}

TEST_F(AgentTest, UnusableDataFolderIsReportedWithExitCodeOne) {
  // A folder below a plain file cannot be made, whoever runs the test.
  std::ofstream(folder_.File("plain")) << "x";
  setenv("WAYFERN_DATA", folder_.File("plain/data").c_str(), 1);
  ChildProcess agent;
  Start(agent, {"--background"});
  ASSERT_TRUE(agent.WaitForExit(std::chrono::seconds(5)));
  EXPECT_EQ(agent.exitCode(), 1);
  EXPECT_THAT(agent.Errors(),
              ::testing::HasSubstr("Wayfern could not open its settings folder:\n"));
}

TEST_F(AgentTest, SetupFileOnTheCommandLineBringsTheAgentOnline) {
  testing::ServerProcess server;
  ASSERT_TRUE(server.Start().ok()) << server.Log();
  std::string setup = folder_.File("Office.WAYFERN");
  auto written = server.CreateSetupFile(setup);
  ASSERT_TRUE(written.ok()) << written.error().text;

  ChildProcess agent;
  Start(agent, {"--background", setup});
  std::string log = WaitForLog("server: online");
  EXPECT_NE(log.find("server: online"), std::string::npos) << log;
  EXPECT_FALSE(std::filesystem::exists(setup)) << "an imported setup file is deleted";
  EXPECT_EQ(log.find(*written), std::string::npos) << "the access key never reaches the log";
  Quit(agent);
}

TEST_F(AgentTest, UnreadableSetupFileIsReportedAndTheAgentRuns) {
  ChildProcess agent;
  Start(agent, {"--background", "--import", folder_.File("missing.txt")});
  std::string log = WaitForLog("app: setup file:");
  EXPECT_NE(log.find("app: setup file:"), std::string::npos) << log;
  EXPECT_TRUE(agent.Running()) << "start-up goes on";
  Quit(agent);
}

}  // namespace
}  // namespace wayfern
