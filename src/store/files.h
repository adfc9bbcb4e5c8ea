// File-system steps shared by the store's files and the secrets key file.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "util/result.h"

namespace wayfern::store {

// Files larger than this are not ours: they are treated as unreadable.
inline constexpr std::size_t kMaxFileSize = 16 * 1024 * 1024;

// The whole of a regular file, or nullopt when it is missing, unreadable, not a regular file or
// larger than maxSize (errno tells which: ENOENT, EISDIR or EINVAL, EFBIG, ...). Never blocks on
// a FIFO or a device.
std::optional<std::string> ReadFileUpTo(const std::string& path, std::size_t maxSize);

// Gives the file at path a second name beside it, path + ".unreadable-" + the local time, so
// that it survives the save that replaces it. Gives that name, or empty when there is no file.
util::Result<std::string> KeepAside(const std::string& path);

// Creates the folder and any missing parents with mode 0700; an existing folder is kept as is.
util::Status MakeFolders(const std::string& path);

// The text of errno as a lower-case phrase for the end of a sentence.
std::string ErrnoText(int error);

}  // namespace wayfern::store
