#include "support/process.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>
#include <fstream>
#include <sstream>
#include <utility>

namespace wayfern::testing {
namespace {

int ExitCodeOf(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

void KillGroup(pid_t pid, int signal) {
  if (kill(-pid, signal) != 0) kill(pid, signal);
}

}  // namespace

std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

pid_t Spawn(const std::vector<std::string>& args, const std::string& inputPath,
            const std::string& outputPath, const std::string& errorPath) {
  if (args.empty()) return -1;
  std::vector<std::string> copy = args;
  std::vector<char*> argv;
  for (auto& arg : copy) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = fork();
  if (pid != 0) return pid;
  const std::pair<const std::string*, int> streams[] = {
      {&inputPath, STDIN_FILENO}, {&outputPath, STDOUT_FILENO}, {&errorPath, STDERR_FILENO}};
  int opened[3];
  for (int i = 0; i < 3; ++i) {
    const std::string& path = *streams[i].first;
    opened[i] = path.empty() ? -1
                : i == 0     ? open(path.c_str(), O_RDONLY)
                             : open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (!path.empty() && opened[i] < 0) _exit(126);
  }
  for (int i = 0; i < 3; ++i) {
    if (opened[i] >= 0) {
      dup2(opened[i], streams[i].second);
    } else {
      close(streams[i].second);
    }
  }
  for (int fd : opened) {
    if (fd > STDERR_FILENO) close(fd);
  }
  // A new process group, so that stopping the program also reaches what it started.
  setpgid(0, 0);
  // Ends with the test even when the test crashes (strictly: with the thread that started it).
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  // Tests ignore SIGPIPE; programs start with the default, as a user would start them.
  signal(SIGPIPE, SIG_DFL);
  execvp(argv[0], argv.data());
  _exit(127);
}

util::Result<CommandResult> RunCommand(const std::vector<std::string>& args,
                                       const CommandOptions& options) {
  if (args.empty()) return util::Error{"No program to run."};
  TempDir dir;
  std::string input = dir.File("in");
  {
    std::ofstream out(input, std::ios::binary);
    out << options.input;
    if (!out) return util::Error{"Could not write the input of " + args[0] + "."};
  }
  pid_t pid = Spawn(args, input, dir.File("out"), dir.File("err"));
  if (pid < 0) return util::Error{"Could not start " + args[0] + "."};
  int status = 0;
  bool ended = WaitFor(
      [&] {
        pid_t done = waitpid(pid, &status, WNOHANG);
        return done == pid || done < 0;
      },
      options.limit);
  if (!ended) {
    KillGroup(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return util::Error{args[0] + " did not end within " + std::to_string(options.limit.count()) +
                       " ms:\n" + ReadWholeFile(dir.File("err"))};
  }
  CommandResult result;
  result.exitCode = ExitCodeOf(status);
  result.output = ReadWholeFile(dir.File("out"));
  result.errors = ReadWholeFile(dir.File("err"));
  if (result.exitCode == 127) return util::Error{"Could not run " + args[0] + "."};
  return result;
}

util::Result<std::string> RunChecked(const std::vector<std::string>& args,
                                     const CommandOptions& options) {
  auto ran = RunCommand(args, options);
  if (!ran) return ran.error();
  if (ran->exitCode != 0) {
    return util::Error{args[0] + " ended with status " + std::to_string(ran->exitCode) + ":\n" +
                       ran->errors};
  }
  return ran->output;
}

ChildProcess::~ChildProcess() { Stop(std::chrono::milliseconds(500)); }

util::Status ChildProcess::Start(const std::vector<std::string>& args) {
  if (args.empty()) return util::Error{"No program to run."};
  if (Running()) return util::Error{"The child process is already running."};
  pid_t pid = Spawn(args, "/dev/null", dir_.File("out"), dir_.File("err"));
  if (pid < 0) return util::Error{"Could not start " + args[0] + "."};
  pid_ = pid;
  exitCode_ = -1;
  return util::Ok();
}

bool ChildProcess::Running() {
  if (pid_ <= 0) return false;
  int status = 0;
  pid_t done = waitpid(pid_, &status, WNOHANG);
  if (done == 0) return true;
  exitCode_ = done == pid_ ? ExitCodeOf(status) : -1;
  pid_ = -1;
  return false;
}

bool ChildProcess::WaitForExit(std::chrono::milliseconds limit) {
  return WaitFor([&] { return !Running(); }, limit);
}

void ChildProcess::Stop(std::chrono::milliseconds grace) {
  if (!Running()) return;
  KillGroup(pid_, SIGTERM);
  if (WaitForExit(grace)) return;
  KillGroup(pid_, SIGKILL);
  int status = 0;
  waitpid(pid_, &status, 0);
  exitCode_ = ExitCodeOf(status);
  pid_ = -1;
}

std::string ChildProcess::Output() const { return ReadWholeFile(dir_.File("out")); }

std::string ChildProcess::Errors() const { return ReadWholeFile(dir_.File("err")); }

}  // namespace wayfern::testing
