// The self test of the running agent on the Linux backend: through the settings API under Xvfb
// with no sound server, and through --selftest without any display.
#include <gmock/gmock.h>

#include "agent_fixture.h"
#include "support/xvfb.h"

namespace wayfern::settings_test {
namespace {

using ::testing::ContainsRegex;
using ::testing::HasSubstr;

class SelfTestTest : public AgentFixture {};

TEST_F(SelfTestTest, WithoutSoundServerTheSoundLineFails) {
  testing::Xvfb x;
  ASSERT_TRUE(x.Start().ok()) << x.Log();
  setenv("PULSE_SERVER", ("unix:" + folder_.File("no-such-socket")).c_str(), 1);
  ChildProcess agent;
  Start(agent, {"--background"});
  util::Json reply = Do({{"action", "selftest"}});
  EXPECT_EQ(reply["ok"], false);
  std::string report = reply["error"];
  EXPECT_THAT(report, ContainsRegex("^Administrator rights: (yes|no) "));
  EXPECT_THAT(report, ContainsRegex("\nMonitor 1: OK\\. [0-9]+x[0-9]+ \\(monitor is 1920x1080\\)"));
  EXPECT_THAT(report, ContainsRegex("\nMonitor 2: OK\\. "));
  EXPECT_THAT(report, ContainsRegex("\nSound: FAILED: [^\n]+\nPointer: "));
  EXPECT_THAT(report, ::testing::Not(::testing::EndsWith("\n")));
  std::string log = WaitForLog("selftest: Pointer:");
  EXPECT_THAT(log, HasSubstr("selftest: Sound: FAILED: "));
  Quit(agent);
}

TEST_F(SelfTestTest, CommandLineShowsTheReportWithoutADisplay) {
  unsetenv("DISPLAY");
  ChildProcess agent;
  Start(agent, {"--background", "--selftest"});
  // Without a display the report box goes to standard error, after the log's own lines.
  ASSERT_TRUE(WaitFor([&] { return agent.Errors().find("Wayfern test") != std::string::npos; },
                      std::chrono::seconds(20)))
      << agent.Errors();
  EXPECT_THAT(agent.Errors(), HasSubstr("Wayfern test"));
  EXPECT_THAT(agent.Errors(), HasSubstr("Monitors: FAILED: "));
  EXPECT_THAT(Opened(), ::testing::IsEmpty()) << "--background opens no page";
  Quit(agent);
}

}  // namespace
}  // namespace wayfern::settings_test
