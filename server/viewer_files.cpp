#include "viewer_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include "util/format.h"

namespace wayfern::server {
namespace {

constexpr off_t kFileLimit = 8 << 20;
constexpr std::size_t kTotalLimit = 32 << 20;

std::string_view ContentType(std::string_view name) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".map", "application/json"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".ico", "image/x-icon"},
      {".json", "application/json"},
  };
  for (auto [extension, type] : kTypes) {
    if (name.ends_with(extension)) return type;
  }
  return "application/octet-stream";
}

// Names a request may ask for: letters, digits and ".-_", not starting with a dot.
bool ServableName(std::string_view name) {
  if (name.empty() || name.size() > 128 || name[0] == '.') return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

util::Result<ViewerFiles> ViewerFiles::Load(const std::string& folder) {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(folder.c_str()), closedir);
  if (!dir) {
    return util::Error{util::Format("The viewer folder %q cannot be read.", folder)};
  }
  ViewerFiles files;
  std::size_t total = 0;
  while (dirent* entry = readdir(dir.get())) {
    std::string name = entry->d_name;
    if (!ServableName(name)) continue;
    // O_NOFOLLOW: a link in the folder is not served, whatever it points to.
    int fd = openat(dirfd(dir.get()), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat info {};
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
      close(fd);
      continue;
    }
    if (info.st_size > kFileLimit || total + info.st_size > kTotalLimit) {
      close(fd);
      return util::Error{util::Format("The viewer file %q is too large to serve.", name)};
    }
    std::string body(static_cast<std::size_t>(info.st_size), '\0');
    std::size_t done = 0;
    while (done < body.size()) {
      ssize_t n = read(fd, body.data() + done, body.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    close(fd);
    if (done != body.size()) {
      return util::Error{util::Format("The viewer file %q could not be read.", name)};
    }
    total += done;
    files.files_[name] = ViewerFile{std::string(ContentType(name)), std::move(body)};
  }
  if (files.files_.find("index.html") == files.files_.end()) {
    return util::Error{util::Format("The viewer folder %q has no index.html.", folder)};
  }
  return files;
}

const ViewerFile* ViewerFiles::Find(std::string_view target) const {
  std::string_view path = target.substr(0, target.find('?'));
  if (path == "/") path = "/index.html";
  if (!path.starts_with('/')) return nullptr;
  path.remove_prefix(1);
  if (!ServableName(path)) return nullptr;
  auto found = files_.find(path);
  return found == files_.end() ? nullptr : &found->second;
}

}  // namespace wayfern::server
