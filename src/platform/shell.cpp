#include "platform/shell.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <thread>

extern char** environ;

namespace wayfern::platform {
namespace {

// The session's runtime folder, else a folder of this user's own under /tmp.
std::string LockFolder() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime && *runtime) return runtime;
  std::string fallback = "/tmp/wayfern-" + std::to_string(geteuid());
  mkdir(fallback.c_str(), 0700);  // one that exists already is checked like any other
  return fallback;
}

// The folder, opened only when it is a real folder of this user that nobody else can write
// to: otherwise another user could hold the lock, or swap the file under it. -1 when refused.
int OpenLockFolder(const std::string& path) {
  int folder = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (folder < 0) return -1;
  struct stat info;
  if (fstat(folder, &info) != 0 || info.st_uid != geteuid() ||
      (info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    close(folder);
    return -1;
  }
  return folder;
}

}  // namespace

std::string InstanceName(const std::string& dataFolder) {
  struct stat info;
  if (stat(dataFolder.c_str(), &info) != 0) return {};
  char name[64];
  std::snprintf(name, sizeof name, "wayfern-%jx-%jx", static_cast<uintmax_t>(info.st_dev),
                static_cast<uintmax_t>(info.st_ino));
  return name;
}

std::string RuntimeFile(const std::string& name) {
  std::string path = LockFolder();
  int folder = OpenLockFolder(path);
  if (folder < 0) return {};
  close(folder);
  return path + "/" + name;
}

bool SingleInstance(const std::string& dataFolder) {
  static std::mutex mutex;
  static int held = -1;  // never closed: the lock lasts as long as the process
  std::lock_guard guard(mutex);
  if (held >= 0) return false;
  std::string name = InstanceName(dataFolder);
  if (name.empty()) return false;
  name += ".lock";
  int folder = OpenLockFolder(LockFolder());
  if (folder < 0) return false;
  // Close-on-exec, so that a browser started from here does not keep the lock after we exit.
  int file = openat(folder, name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  close(folder);
  if (file < 0) return false;
  int locked;
  do {
    locked = flock(file, LOCK_EX | LOCK_NB);
  } while (locked != 0 && errno == EINTR);
  if (locked == 0) {
    held = file;
    return false;
  }
  bool taken = errno == EWOULDBLOCK;
  close(file);
  return taken;
}

std::string ComputerName() {
  char name[HOST_NAME_MAX + 1] = {};
  if (gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

void OpenURL(const std::string& url) {
  // The agent blocks SIGINT and SIGTERM for its own handling and may ignore SIGPIPE; none of
  // that is meant for the browser, so the child starts with a clean signal state.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int number : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD}) {
    sigaddset(&defaults, number);
  }
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::string program = "xdg-open";
  std::string argument = url;
  char* argv[] = {program.data(), argument.data(), nullptr};
  pid_t child = 0;
  int failed = posix_spawnp(&child, program.c_str(), nullptr, &attributes, argv, environ);
  posix_spawnattr_destroy(&attributes);
  if (failed != 0) return;

  // xdg-open can stay until the browser it started ends; reap it on the side.
  try {
    std::thread([child] {
      while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error&) {
    // Without a thread the child stays a zombie until the agent exits; nothing worse.
  }
}

std::string ExecutablePath() {
  std::error_code error;
  std::filesystem::path path = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::string() : path.string();
}

std::string PlatformName() { return "Linux"; }

std::string AbsolutePath(const std::string& path) {
  if (path.empty()) return path;
  // Not normalised: "link/../file" must keep meaning what it means to the kernel.
  std::error_code error;
  std::filesystem::path absolute = std::filesystem::absolute(path, error);
  return error ? path : absolute.string();
}

}  // namespace wayfern::platform
