/*
 * Drops NUL bytes from text bound for native calls and wraps the native error text.
 */
#include "platform/native_call.h"

#include <algorithm>

#include "wf.h"

namespace wayfern::platform::detail {

std::string NativeText(std::string_view text) {
  std::string copy(text);
  std::erase(copy, '\0');
  return copy;
}

util::Error LastError() { return util::Error{wf_last_error()}; }

}  // namespace wayfern::platform::detail
