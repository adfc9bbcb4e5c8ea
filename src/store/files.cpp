#include "store/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "store/store.h"
#include "util/format.h"

namespace wayfern::store {
namespace {

// Closes the descriptor on every path out of a function.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  int get() const { return fd_; }
  // Closes now and reports the close error, which can carry a delayed write error.
  int close() {
    int result = ::close(fd_);
    fd_ = -1;
    return result;
  }

 private:
  int fd_;
};

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t written = ::write(fd, data.data(), data.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

util::Error WriteError(const std::string& path, int error) {
  return util::MakeError(
      util::Format("The file %s could not be written: %s.", path, ErrnoText(error)));
}

std::string ParentOf(const std::string& path) {
  std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

std::string ErrnoText(int error) {
  std::string text = std::strerror(error);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' && (text.size() < 2 || text[1] > 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

std::optional<std::string> ReadFileUpTo(const std::string& path, std::size_t maxSize) {
  // Non-blocking, so that a FIFO or a device put in the file's place cannot hold the caller up.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (fd.get() < 0) return std::nullopt;
  struct stat info;
  if (::fstat(fd.get(), &info) != 0) return std::nullopt;
  if (!S_ISREG(info.st_mode)) {
    errno = S_ISDIR(info.st_mode) ? EISDIR : EINVAL;
    return std::nullopt;
  }
  std::string data;
  char buffer[65536];
  for (;;) {
    ssize_t count = ::read(fd.get(), buffer, sizeof buffer);
    if (count < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (count == 0) return data;
    if (data.size() + static_cast<std::size_t>(count) > maxSize) {
      errno = EFBIG;
      return std::nullopt;
    }
    data.append(buffer, static_cast<std::size_t>(count));
  }
}

util::Status MakeFolders(const std::string& path) {
  if (path.empty()) return util::Ok();
  for (std::size_t end = path.find('/', 1);; end = path.find('/', end + 1)) {
    std::string prefix = path.substr(0, end);
    if (!prefix.empty() && prefix.back() != '/' && ::mkdir(prefix.c_str(), 0700) != 0 &&
        errno != EEXIST) {
      return util::MakeError(
          util::Format("The folder %s could not be created: %s.", prefix, ErrnoText(errno)));
    }
    if (end == std::string::npos) break;
  }
  struct stat info;
  if (::stat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
    return util::MakeError(
        util::Format("The folder %s could not be created: %s.", path, ErrnoText(ENOTDIR)));
  }
  return util::Ok();
}

util::Status writeAtomic(const std::string& path, std::string_view data) {
  std::string temporary = path + ".tmp";
  Fd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (fd.get() < 0) return WriteError(temporary, errno);
  // A leftover .tmp from an older run may carry other mode bits.
  if (::fchmod(fd.get(), 0600) != 0 || !WriteAll(fd.get(), data) || ::fsync(fd.get()) != 0 ||
      fd.close() != 0) {
    int error = errno;
    ::unlink(temporary.c_str());
    return WriteError(temporary, error);
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    int error = errno;
    ::unlink(temporary.c_str());
    return WriteError(path, error);
  }
  // Make the rename itself durable; a failure here leaves a complete file either way.
  Fd folder(::open(ParentOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.get() >= 0) ::fsync(folder.get());
  return util::Ok();
}

util::Result<std::string> KeepAside(const std::string& path) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
  const std::string base = path + ".unreadable-" + stamp;
  for (int attempt = 1; attempt <= 100; ++attempt) {
    std::string aside = attempt == 1 ? base : base + "-" + std::to_string(attempt);
    // A second name for the same file keeps it in place until the save replaces it; where the
    // file system has no hard links, the file moves instead.
    if (::link(path.c_str(), aside.c_str()) == 0) return aside;
    if (errno == EEXIST) continue;
    if (errno == ENOENT) return std::string();
    struct stat info;
    if (::lstat(aside.c_str(), &info) == 0) continue;
    if (::rename(path.c_str(), aside.c_str()) == 0) return aside;
    if (errno == ENOENT) return std::string();
    return util::MakeError(util::Format("The file %s could not be kept aside as %s: %s.", path,
                                        aside, ErrnoText(errno)));
  }
  return util::MakeError(
      util::Format("The file %s could not be kept aside: %s.", path, ErrnoText(EEXIST)));
}

}  // namespace wayfern::store
