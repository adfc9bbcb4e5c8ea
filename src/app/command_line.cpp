#include "app/command_line.h"

#include <algorithm>
#include <cctype>

namespace wayfern::app {
namespace {

bool HasSetupSuffix(const std::string& argument) {
  static constexpr std::string_view kSuffix = ".wayfern";
  if (argument.size() < kSuffix.size()) return false;
  return std::equal(kSuffix.begin(), kSuffix.end(), argument.end() - kSuffix.size(),
                    [](char expected, char actual) {
                      return expected == std::tolower(static_cast<unsigned char>(actual));
                    });
}

}  // namespace

CommandLine ParseCommandLine(std::span<const std::string> arguments) {
  CommandLine line;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    if (argument == "--version") {
      line.version = true;
      return line;
    }
    if (argument == "--background") {
      line.background = true;
    } else if (argument == "--import") {
      if (i + 1 < arguments.size()) line.importPath = arguments[++i];
    } else if (argument == "--install-autostart") {
      line.autostart = AutostartChange::On;
    } else if (argument == "--remove-autostart") {
      line.autostart = AutostartChange::Off;
    } else if (argument == "--selftest") {
      line.selfTest = true;
    } else if (HasSetupSuffix(argument)) {
      line.importPath = argument;
    }
  }
  return line;
}

}  // namespace wayfern::app
