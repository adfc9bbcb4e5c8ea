/*
 * Starts programs with fork and exec and collects their results. Spawn is the common base:
 * RunCommand uses it with plain files and waits for the end, ChildProcess leaves the program
 * running with its output in files, and PipedProcess passes named pipes so that the test can
 * converse with it. Once waitpid has collected a child, the two classes set pid_ to -1, so a
 * process id the system may hand out again is never signalled.
 */
#include "support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>
#include <fstream>
#include <sstream>
#include <utility>

namespace wayfern::testing {
namespace {

// Follows the shell's convention: exit status 3 gives 3, death by SIGKILL (9) gives 137.
int ExitCodeOf(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

void KillGroup(pid_t pid, int signal) {
  // A negative id addresses the whole group. That fails while a fresh child has not yet reached
  // setpgid, and then the process alone is signalled.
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
  // execvp wants mutable strings, and argv points into this copy, so the copy must not change
  // afterwards. Both are built before the fork, which spares the child memory allocation: in a
  // threaded parent another thread could have held the allocator's lock.
  std::vector<std::string> copy = args;
  std::vector<char*> argv;
  for (auto& arg : copy) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = fork();
  // The parent leaves here with the child's id, or with -1 when fork failed; everything below runs
  // in the child.
  if (pid != 0) return pid;
  const std::pair<const std::string*, int> streams[] = {
      {&inputPath, STDIN_FILENO}, {&outputPath, STDOUT_FILENO}, {&errorPath, STDERR_FILENO}};
  int opened[3];
  for (int i = 0; i < 3; ++i) {
    const std::string& path = *streams[i].first;
    opened[i] = path.empty() ? -1
                : i == 0     ? open(path.c_str(), O_RDONLY)
                             : open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // _exit skips the exit handlers and stdio buffers inherited from the parent, which would
    // otherwise run or be flushed twice.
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
    // The originals are spare once duplicated. Numbers 0 to 2 are left alone because they are the
    // standard streams.
    if (fd > STDERR_FILENO) close(fd);
  }
  // A new process group, so that stopping the program also reaches what it started.
  setpgid(0, 0);
  // Ends with the test even when the test crashes (strictly: with the thread that started it).
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  // Tests ignore SIGPIPE; programs start with the default, as a user would start them.
  signal(SIGPIPE, SIG_DFL);
  execvp(argv[0], argv.data());
  // Reached only when execvp failed; RunCommand turns status 127 into an error.
  _exit(127);
}

util::Result<CommandResult> RunCommand(const std::vector<std::string>& args,
                                       const CommandOptions& options) {
  if (args.empty()) return util::Error{"No program to run."};
  TempDir dir;
  std::string input = dir.File("in");
  {
    // The input is written in full before the start, so the program meets end of file right after
    // it and cannot block on a full pipe.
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
    // Collects the killed child so that no zombie stays, and lets its error output be complete
    // before it is read.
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
  // Running also collects a program that has ended, so the same object can start another one.
  // Spawn truncates the files, so Output and Errors then show the new run only.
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
  // Zero means the child exists but has not ended. Any other result settles the matter: the status
  // is stored, or -1 if it could not be had.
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
  // WaitForExit has already collected the status and cleared pid_ when it returns true.
  if (WaitForExit(grace)) return;
  KillGroup(pid_, SIGKILL);
  int status = 0;
  waitpid(pid_, &status, 0);
  exitCode_ = ExitCodeOf(status);
  pid_ = -1;
}

std::string ChildProcess::Output() const { return ReadWholeFile(dir_.File("out")); }

std::string ChildProcess::Errors() const { return ReadWholeFile(dir_.File("err")); }

PipedProcess::~PipedProcess() {
  Stop(std::chrono::milliseconds(500));
  // Stop leaves this end open because another thread may still be blocked in Read on it.
  if (output_ >= 0) close(output_);
}

util::Status PipedProcess::Start(const std::vector<std::string>& args) {
  if (args.empty()) return util::Error{"No program to run."};
  if (pid_ > 0) return util::Error{args[0] + " already runs."};
  // This holds for the whole process; Spawn restores the default in each child.
  std::signal(SIGPIPE, SIG_IGN);
  std::string in = dir_.File("in"), out = dir_.File("out");
  // The pipes must exist before the start, since Spawn would otherwise create a regular file for
  // the output.
  if (mkfifo(in.c_str(), 0600) != 0 || mkfifo(out.c_str(), 0600) != 0) {
    return util::Error{"Could not make the pipes to " + args[0] + "."};
  }
  pid_ = Spawn(args, in, out, dir_.File("err"));
  if (pid_ < 0) return util::Error{"Could not start " + args[0] + "."};
  // The child opens its standard input first, then its output: open them in the same order.
  input_ = open(in.c_str(), O_WRONLY | O_CLOEXEC);
  // Opening one end of a named pipe waits for the other, so opposite orders would leave both
  // processes waiting. O_CLOEXEC keeps later children from holding the write end, which would stop
  // the program from seeing its input end.
  output_ = open(out.c_str(), O_RDONLY | O_CLOEXEC);
  if (input_ < 0 || output_ < 0) return util::Error{"Could not open the pipes to " + args[0] + "."};
  return util::Ok();
}

util::Status PipedProcess::Write(std::string_view text) {
  // Keeps one text together when it takes several writes, and keeps Stop from closing the
  // descriptor in between.
  std::lock_guard lock(writeMutex_);
  if (input_ < 0) return util::Error{"The program is not running."};
  for (std::size_t done = 0; done < text.size();) {
    ssize_t wrote = write(input_, text.data() + done, text.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return util::Error{"The program is gone."};
    // A write may take only part: if 6 of 10 bytes went, the next round sends the remaining 4.
    done += static_cast<std::size_t>(wrote);
  }
  return util::Ok();
}

ssize_t PipedProcess::Read(char* buffer, std::size_t size) {
  for (;;) {
    ssize_t got = read(output_, buffer, size);
    if (got < 0 && errno == EINTR) continue;
    // Read errors are reported as the end of the output.
    return got < 0 ? 0 : got;
  }
}

std::optional<std::string> PipedProcess::ReadLine(std::chrono::milliseconds limit) {
  // Fixed once, so output arriving in small pieces does not extend the limit.
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Buffered lines come first, without a look at the clock. With "ok\nrea" buffered this returns
    // "ok" and keeps "rea" for the next call.
    if (std::size_t end = lines_.find('\n'); end != std::string::npos) {
      std::string line = lines_.substr(0, end);
      lines_.erase(0, end + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    struct pollfd wait = {output_, POLLIN, 0};
    // On a timeout an unfinished line stays in lines_ and a later call can complete it.
    if (left.count() <= 0 || poll(&wait, 1, static_cast<int>(left.count())) <= 0) {
      return std::nullopt;
    }
    char buffer[4096];
    ssize_t got = Read(buffer, sizeof buffer);
    if (got <= 0) return std::nullopt;
    lines_.append(buffer, static_cast<std::size_t>(got));
  }
}

void PipedProcess::Stop(std::chrono::milliseconds grace) {
  {
    std::lock_guard lock(writeMutex_);
    // Closing the pipe is the request to end: the program reads end of file. The lock is released
    // before the wait, so a concurrent Write fails at once instead of blocking.
    if (input_ >= 0) close(input_);
    input_ = -1;
  }
  if (pid_ <= 0) return;
  int status = 0;
  if (!WaitFor([&] { return waitpid(pid_, &status, WNOHANG) != 0; }, grace)) {
    KillGroup(pid_, SIGKILL);
    waitpid(pid_, &status, 0);
  }
  pid_ = -1;
}

std::string PipedProcess::Errors() const { return ReadWholeFile(dir_.File("err")); }

}  // namespace wayfern::testing
