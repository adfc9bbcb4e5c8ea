/*
 * Starts Xvfb with a pipe on which it reports its display number, and makes that display the
 * DISPLAY of this process. Start spawns the server, reads the number, saves and replaces DISPLAY,
 * and then lets xrandr divide the screen if two monitors are wanted. Each failure after the spawn
 * goes through Stop, which ends the child and undoes only what Start got as far as changing.
 */
#include "support/xvfb.h"

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <vector>

#include "support/process.h"

namespace wayfern::testing {
namespace {

// Millimetres of a span of pixels at the given DPI, so RandR reports the server's own DPI.
int Millimetres(int pixels, int dpi) { return static_cast<int>(pixels * 25.4 / dpi + 0.5); }

}  // namespace

Xvfb::Xvfb(XvfbOptions options) : options_(options) {}

Xvfb::~Xvfb() { Stop(); }

std::string Xvfb::Log() const { return ReadWholeFile(dir_.File("xvfb.log")); }

util::Status Xvfb::Start() {
  if (pid_ > 0) return util::Ok();
  int ends[2];
  if (pipe(ends) != 0) return util::Error{"pipe failed."};
  std::string screen =
      std::to_string(options_.width) + "x" + std::to_string(options_.height) + "x24";
  std::vector<std::string> args = {"Xvfb",
                                   "-displayfd",
                                   std::to_string(ends[1]),
                                   "-screen",
                                   "0",
                                   screen,
                                   "-dpi",
                                   std::to_string(options_.dpi),
                                   "-noreset",
                                   "+extension",
                                   "RANDR",
                                   "-nolisten",
                                   "tcp"};
  // The pipe's write end stays open across the exec, for -displayfd.
  pid_t pid = Spawn(args, "/dev/null", "/dev/null", dir_.File("xvfb.log"));
  if (pid < 0) {
    close(ends[0]);
    close(ends[1]);
    return util::Error{"fork failed."};
  }
  // With the parent's copy closed, an Xvfb that dies early ends the pipe, and the loop below stops
  // at once instead of waiting out the deadline.
  close(ends[1]);
  pid_ = pid;

  // Xvfb writes the display number to the descriptor once it accepts connections.
  std::string number;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The newline marks a complete number, which may arrive in pieces: "9" and then "9\n" make
  // display 99. The time left is worked out anew each round, so the pieces share one limit of 10
  // seconds.
  while (number.find('\n') == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    struct pollfd wait = {ends[0], POLLIN, 0};
    if (poll(&wait, 1, static_cast<int>(left.count())) <= 0) break;
    char buffer[32];
    ssize_t count = read(ends[0], buffer, sizeof buffer);
    if (count <= 0) break;
    number.append(buffer, static_cast<std::size_t>(count));
  }
  close(ends[0]);
  if (number.find('\n') == std::string::npos) {
    // display_ is still empty here, so Stop leaves DISPLAY untouched. The log file outlives the
    // server and can be read afterwards.
    Stop();
    return util::Error{"Xvfb did not start within 10 seconds:\n" + Log()};
  }
  number_ = std::atoi(number.c_str());
  display_ = ":" + std::to_string(number_);

  // The old value is copied before setenv may invalidate the pointer. hadDisplay_ tells an unset
  // variable from an empty one.
  const char* previous = std::getenv("DISPLAY");
  hadDisplay_ = previous != nullptr;
  previousDisplay_ = previous ? previous : "";
  // Must come before SetUpMonitors, because xrandr finds the server through DISPLAY.
  setenv("DISPLAY", display_.c_str(), 1);

  if (auto monitors = SetUpMonitors(); !monitors) {
    Stop();
    return monitors;
  }
  return util::Ok();
}

util::Status Xvfb::SetUpMonitors() {
  if (options_.monitors != XvfbMonitors::kTwoSideBySide) return util::Ok();
  int half = options_.width / 2;
  // Pixels and millimetres per axis, as xrandr expects. With the default options half is 1920,
  // which is 508 mm at 96 DPI, and 1080 pixels are 285.75 mm, rounded to 286: "1920/508x1080/286".
  std::string geometry = std::to_string(half) + "/" +
                         std::to_string(Millimetres(half, options_.dpi)) + "x" +
                         std::to_string(options_.height) + "/" +
                         std::to_string(Millimetres(options_.height, options_.dpi));
  // The first monitor claims the screen's output; otherwise the automatic monitor stays as a
  // third one.
  auto left = RunChecked({"xrandr", "--setmonitor", "VIRT-L", geometry + "+0+0", "screen"});
  if (!left) return util::Error{"xrandr could not add the left monitor: " + left.error().text};
  auto right = RunChecked(
      {"xrandr", "--setmonitor", "VIRT-R", geometry + "+" + std::to_string(half) + "+0", "none"});
  if (!right) return util::Error{"xrandr could not add the right monitor: " + right.error().text};
  return util::Ok();
}

void Xvfb::Stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  int status = 0;
  bool ended = WaitFor(
      [&] {
        pid_t done = waitpid(pid_, &status, WNOHANG);
        // A waitpid error means there is no child left to wait for, so it ends the wait too.
        return done == pid_ || done < 0;
      },
      std::chrono::seconds(3));
  if (!ended) {
    kill(pid_, SIGKILL);
    waitpid(pid_, &status, 0);
  }
  pid_ = -1;
  // A display name is present only once Start has gone on to replace DISPLAY.
  if (!display_.empty()) {
    if (hadDisplay_) {
      setenv("DISPLAY", previousDisplay_.c_str(), 1);
    } else {
      unsetenv("DISPLAY");
    }
  }
  display_.clear();
  number_ = -1;
}

}  // namespace wayfern::testing
