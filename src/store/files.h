// File-system steps shared by the store's files and the secrets key file.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "util/result.h"

namespace wayfern::store {

// Files larger than this are not ours: they are treated as unreadable.
inline constexpr std::size_t kMaxFileSize = 16 * 1024 * 1024;

// The whole file, or nullopt when it is missing, unreadable or larger than maxSize (errno tells
// which).
std::optional<std::string> ReadFileUpTo(const std::string& path, std::size_t maxSize);

// Creates the folder and any missing parents with mode 0700; an existing folder is kept as is.
util::Status MakeFolders(const std::string& path);

// The text of errno as a lower-case phrase for the end of a sentence.
std::string ErrnoText(int error);

}  // namespace wayfern::store
