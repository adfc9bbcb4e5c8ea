// The test X server helper: a working display, two monitors, DISPLAY set and restored, and the
// command runner's exit codes, output and time limit.
#include <gtest/gtest.h>

#include <cstdlib>

#include "support/process.h"
#include "support/xvfb.h"

namespace wayfern::testing {
namespace {

TEST(XvfbTest, StartsWithTwoMonitorsAndSetsDisplay) {
  Xvfb x;
  ASSERT_TRUE(x.Start().ok()) << x.Log();
  ASSERT_NE(std::getenv("DISPLAY"), nullptr);
  EXPECT_EQ(x.display(), std::getenv("DISPLAY"));
  auto monitors = RunChecked({"xrandr", "--listmonitors"});
  ASSERT_TRUE(monitors.ok()) << monitors.error().text;
  EXPECT_NE(monitors->find("Monitors: 2"), std::string::npos) << *monitors;
  // xrandr prints pixels/millimetres for each side, then the offset: 1920 px over 508 mm is 96
  // dpi, and +1920+0 puts the second monitor directly to the right of the first.
  EXPECT_NE(monitors->find("1920/508x1080/286+0+0"), std::string::npos) << *monitors;
  EXPECT_NE(monitors->find("1920/508x1080/286+1920+0"), std::string::npos) << *monitors;
  std::string display = x.display();
  x.Stop();
  // DISPLAY may be unset again or back to an outer server's name; only still naming the stopped
  // server fails.
  EXPECT_TRUE(std::getenv("DISPLAY") == nullptr || display != std::getenv("DISPLAY"));
}

TEST(XvfbTest, TwoServersGetDifferentDisplays) {
  Xvfb first({.width = 800, .height = 600, .monitors = XvfbMonitors::kOne});
  Xvfb second({.width = 800, .height = 600, .monitors = XvfbMonitors::kOne});
  ASSERT_TRUE(first.Start().ok()) << first.Log();
  ASSERT_TRUE(second.Start().ok()) << second.Log();
  EXPECT_NE(first.number(), second.number());
  // Both servers have the same size, so the check holds whichever of them DISPLAY names; it is
  // skipped when xdpyinfo does not succeed.
  auto size = RunChecked({"xdpyinfo"});
  if (size.ok()) {
    EXPECT_NE(size->find("800x600 pixels"), std::string::npos);
  }
}

TEST(RunCommandTest, ReportsOutputInputAndExitCode) {
  auto echoed = RunCommand({"cat"}, {.input = "hello\n"});
  ASSERT_TRUE(echoed.ok());
  EXPECT_EQ(echoed->exitCode, 0);
  EXPECT_EQ(echoed->output, "hello\n");
  // A non-zero exit still counts as ok() here and is reported in exitCode; RunChecked below turns
  // it into an error.
  auto failed = RunCommand({"sh", "-c", "echo oops >&2; exit 3"});
  ASSERT_TRUE(failed.ok());
  EXPECT_EQ(failed->exitCode, 3);
  EXPECT_EQ(failed->errors, "oops\n");
  EXPECT_FALSE(RunChecked({"false"}).ok());
  EXPECT_FALSE(RunCommand({"no-such-program-here"}).ok());
  EXPECT_FALSE(RunCommand({"sleep", "5"}, {.limit = std::chrono::milliseconds(100)}).ok());
}

TEST(ChildProcessTest, StopsARunningProgram) {
  ChildProcess child;
  // exec puts sleep in the shell's own process, so what Stop has to end is the sleep itself, not a
  // shell with a child.
  ASSERT_TRUE(child.Start({"sh", "-c", "echo started; exec sleep 30"}).ok());
  EXPECT_TRUE(WaitFor([&] { return child.Output() == "started\n"; }));
  EXPECT_TRUE(child.Running());
  child.Stop();
  EXPECT_FALSE(child.Running());
}

}  // namespace
}  // namespace wayfern::testing
