// Small shell functions of the desktop session: single instance, the computer's name, opening
// a URL in the user's browser, and the program's own path and platform name.
#pragma once

#include <string>

namespace wayfern::platform {

// True when another agent of this user already runs on the data folder, the one its second
// start hands over to. The first caller takes an exclusive lock on InstanceName(dataFolder) +
// ".lock" in the session's runtime folder (below) and keeps it for the life of the process;
// later calls in the same process give false. A runtime folder that is refused, a data folder
// that cannot be examined and every other failure give false, so the agent runs without the
// guard.
bool SingleInstance(const std::string& dataFolder);

// "wayfern-<device>-<inode>" with the data folder's numbers in hexadecimal, so that every path
// to one folder gives one name; empty when the folder cannot be examined.
std::string InstanceName(const std::string& dataFolder);

// The path of name in the session's runtime folder: $XDG_RUNTIME_DIR, else /tmp/wayfern-<uid>
// (created 0700). Empty when that folder is a symbolic link, belongs to another user or is
// writable by others.
std::string RuntimeFile(const std::string& name);

// This computer's host name, the default device name.
std::string ComputerName();

// Asks the desktop to open the URL (xdg-open, started with an argument vector, never through
// a shell). Returns at once; the result is not examined and the child is reaped.
void OpenURL(const std::string& url);

// The path of the running executable; empty when it cannot be found.
std::string ExecutablePath();

// The platform name shown to users ("Wayfern for Linux").
std::string PlatformName();

// The path made absolute against the current directory; unchanged when that fails.
std::string AbsolutePath(const std::string& path);

}  // namespace wayfern::platform
