// Setup files: a server address and an access key handed out by an administrator. The file is
// deleted after a successful import from a path, because it holds the key.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "host/host.h"

namespace wayfern::host {
namespace {

constexpr std::string_view kNotASetupFile = "That is not a Wayfern setup file.";
constexpr std::string_view kUnreadable = "Could not read that file.";
constexpr std::size_t kMinAccessKey = 16;
// Real setup files are a few hundred bytes; anything this large is something else.
constexpr std::size_t kMaxSetupFile = 64 * 1024;

// A text member, or nullopt when it is there with another type.
std::optional<std::string> TextMember(const util::Json& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::string();
  if (!it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

enum class ReadOutcome { Read, Unreadable, TooLarge };

// Reads a regular file only: devices, pipes and folders are refused without blocking on them.
ReadOutcome ReadRegularFile(const std::string& path, std::string& contents) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return ReadOutcome::Unreadable;
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    return ReadOutcome::Unreadable;
  }
  contents.clear();
  char buffer[8192];
  while (true) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return ReadOutcome::Unreadable;
    }
    if (n == 0) break;
    contents.append(buffer, static_cast<std::size_t>(n));
    if (contents.size() > kMaxSetupFile) {
      ::close(fd);
      return ReadOutcome::TooLarge;
    }
  }
  ::close(fd);
  return ReadOutcome::Read;
}

}  // namespace

util::Status Host::ImportSetup(std::string_view data) {
  auto object = util::ParseJsonObject(data);
  if (!object) return util::MakeError(std::string(kNotASetupFile));
  auto server = TextMember(*object, "server");
  auto accessKey = TextMember(*object, "accessKey");
  if (!server || !accessKey || !proto::ValidateServer(*server) ||
      accessKey->size() < kMinAccessKey) {
    return util::MakeError(std::string(kNotASetupFile));
  }
  settings_.ServerURL = *server;
  secrets_.AccessKey = *accessKey;
  // A setup file replaces an e-mail sign-in; the account server is not told.
  forgetSignIn();
  save();
  logf_("app: setup file loaded");
  connect();
  changed();
  return util::Ok();
}

util::Status Host::ImportSetupFile(const std::string& path) {
  std::string contents;
  switch (ReadRegularFile(path, contents)) {
    case ReadOutcome::Unreadable:
      return util::MakeError(std::string(kUnreadable));
    case ReadOutcome::TooLarge:
      return util::MakeError(std::string(kNotASetupFile));
    case ReadOutcome::Read:
      break;
  }
  if (auto imported = ImportSetup(contents); !imported) return imported;
  ::unlink(path.c_str());
  return util::Ok();
}

}  // namespace wayfern::host
