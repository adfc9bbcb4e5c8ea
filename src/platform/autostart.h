// Starting the agent when the user signs in to the desktop: an XDG autostart entry
// "wayfern.desktop" that runs the program with "--background". Running with administrator rights
// (root), the entry goes into the system-wide folder (the first of $XDG_CONFIG_DIRS, else
// /etc/xdg, then "autostart") and starts the agent for every user; otherwise into the user's own
// ($XDG_CONFIG_HOME, else ~/.config, then "autostart").
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "util/result.h"

namespace wayfern::platform {

// "admin" (the system-wide entry exists), "user" (the user's entry exists) or empty.
std::string Autostart();

// Writes or removes the entry for the executable. Switching on as root writes the system-wide
// entry and removes the user's, so the agent is not started twice; when the system-wide entry
// cannot be written the user's is, and the error says so. Switching off removes both entries
// and never fails.
util::Status SetAutostart(bool on, const std::string& exe);

// The Exec value that runs exe with "--background": the path quoted by the desktop-entry rules,
// so spaces, quotes, backslashes, dollar signs and per cent signs stay one literal argument.
// nullopt for a path with control characters, which an Exec line cannot carry.
std::optional<std::string> AutostartExec(std::string_view exe);

}  // namespace wayfern::platform
