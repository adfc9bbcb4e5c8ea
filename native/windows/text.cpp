#include "windows/text.h"

#include <windows.h>

namespace wf_windows {

std::wstring Utf16(const char* text) {
  if (text == nullptr) return {};
  const int units = MultiByteToWideChar(CP_UTF8, 0, text, -1, nullptr, 0);
  if (units <= 1) return {};
  std::wstring out(static_cast<size_t>(units), L'\0');
  if (MultiByteToWideChar(CP_UTF8, 0, text, -1, out.data(), units) != units) return {};
  out.resize(static_cast<size_t>(units) - 1);
  return out;
}

std::string Utf8(const wchar_t* text) {
  if (text == nullptr) return {};
  const int bytes = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (bytes <= 1) return {};
  std::string out(static_cast<size_t>(bytes), '\0');
  if (WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), bytes, nullptr, nullptr) != bytes) {
    return {};
  }
  out.resize(static_cast<size_t>(bytes) - 1);
  return out;
}

}  // namespace wf_windows
