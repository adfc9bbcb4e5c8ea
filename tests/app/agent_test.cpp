// Runs the built agent program as a user would start it.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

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
    // pid() is -1 once the agent has ended, and kill(-1) would reach every process.
    ASSERT_TRUE(agent.Running()) << "the agent ended early";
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

// How often text occurs in a text.
std::size_t Occurrences(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++count;
  }
  return count;
}

// Waits for a program started with Spawn; its exit code, or -1 when it still runs at the limit.
int WaitForExitCode(pid_t pid, std::chrono::milliseconds limit) {
  int status = 0;
  if (!WaitFor([&] { return waitpid(pid, &status, WNOHANG) == pid; }, limit)) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST_F(AgentTest, ClosedStandardStreamsAreNotTakenByTheLog) {
  pid_t agent = testing::Spawn(
      {AgentPath(), "--background", "--import", folder_.File("missing.txt")}, "", "", "");
  ASSERT_GT(agent, 0);
  std::string log = WaitForLog("app: setup file:");
  EXPECT_EQ(Occurrences(log, "device id"), 1u) << log;
  EXPECT_EQ(Occurrences(log, "app: setup file:"), 1u) << log;
  // Otherwise the first files opened (the instance lock, the log) become the standard streams.
  for (int fd = 0; fd <= 2; ++fd) {
    std::error_code error;
    auto target = std::filesystem::read_symlink(
        "/proc/" + std::to_string(agent) + "/fd/" + std::to_string(fd), error);
    EXPECT_EQ(target, "/dev/null") << "descriptor " << fd;
  }
  kill(agent, SIGTERM);
  EXPECT_EQ(WaitForExitCode(agent, std::chrono::seconds(5)), 0);
}

TEST_F(AgentTest, StandardErrorWhoseReaderLeftDoesNotEndTheAgent) {
  // A server address where nothing listens: every attempt and its failure is a new log line.
  std::string setup = folder_.File("nowhere.wayfern");
  std::ofstream(setup) << R"({"server":"ws://127.0.0.1:9/ws","accessKey":"0123456789abcdef"})";
  int pipeFds[2];
  ASSERT_EQ(pipe2(pipeFds, O_CLOEXEC), 0);
  pid_t agent = testing::Spawn({AgentPath(), "--background", setup}, "/dev/null",
                               folder_.File("out"), "/proc/self/fd/" + std::to_string(pipeFds[1]));
  close(pipeFds[1]);
  ASSERT_GT(agent, 0);
  std::string seen;
  char buffer[4096];
  while (seen.find("device id") == std::string::npos) {
    ssize_t n = read(pipeFds[0], buffer, sizeof buffer);
    ASSERT_GT(n, 0) << "standard error ended before the first line";
    seen.append(buffer, static_cast<std::size_t>(n));
  }
  close(pipeFds[0]);

  std::size_t before = Occurrences(ReadWholeFile(logPath_), "server: ");
  EXPECT_TRUE(WaitFor([&] { return Occurrences(ReadWholeFile(logPath_), "server: ") > before + 1; },
                      std::chrono::seconds(8)))
      << ReadWholeFile(logPath_);
  EXPECT_EQ(waitpid(agent, nullptr, WNOHANG), 0) << "the agent must still run";
  kill(agent, SIGTERM);
  EXPECT_EQ(WaitForExitCode(agent, std::chrono::seconds(5)), 0);
}

}  // namespace
}  // namespace wayfern
