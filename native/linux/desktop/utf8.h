// Text conversions at the clipboard boundary.
#pragma once

#include <string>
#include <string_view>

namespace wf_desktop {

// The text up to its first NUL, with every malformed UTF-8 sequence replaced by U+FFFD.
std::string ValidUtf8(std::string_view text);
// ISO 8859-1 (the X STRING type) to UTF-8, up to the first NUL.
std::string Latin1ToUtf8(std::string_view text);
// UTF-8 to ISO 8859-1; characters outside it become '?'. Expects valid UTF-8.
std::string Utf8ToLatin1(std::string_view text);

// Line ends between the native interface (CR LF) and X programs (LF). CR LF becomes LF; a CR
// alone stays.
std::string CrLfToLf(std::string_view text);
// Every LF not preceded by a CR becomes CR LF, so a text already in CR LF form is unchanged.
std::string LfToCrLf(std::string_view text);

}  // namespace wf_desktop
