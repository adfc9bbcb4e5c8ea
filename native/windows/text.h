// Text at the native boundary: UTF-8 outside, UTF-16 for Windows. Both read up to the first NUL;
// a null input or a failed conversion gives the empty text.
#pragma once

#include <string>

namespace wf_windows {

std::wstring Utf16(const char* text);
std::string Utf8(const wchar_t* text);

}  // namespace wf_windows
