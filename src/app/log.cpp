#include "app/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <mutex>

#include "store/files.h"

namespace wayfern::app {
namespace {

constexpr off_t kRotateAbove = 5000000;

// The open log file and the lock that keeps each line's two writes together.
struct LogState {
  std::mutex mu;
  int fd = -1;
};

LogState& State() {
  // Never destroyed: threads may still log while the process exits.
  static LogState* state = new LogState;
  return *state;
}

// Write errors are ignored: a log line is never worth failing for.
void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t written = ::write(fd, data.data(), data.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    data.remove_prefix(static_cast<std::size_t>(written));
  }
}

}  // namespace

util::Status openLog(const std::string& path) {
  struct stat info;
  if (::stat(path.c_str(), &info) == 0 && info.st_size > kRotateAbove) {
    std::string old = path + ".old";
    ::rename(path.c_str(), old.c_str());
  }
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  int error = errno;
  {
    LogState& state = State();
    std::lock_guard lock(state.mu);
    if (state.fd >= 0) ::close(state.fd);
    state.fd = fd;
  }
  if (fd >= 0) return util::Ok();
  return util::MakeError(
      util::Format("The log file %s could not be opened: %s.", path, store::ErrnoText(error)));
}

std::string FormatLogLine(const std::tm& local, int milliseconds, std::string_view message) {
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "[%02d-%02d %02d:%02d:%02d.%03d] ", local.tm_mon + 1,
                local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, milliseconds);
  std::string line = stamp;
  line.append(message);
  line.push_back('\n');
  return line;
}

void logMessage(std::string_view message) {
  auto now = std::chrono::system_clock::now();
  std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  auto sinceEpoch = now.time_since_epoch();
  int milliseconds = static_cast<int>(
      std::chrono::duration_cast<std::chrono::milliseconds>(sinceEpoch).count() % 1000);
  if (milliseconds < 0) milliseconds += 1000;
  std::tm local{};
  localtime_r(&seconds, &local);
  std::string line = FormatLogLine(local, milliseconds, message);

  LogState& state = State();
  std::lock_guard lock(state.mu);
  WriteAll(STDERR_FILENO, line);
  if (state.fd >= 0) WriteAll(state.fd, line);
}

util::Logf LogSink() {
  return util::Logf([](std::string_view message) { logMessage(message); });
}

}  // namespace wayfern::app
