// Runs the built agent program as a user would start it.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/server_process.h"
#include "support/temp_dir.h"

extern char** environ;

namespace wayfern {
namespace {

std::string AgentPath() {
  const char* dir = std::getenv("WAYFERN_BUILD_DIR");
  return std::string(dir ? dir : ".") + "/wayfern";
}

// Starts the agent with its output in a file; gives the process id.
pid_t Spawn(const std::vector<std::string>& arguments, const std::string& output) {
  std::vector<char*> argv;
  std::string path = AgentPath();
  argv.push_back(path.data());
  std::vector<std::string> copies = arguments;
  for (auto& argument : copies) argv.push_back(argument.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  if (posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// Exit code, or -1 when the process did not end within the limit.
int WaitExit(pid_t pid, std::chrono::milliseconds limit) {
  if (pid <= 0) return -1;
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return -1;
}

std::string Read(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

class AgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("WAYFERN_DATA", folder_.File("data").c_str(), 1);
    setenv("WAYFERN_KEY_FILE", folder_.File("key/secrets.key").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", folder_.path().c_str(), 1);
    unsetenv("DISPLAY");
  }
  testing::TempDir folder_;
};

TEST_F(AgentTest, VersionPrintsAndExitsAtOnce) {
  for (std::vector<std::string> arguments : {std::vector<std::string>{"--version"},
                                             {"--background", "--selftest", "--version"},
                                             {"--version", "--install-autostart"}}) {
    std::string output = folder_.File("version.txt");
    pid_t pid = Spawn(arguments, output);
    ASSERT_GT(pid, 0) << "could not start " << AgentPath();
    EXPECT_EQ(WaitExit(pid, std::chrono::seconds(5)), 0);
    EXPECT_EQ(Read(output), "0.2.0\n");
  }
  EXPECT_FALSE(std::filesystem::exists(folder_.File("data")));
}

TEST_F(AgentTest, SecondStartLeavesTheFirstRunning) {
  std::string data = folder_.File("data");
  pid_t first = Spawn({"--background"}, folder_.File("first.txt"));
  ASSERT_GT(first, 0) << "could not start " << AgentPath();
  std::string log = data + "/Wayfern.log";
  for (int i = 0; i < 250 && Read(log).find("device id") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  std::string secrets = Read(data + "/secrets.bin");
  EXPECT_FALSE(secrets.empty());
  EXPECT_EQ(secrets.find("identity"), std::string::npos) << "secrets.bin must be sealed";
  EXPECT_THAT(Read(log), ::testing::ContainsRegex(
                             "\\[[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}\\] "
                             "app: Wayfern for [A-Za-z]+ 0\\.2\\.0, device id "
                             "[0-9a-f]{16}\n"));

  pid_t second = Spawn({}, folder_.File("second.txt"));
  ASSERT_GT(second, 0);
  EXPECT_EQ(WaitExit(second, std::chrono::seconds(5)), 0);
  EXPECT_EQ(WaitExit(first, std::chrono::milliseconds(200)), -1)
      << "the first agent must keep running";

  kill(first, SIGTERM);
  EXPECT_EQ(WaitExit(first, std::chrono::seconds(5)), 0);
}

TEST_F(AgentTest, UnusableDataFolderIsReportedWithExitCodeOne) {
  // A folder below a plain file cannot be made, whoever runs the test.
  std::ofstream(folder_.File("plain")) << "x";
  setenv("WAYFERN_DATA", folder_.File("plain/data").c_str(), 1);
  std::string output = folder_.File("output.txt");
  pid_t agent = Spawn({"--background"}, output);
  ASSERT_GT(agent, 0) << "could not start " << AgentPath();
  EXPECT_EQ(WaitExit(agent, std::chrono::seconds(5)), 1);
  EXPECT_THAT(Read(output), ::testing::HasSubstr("Wayfern could not open its settings folder:\n"));
}

TEST_F(AgentTest, SetupFileOnTheCommandLineBringsTheAgentOnline) {
  testing::ServerProcess server;
  ASSERT_TRUE(server.Start().ok()) << server.Log();
  std::string setup = folder_.File("Office.WAYFERN");
  auto written = server.CreateSetupFile(setup);
  ASSERT_TRUE(written.ok()) << written.error().text;

  pid_t agent = Spawn({"--background", setup}, folder_.File("agent.txt"));
  ASSERT_GT(agent, 0) << "could not start " << AgentPath();
  std::string log = folder_.File("data") + "/Wayfern.log";
  for (int i = 0; i < 500 && Read(log).find("server: online") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_NE(Read(log).find("server: online"), std::string::npos) << Read(log);
  EXPECT_FALSE(std::filesystem::exists(setup)) << "an imported setup file is deleted";
  EXPECT_EQ(Read(log).find("accessKey"), std::string::npos)
      << "the access key never reaches the log";

  kill(agent, SIGTERM);
  EXPECT_EQ(WaitExit(agent, std::chrono::seconds(5)), 0);
}

TEST_F(AgentTest, UnreadableSetupFileIsReportedAndTheAgentRuns) {
  pid_t agent =
      Spawn({"--background", "--import", folder_.File("missing.txt")}, folder_.File("agent.txt"));
  ASSERT_GT(agent, 0) << "could not start " << AgentPath();
  std::string log = folder_.File("data") + "/Wayfern.log";
  for (int i = 0; i < 250 && Read(log).find("app: setup file:") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_NE(Read(log).find("app: setup file:"), std::string::npos) << Read(log);
  EXPECT_EQ(WaitExit(agent, std::chrono::milliseconds(100)), -1) << "start-up goes on";
  kill(agent, SIGTERM);
  EXPECT_EQ(WaitExit(agent, std::chrono::seconds(5)), 0);
}

}  // namespace
}  // namespace wayfern
