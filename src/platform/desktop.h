// Start-up of the native layer, questions and messages for the person at the computer, power
// requests and the process's rights.
#pragma once

#include <string_view>

#include "util/clock.h"
#include "util/result.h"

namespace wayfern::platform {

// Once, before any other platform call.
void Init();

// Texts: NUL characters cannot cross the native interface and are left out.

// A Yes/No question with No as the default; true only when the person chose Yes before the
// time-out (whole milliseconds). An error when it could not be shown at all: then nobody
// answered. Blocks the calling thread.
util::Result<bool> Ask(std::string_view title, std::string_view text, util::Duration timeout);
// Blocks the calling thread until the message is dismissed.
void Notify(std::string_view title, std::string_view text);

// Whether the computer, and its display, must stay awake.
void KeepAwake(bool system, bool display);
// Turns the display back on after it went to sleep.
void WakeDisplay();
bool IsElevated();

}  // namespace wayfern::platform
