#include "platform/desktop.h"

#include <chrono>
#include <cstdint>

#include "platform/native_call.h"
#include "wf.h"

namespace wayfern::platform {

void Init() { wf_init(); }

util::Result<bool> Ask(std::string_view title, std::string_view text, util::Duration timeout) {
  const auto milliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count();
  // The native layer reads a time-out of 0 as none at all: a time limit already used up must
  // answer No rather than wait for ever.
  if (milliseconds <= 0) return false;
  const std::string nativeTitle = detail::NativeText(title);
  const std::string nativeText = detail::NativeText(text);
  const std::int32_t answer =
      wf_ask(nativeTitle.c_str(), nativeText.c_str(), detail::Narrow(milliseconds));
  if (answer < 0) return detail::LastError();
  return answer == 1;
}

void Notify(std::string_view title, std::string_view text) {
  const std::string nativeTitle = detail::NativeText(title);
  const std::string nativeText = detail::NativeText(text);
  wf_notify(nativeTitle.c_str(), nativeText.c_str());
}

void KeepAwake(bool system, bool display) { wf_keep_awake(system ? 1 : 0, display ? 1 : 0); }

void WakeDisplay() { wf_wake_display(); }

bool IsElevated() { return wf_is_elevated() != 0; }

}  // namespace wayfern::platform
