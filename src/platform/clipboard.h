// Clipboard text. Line ends are "\n" on this side and CR LF on the desktop's.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace wayfern::platform {

// The clipboard's text with CR LF turned into "\n"; nothing when it holds no text or cannot be
// read.
std::optional<std::string> ClipGet();
// Puts the text on the clipboard with every line end as CR LF. NUL characters cannot cross the
// native interface and are left out. Failures are not reported.
void ClipSet(std::string_view text);
// Changes whenever the clipboard's content changes.
std::uint32_t ClipSeq();

}  // namespace wayfern::platform
