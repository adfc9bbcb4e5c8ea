// The agent's one log: every line goes to standard error and to Wayfern.log in the data folder.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

#include "util/format.h"
#include "util/result.h"

namespace wayfern::app {

// Rotates a log above 5000000 bytes to path + ".old", then opens path for appending (0600).
// When it cannot be opened, lines go to standard error only, and the error says why. Calling it
// again replaces the file.
util::Status openLog(const std::string& path);

// Writes one finished message as one line with the local time in front.
void logMessage(std::string_view message);

// Formats like util::Format and writes one line; never fails, safe from any thread.
template <typename... A>
void logf(std::string_view format, const A&... args) {
  logMessage(util::Format(format, args...));
}

// The logf above as the function object that other modules receive.
util::Logf LogSink();

// "[MM-DD HH:MM:SS.mmm] message\n".
std::string FormatLogLine(const std::tm& local, int milliseconds, std::string_view message);

}  // namespace wayfern::app
