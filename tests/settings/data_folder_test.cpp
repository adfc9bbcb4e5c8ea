// The agent on a data folder that does not take what it writes: a full file system and a
// read-only one. Changes it could not save are told, never answered as done; the next save that
// gets through writes everything held; and whatever does not need the folder keeps working.
#include <unistd.h>

#include <cstdio>

#include <gmock/gmock.h>

#include "agent_fixture.h"

namespace wayfern::settings_test {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;

constexpr const char* kNotSaved =
    "This change was not saved and will be lost when Wayfern restarts\\. The file .+ could not "
    "be written: %s\\.";

std::string NotSaved(const std::string& reason) {
  char pattern[256];
  std::snprintf(pattern, sizeof pattern, kNotSaved, reason.c_str());
  return pattern;
}

class DataFolderTest : public AgentFixture {};

TEST_F(DataFolderTest, ChangesOnAFullDiskAreToldUnsavedAndTheNextSaveWritesThemAll) {
  if (!MountData(1024 * 1024)) GTEST_SKIP() << "needs root to mount a small file system";
  ChildProcess agent;
  Start(agent, {"--background"});
  FillData();

  struct Case {
    util::Json action;
    std::string member;
    util::Json held;
  };
  const std::vector<Case> cases = {
      {{{"action", "name"}, {"text", "Full Desk"}}, "name", "Full Desk"},
      {{{"action", "password"}, {"text", "unattended-1"}}, "hasPassword", true},
      {{{"action", "cmdKey"}, {"text", "win"}}, "cmdKey", "win"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action.dump());
    util::Json reply = Do(c.action);
    EXPECT_EQ(reply["ok"], false);
    EXPECT_THAT(reply["error"].get<std::string>(),
                MatchesRegex(NotSaved("no space left on device")));
    EXPECT_EQ(State()[c.member], c.held) << "the agent goes on with what it holds";
  }
  EXPECT_THAT(ReadWholeFile(Data("settings.json")), Not(HasSubstr("Full Desk")));

  std::filesystem::remove(Data("filler"));
  util::Json reply = Do({{"action", "allow"}, {"on", true}});
  EXPECT_EQ(reply["ok"], true) << reply.dump();
  auto saved = util::ParseJsonObject(ReadWholeFile(Data("settings.json")));
  ASSERT_TRUE(saved);
  EXPECT_EQ((*saved)["deviceName"], "Full Desk");
  EXPECT_EQ((*saved)["cmdKey"], "win");
  EXPECT_EQ((*saved)["unattended"], true);
  EXPECT_EQ((*saved)["allowControl"], true);
  Quit(agent);

  ChildProcess again;
  Start(again, {"--background"});
  util::Json state = State();
  EXPECT_EQ(state["name"], "Full Desk");
  EXPECT_EQ(state["cmdKey"], "win");
  EXPECT_EQ(state["hasPassword"], true) << "the secrets were saved with the settings";
  Quit(again);
}

// The spare running.json of the runtime folder, or empty while there is none.
std::string SpareRunningFile(const std::string& runtime) {
  for (const auto& entry : std::filesystem::directory_iterator(runtime)) {
    std::string name = entry.path().filename().string();
    if (name.starts_with("wayfern-") && name.ends_with(".running.json")) return entry.path();
  }
  return "";
}

TEST_F(DataFolderTest, ReadOnlyFolderIsToldAndThePageAndTheHandOverStillWork) {
  ChildProcess first;
  Start(first, {"--background"});
  ASSERT_EQ(Do({{"action", "name"}, {"text", "Desk"}})["ok"], true);
  Quit(first);
  std::string log = ReadWholeFile(Data("Wayfern.log"));
  if (!MakeDataReadOnly()) GTEST_SKIP() << "the data folder could not be made read-only";
  std::string reason = geteuid() == 0 ? "read-only file system" : "permission denied";

  ChildProcess agent;
  Start(agent, {}, /*waitForServer=*/false);
  std::string spare;
  ASSERT_TRUE(WaitFor([&] { return !(spare = SpareRunningFile(folder_.path())).empty(); }))
      << agent.Errors();
  auto running = util::ParseJsonObject(ReadWholeFile(spare));
  ASSERT_TRUE(running);
  port_ = static_cast<int>(util::JsonInt(*running, "port"));
  token_ = util::JsonString(*running, "token");
  ExpectPageOpened();  // at start

  EXPECT_EQ(State()["name"], "Desk");
  util::Json reply = Do({{"action", "name"}, {"text", "Other"}});
  EXPECT_EQ(reply["ok"], false);
  EXPECT_THAT(reply["error"].get<std::string>(), MatchesRegex(NotSaved(reason)));

  std::string opened = Opened();
  ChildProcess second;
  Start(second, {}, /*waitForServer=*/false);
  ASSERT_TRUE(second.WaitForExit(std::chrono::seconds(10)));
  EXPECT_EQ(second.exitCode(), 0);
  EXPECT_TRUE(WaitFor([&] { return Opened().size() > opened.size(); }))
      << "the second start's show reached the agent";

  std::string errors = agent.Errors();
  EXPECT_THAT(errors, HasSubstr("app: lines go to standard error only: The log file " +
                                Data("Wayfern.log") + " could not be opened: " + reason + "."));
  EXPECT_THAT(errors, HasSubstr("app: a second start of Wayfern finds this one through " + spare +
                                ": The file " + Data("running.json.tmp") +
                                " could not be written: " + reason + "."));
  EXPECT_EQ(ReadWholeFile(Data("Wayfern.log")), log) << "the lines went to standard error only";
  Quit(agent);
  EXPECT_FALSE(std::filesystem::exists(spare));
}

}  // namespace
}  // namespace wayfern::settings_test
