// A second start of the program hands its request to the running agent through running.json;
// the one-shot autostart options change the start-at-sign-in entry.
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>

#include "agent_fixture.h"
#include "support/server_process.h"

namespace wayfern::settings_test {
namespace {

using ::testing::HasSubstr;

class HandOverTest : public AgentFixture {};

TEST_F(HandOverTest, SecondStartWithSetupFileImportsThroughTheFirst) {
  testing::ServerProcess server;
  ASSERT_TRUE(server.Start().ok()) << server.Log();
  ChildProcess first;
  Start(first, {"--background"});
  std::string setup = folder_.File("Office.wayfern");
  ASSERT_TRUE(server.CreateSetupFile(setup).ok());

  ChildProcess second;
  Start(second, {setup}, /*waitForServer=*/false);
  ASSERT_TRUE(second.WaitForExit(std::chrono::seconds(10)));
  EXPECT_EQ(second.exitCode(), 0);
  EXPECT_THAT(WaitForLog("server: online"), HasSubstr("app: setup file loaded"));
  EXPECT_FALSE(std::filesystem::exists(setup)) << "the first agent deleted the imported file";
  // The page was shown once, by the second start's "show".
  ExpectPageOpened();
  EXPECT_TRUE(first.Running());

  // Without arguments: only "show"; with --background: nothing at all.
  ChildProcess third;
  Start(third, {"--background"}, false);
  ASSERT_TRUE(third.WaitForExit(std::chrono::seconds(5)));
  EXPECT_EQ(third.exitCode(), 0);
  std::string opened = Opened();
  ChildProcess fourth;
  Start(fourth, {}, false);
  ASSERT_TRUE(fourth.WaitForExit(std::chrono::seconds(5)));
  EXPECT_EQ(fourth.exitCode(), 0);
  EXPECT_TRUE(WaitFor([&] { return Opened().size() > opened.size(); }));
  ReadRunning();
  Quit(first);
}

// A second start hands over to the agent of its own data folder only: with another folder it
// is an agent of its own, the one a later start of that folder reaches.
TEST_F(HandOverTest, AgentOfAnotherDataFolderRunsBesideTheFirst) {
  ChildProcess first;
  Start(first, {"--background"});
  int firstPort = port_;
  std::string other = folder_.File("other");
  setenv("WAYFERN_DATA", other.c_str(), 1);
  ChildProcess second;
  auto started = second.Start({std::string(std::getenv("WAYFERN_BUILD_DIR")) + "/wayfern"});
  ASSERT_TRUE(started.ok());
  std::optional<util::Json> running;
  ASSERT_TRUE(WaitFor([&] {
    return (running = util::ParseJsonObject(ReadWholeFile(other + "/running.json"))).has_value();
  })) << second.Errors();
  EXPECT_NE(util::JsonInt(*running, "port"), firstPort);
  EXPECT_TRUE(second.Running()) << second.Errors();
  EXPECT_TRUE(first.Running());
  Quit(second);
  Quit(first);
}

TEST_F(HandOverTest, StaleRunningFileDoesNotStopANormalStart) {
  std::filesystem::create_directories(folder_.File("data"));
  // A port nobody listens on any more.
  std::ofstream(Data("running.json")) << R"({"port":1,"token":"00000000000000000000000000000000"})";
  chmod(Data("running.json").c_str(), 0600);
  ChildProcess agent;
  auto started = agent.Start({std::string(std::getenv("WAYFERN_BUILD_DIR")) + "/wayfern"});
  ASSERT_TRUE(started.ok());
  ASSERT_TRUE(WaitFor([&] { return ReadRunning() && port_ != 1; })) << agent.Errors();
  ExpectPageOpened();  // a first start opens the page
  Quit(agent);
}

// A running.json that another user could have written is not believed: the second start finds
// no agent to talk to, tells so when it had a setup file to hand over, and opens no page.
TEST_F(HandOverTest, UntrustedRunningFileIsNotFollowed) {
  unsetenv("DISPLAY");  // the message box then goes to standard error
  ChildProcess first;
  Start(first, {"--background"});
  std::string copy = folder_.File("elsewhere.json");
  std::filesystem::copy_file(Data("running.json"), copy);
  std::string setup = folder_.File("Office.wayfern");
  std::ofstream(setup) << "{}";
  struct Case {
    std::string name;
    std::function<void()> make;
    std::vector<std::string> arguments;
  };
  std::vector<Case> cases = {
      {"a link",
       [&] {
         std::filesystem::remove(Data("running.json"));
         std::filesystem::create_symlink(copy, Data("running.json"));
       },
       {setup}},
      {"writable by others",
       [&] {
         std::filesystem::remove(Data("running.json"));
         std::filesystem::copy_file(copy, Data("running.json"));
         chmod(Data("running.json").c_str(), 0666);
       },
       {}},
  };
  for (const auto& c : cases) {
    c.make();
    ChildProcess second;
    Start(second, c.arguments, /*waitForServer=*/false);
    ASSERT_TRUE(second.WaitForExit(std::chrono::seconds(15))) << c.name;
    EXPECT_EQ(second.exitCode(), 0) << c.name;
    EXPECT_EQ(Opened(), "") << c.name;
    if (!c.arguments.empty()) {
      EXPECT_THAT(second.Errors(), HasSubstr("Wayfern is already running but did not answer."));
      EXPECT_TRUE(std::filesystem::exists(setup)) << "nobody imported it";
    }
  }
  Quit(first);
}

TEST_F(HandOverTest, AutostartOptionsWriteAndRemoveTheEntry) {
  // Run as root the entry is the system-wide one; otherwise the user's.
  bool root = geteuid() == 0;
  std::string entry =
      folder_.File(root ? "system/autostart/wayfern.desktop" : "config/autostart/wayfern.desktop");
  std::string odd = folder_.File("odd $dir \"q\" 100%\\/wayfern");
  std::filesystem::create_directories(std::filesystem::path(odd).parent_path());
  std::filesystem::copy_file(std::string(std::getenv("WAYFERN_BUILD_DIR")) + "/wayfern", odd);

  auto on = testing::RunCommand({odd, "--remove-autostart", "--install-autostart"});
  ASSERT_TRUE(on.ok());
  EXPECT_EQ(on->exitCode, 0) << on->errors;
  std::string text = ReadWholeFile(entry);
  EXPECT_THAT(text, HasSubstr("[Desktop Entry]\nType=Application\nName=Wayfern\n"));
  std::string folder = folder_.path();
  EXPECT_THAT(text,
              HasSubstr("\nExec=\"" + folder +
                        "/odd \\\\$dir \\\\\"q\\\\\" 100%%\\\\\\\\/wayfern\" --background\n"));
  EXPECT_FALSE(std::filesystem::exists(Data(""))) << "the data folder is not touched";

  auto off = testing::RunCommand({odd, "--install-autostart", "--remove-autostart"});
  ASSERT_TRUE(off.ok());
  EXPECT_EQ(off->exitCode, 0);
  EXPECT_FALSE(std::filesystem::exists(entry));
}

}  // namespace
}  // namespace wayfern::settings_test
