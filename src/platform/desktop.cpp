#include "platform/desktop.h"

#include <algorithm>
#include <chrono>
#include <cstdint>

#include "platform/native_call.h"
#include "wf.h"

namespace wayfern::platform {

void Init() { wf_init(); }

bool Ask(std::string_view title, std::string_view text, util::Duration timeout) {
  const auto milliseconds = std::max<std::int64_t>(
      0, std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count());
  const std::string nativeTitle = detail::NativeText(title);
  const std::string nativeText = detail::NativeText(text);
  return wf_ask(nativeTitle.c_str(), nativeText.c_str(), detail::Narrow(milliseconds)) == 1;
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
