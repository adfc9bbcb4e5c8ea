// The agent's command line, parsed before anything else happens.
#pragma once

#include <span>
#include <string>

namespace wayfern::app {

enum class AutostartChange { None, On, Off };

struct CommandLine {
  bool background = false;
  std::string importPath;
  AutostartChange autostart = AutostartChange::None;
  bool selfTest = false;
  // "--version" was seen: print the version and stop; later arguments were not examined.
  bool version = false;

  bool operator==(const CommandLine&) const = default;
};

// Arguments after the program name, left to right; unknown ones are ignored and a later option
// wins over an earlier one.
CommandLine ParseCommandLine(std::span<const std::string> arguments);

}  // namespace wayfern::app
