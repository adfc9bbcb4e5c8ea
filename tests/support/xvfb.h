// A private X server for tests: Xvfb on a free display number, killed at the end.
//
//   wayfern::testing::Xvfb x;                        // 3840x1080, two monitors side by side
//   ASSERT_TRUE(x.Start().ok());                      // waits until it accepts connections
//   x.display();                                      // ":N"; DISPLAY is set to it as well
//
//   wayfern::testing::Xvfb one({.width = 1920, .height = 1080, .monitors = XvfbMonitors::kOne});
//
// The server runs with -noreset (it would otherwise drop the virtual monitors when its last
// client leaves), +extension RANDR and without TCP. Xvfb picks the display number itself
// (-displayfd), so tests running in parallel never collide. With XvfbMonitors::kTwoSideBySide
// the screen is split into two RandR monitors of half the width each ("VIRT-L" at x = 0, "VIRT-R"
// to its right), as xrandr --listmonitors and XRRGetMonitors report them.
//
// The server is killed by the destructor, and by the kernel when the thread that started it
// ends (a crashed test leaves no server behind): start it from the test's main thread.
//
// While the server runs, DISPLAY in this process's environment names it, so X clients, the
// backend and tools started with RunCommand (support/process.h) all talk to it; Stop puts the
// previous value back.
#pragma once

#include <sys/types.h>
#include <string>

#include "support/temp_dir.h"
#include "util/result.h"

namespace wayfern::testing {

enum class XvfbMonitors { kOne, kTwoSideBySide };

struct XvfbOptions {
  int width = 3840;
  int height = 1080;
  int dpi = 96;
  XvfbMonitors monitors = XvfbMonitors::kTwoSideBySide;
};

class Xvfb {
 public:
  explicit Xvfb(XvfbOptions options = {});
  ~Xvfb();
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  // Starts the server and waits up to 10 seconds until it accepts connections; then sets up the
  // monitors and DISPLAY. Does nothing when it already runs.
  util::Status Start();
  // Kills the server and restores DISPLAY. Does nothing when it is not running.
  void Stop();
  bool running() const { return pid_ > 0; }

  const std::string& display() const { return display_; }  // ":N"
  int number() const { return number_; }
  const XvfbOptions& options() const { return options_; }
  // What the server wrote to its standard error (for failure messages).
  std::string Log() const;

 private:
  util::Status SetUpMonitors();

  XvfbOptions options_;
  TempDir dir_;
  std::string display_;
  std::string previousDisplay_;
  bool hadDisplay_ = false;
  int number_ = -1;
  pid_t pid_ = -1;
};

}  // namespace wayfern::testing
