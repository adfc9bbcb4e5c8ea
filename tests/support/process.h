// Child processes for tests: run a tool and capture what it printed, or keep one running in the
// background until the test ends.
//
//   auto ran = wayfern::testing::RunCommand({"xclip", "-o", "-selection", "clipboard"});
//   ASSERT_TRUE(ran.ok()) << ran.error().text;   // could not start, or did not end in time
//   ran->exitCode; ran->output; ran->errors;
//
//   RunCommand({"xclip", "-i", "-selection", "clipboard"}, {.input = "text"});
//
//   wayfern::testing::ChildProcess xev;          // long-running helper, killed at the end
//   ASSERT_TRUE(xev.Start({"xev", "-root"}).ok());
//   xev.Output();                                // standard output so far
//
//   wayfern::testing::PipedProcess tool;         // driven by lines on its standard input
//   ASSERT_TRUE(tool.Start({"net_bridge", "a", "b"}).ok());
//   tool.Write("stats\n");
//   auto reply = tool.ReadLine(std::chrono::seconds(5));
//
// Programs are looked up in PATH and started with an argument vector (never through a shell),
// with the test's own environment. A program still running when the thread that started it
// ends (a crashed test) is killed by the kernel. Output goes through files, not pipes, so a tool
// that leaves a background child behind (xclip keeps serving its selection) does not hold the call
// up.
#pragma once

#include <sys/types.h>
#include <chrono>
#include <ctime>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/temp_dir.h"
#include "util/result.h"

namespace wayfern::testing {

// The whole content of a file; empty when it cannot be read.
std::string ReadWholeFile(const std::string& path);

// Forks and execs args with standard streams from and to the given files (an empty path leaves
// that stream closed), in a process group of its own that the kernel ends with the starting
// thread; -1 when it cannot fork. Descriptors without FD_CLOEXEC stay open in the program.
pid_t Spawn(const std::vector<std::string>& args, const std::string& inputPath,
            const std::string& outputPath, const std::string& errorPath);

struct CommandOptions {
  std::string input = {};  // written to the program's standard input
  std::chrono::milliseconds limit = std::chrono::seconds(10);
};

struct CommandResult {
  int exitCode = -1;  // the exit status, or 128 + signal number when a signal ended it
  std::string output;
  std::string errors;
};

// Runs the program to its end; fails when it cannot be started or runs longer than the limit
// (then it is killed).
util::Result<CommandResult> RunCommand(const std::vector<std::string>& args,
                                       const CommandOptions& options = {});

// Like RunCommand, but a non-zero exit is an error too; gives the standard output.
util::Result<std::string> RunChecked(const std::vector<std::string>& args,
                                     const CommandOptions& options = {});

class ChildProcess {
 public:
  ChildProcess() = default;
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Starts the program with standard input from /dev/null and its output into files of its own.
  util::Status Start(const std::vector<std::string>& args);
  // Ends it with SIGTERM, then SIGKILL after the grace time. Does nothing when it is not running.
  void Stop(std::chrono::milliseconds grace = std::chrono::seconds(2));
  // True while the program has not ended; collects its status once it has.
  bool Running();
  // Waits until it ends by itself; false when it is still running after the limit.
  bool WaitForExit(std::chrono::milliseconds limit);
  int exitCode() const { return exitCode_; }
  pid_t pid() const { return pid_; }

  std::string Output() const;
  std::string Errors() const;

 private:
  TempDir dir_;
  pid_t pid_ = -1;
  int exitCode_ = -1;
};

// A program whose standard input and output are pipes to this process (named pipes in a folder
// of its own); its standard error goes to a file. Writing is thread-safe; one thread reads.
class PipedProcess {
 public:
  PipedProcess() = default;
  ~PipedProcess();
  PipedProcess(const PipedProcess&) = delete;
  PipedProcess& operator=(const PipedProcess&) = delete;

  // Starts the program and opens both pipes. Writes to a program that has ended fail instead of
  // raising SIGPIPE.
  util::Status Start(const std::vector<std::string>& args);
  // Writes all of the text to the program's input.
  util::Status Write(std::string_view text);
  // Blocks until the program writes something; 0 once its output has ended.
  ssize_t Read(char* buffer, std::size_t size);
  // The next line without its newline, waiting up to the limit; nullopt at the end of the output
  // or when the limit passes. Not to be mixed with Read.
  std::optional<std::string> ReadLine(std::chrono::milliseconds limit);
  // Ends the program's input, gives it `grace` to end by itself, then kills its process group.
  // A thread blocked in Read returns once the program has gone.
  void Stop(std::chrono::milliseconds grace);
  bool running() const { return pid_ > 0; }
  std::string Errors() const;

 private:
  TempDir dir_;
  pid_t pid_ = -1;
  std::mutex writeMutex_;  // input_
  int input_ = -1;
  int output_ = -1;
  std::string lines_;  // read but not yet taken by ReadLine
};

// Waits until the condition holds or the limit passes, checking every 5 ms; gives the last result.
// The default limit allows for a loaded two-core machine; waits end as soon as the condition holds.
template <typename Condition>
bool WaitFor(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(15)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return condition();
    struct timespec pause = {0, 5'000'000};
    nanosleep(&pause, nullptr);
  }
  return true;
}

}  // namespace wayfern::testing
