#include "platform/autostart.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <system_error>

#include "platform/desktop.h"

namespace wayfern::platform {
namespace {

constexpr const char* kEntryName = "wayfern.desktop";

std::string UserFolder() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  if (config && *config == '/') return std::string(config) + "/autostart";
  const char* home = std::getenv("HOME");
  return std::string(home ? home : "") + "/.config/autostart";
}

std::string SystemFolder() {
  const char* dirs = std::getenv("XDG_CONFIG_DIRS");
  std::string first = dirs ? std::string(dirs).substr(0, std::string(dirs).find(':')) : "";
  if (first.empty() || first.front() != '/') first = "/etc/xdg";
  return first + "/autostart";
}

bool Exists(const std::string& path) {
  std::error_code error;
  return std::filesystem::exists(std::filesystem::symlink_status(path, error));
}

void Remove(const std::string& path) { std::remove(path.c_str()); }

std::string Entry(const std::string& exec) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Wayfern\n"
         "Comment=Keeps Wayfern running so orvane can reach this computer.\n"
         "Exec=" +
         exec +
         "\n"
         "Terminal=false\n"
         "NoDisplay=true\n"
         "X-GNOME-Autostart-enabled=true\n";
}

// Replaces the entry atomically; the system-wide one must be readable by every user.
util::Status WriteEntry(const std::string& folder, const std::string& text, mode_t mode) {
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) return util::MakeError("could not create " + folder + ": " + error.message());
  std::string path = folder + "/" + kEntryName;
  std::string temporary = path + ".tmp";
  std::remove(temporary.c_str());
  int file = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (file < 0) return util::MakeError("could not write " + path + ": " + std::strerror(errno));
  fchmod(file, mode);  // the umask must not narrow it
  bool written = write(file, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  bool closed = close(file) == 0;
  if (!written || !closed || std::rename(temporary.c_str(), path.c_str()) != 0) {
    std::string reason = std::strerror(errno);
    Remove(temporary);
    return util::MakeError("could not write " + path + ": " + reason);
  }
  return util::Ok();
}

}  // namespace

std::optional<std::string> AutostartExec(std::string_view exe) {
  std::string exec = "\"";
  for (char c : exe) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::nullopt;
    switch (c) {
      // Inside quotes these four take a backslash; the entry's string escaping then doubles
      // every backslash once more.
      case '"':
      case '`':
      case '$':
        exec += "\\\\";
        exec += c;
        break;
      case '\\':
        exec += "\\\\\\\\";
        break;
      case '%':
        exec += "%%";
        break;
      default:
        exec += c;
    }
  }
  return exec + "\" --background";
}

std::string Autostart() {
  if (Exists(SystemFolder() + "/" + kEntryName)) return "admin";
  if (Exists(UserFolder() + "/" + kEntryName)) return "user";
  return "";
}

util::Status SetAutostart(bool on, const std::string& exe) {
  std::string userEntry = UserFolder() + "/" + kEntryName;
  if (!on) {
    Remove(SystemFolder() + "/" + kEntryName);  // stays without the rights to remove it
    Remove(userEntry);
    return util::Ok();
  }
  auto exec = AutostartExec(exe);
  if (!exec || exe.empty()) {
    return util::MakeError("could not find this program's path for starting at sign-in.");
  }
  std::string text = Entry(*exec);
  if (!IsElevated()) return WriteEntry(UserFolder(), text, 0600);
  util::Status system = WriteEntry(SystemFolder(), text, 0644);
  if (system) {
    Remove(userEntry);
    return util::Ok();
  }
  if (!WriteEntry(UserFolder(), text, 0600)) {
    return util::MakeError("could not register the start-up entry: " + system.error().text);
  }
  return util::MakeError("Wayfern will start at sign-in, but without administrator rights: " +
                         system.error().text);
}

}  // namespace wayfern::platform
