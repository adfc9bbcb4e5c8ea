// The browser viewer's files, served at the server's root from one folder (the bundle the
// viewer's build writes). They are read once at start, so a request never touches the file
// system, and only names in the folder itself are served: no paths, no hidden files, no links.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "util/result.h"

namespace wayfern::server {

struct ViewerFile {
  std::string contentType;
  std::string body;
};

// What every answer with a viewer file carries: the page may load only its own scripts and
// styles, talk only to this server, and be framed by nobody.
inline constexpr std::string_view kViewerPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
    "connect-src 'self'; media-src 'self' blob:; worker-src 'self'; base-uri 'none'; "
    "form-action 'none'; frame-ancestors 'none'";

class ViewerFiles {
 public:
  // Reads the regular files of the folder (at most 8 MiB each, 32 MiB in all).
  static util::Result<ViewerFiles> Load(const std::string& folder);

  // The file for a request target ("/" is index.html; the query is ignored), or null.
  const ViewerFile* Find(std::string_view target) const;
  bool empty() const { return files_.empty(); }

 private:
  std::map<std::string, ViewerFile, std::less<>> files_;
};

}  // namespace wayfern::server
