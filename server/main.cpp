// wayfern-server: the reference signalling and account server.
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "admin.h"
#include "util/format.h"

namespace {

// "[12-22 13:04:27.042] server: ..." on standard error, one whole line at a time.
void WriteLogLine(std::string_view message) {
  static std::mutex mutex;
  auto now = std::chrono::system_clock::now();
  std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm local{};
  localtime_r(&seconds, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%m-%d %H:%M:%S", &local);
  std::string line = wayfern::util::Format("[%s.%s] %s\n", stamp,
                                           std::to_string(1000 + millis).substr(1), message);
  std::lock_guard lock(mutex);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

int main(int argc, char** argv) {
  // The database, its journal and setup files hold secrets: nothing this process creates is
  // readable by others.
  umask(077);
  std::vector<std::string> args(argv + 1, argv + argc);
  return wayfern::server::RunCommand(args, wayfern::util::Logf(WriteLogLine));
}
