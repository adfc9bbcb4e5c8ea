// The approval question with its time-out and the information message.
#include <windows.h>

#include <string>

#include "portable/last_error.h"
#include "wf.h"
#include "windows/text.h"

namespace {

// Exported by user32 but not declared by the SDK headers.
using MessageBoxTimeout = int(WINAPI*)(HWND, LPCWSTR, LPCWSTR, UINT, WORD, DWORD);

// Yes/No with No as the default button, so a stray Enter declines.
constexpr UINT kAskStyle =
    MB_YESNO | MB_ICONQUESTION | MB_DEFBUTTON2 | MB_SYSTEMMODAL | MB_SETFOREGROUND | MB_TOPMOST;
constexpr UINT kNotifyStyle = MB_ICONINFORMATION | MB_SETFOREGROUND | MB_TOPMOST;
static_assert(kAskStyle == 0x00051124 && kNotifyStyle == 0x00050040);

}  // namespace

extern "C" int32_t wf_ask(const char* title, const char* message, int32_t timeout_ms) {
  const std::wstring wide_title = wf_windows::Utf16(title);
  const std::wstring wide_message = wf_windows::Utf16(message);
  HMODULE user32 = GetModuleHandleW(L"user32.dll");
  auto with_timeout = user32 == nullptr
                          ? nullptr
                          : reinterpret_cast<MessageBoxTimeout>(reinterpret_cast<void*>(
                                GetProcAddress(user32, "MessageBoxTimeoutW")));
  // A time-out of 0 or less is none: the plain box waits for its answer.
  const int answer =
      with_timeout != nullptr && timeout_ms > 0
          ? with_timeout(nullptr, wide_message.c_str(), wide_title.c_str(), kAskStyle, 0,
                         static_cast<DWORD>(timeout_ms))
          : MessageBoxW(nullptr, wide_message.c_str(), wide_title.c_str(), kAskStyle);
  if (answer == 0) {
    wf_set_error("could not show the question (error %lu)",
                 static_cast<unsigned long>(GetLastError()));
    return -1;
  }
  return answer == IDYES ? 1 : 0;
}

extern "C" void wf_notify(const char* title, const char* message) {
  const std::wstring wide_title = wf_windows::Utf16(title);
  const std::wstring wide_message = wf_windows::Utf16(message);
  MessageBoxW(nullptr, wide_message.c_str(), wide_title.c_str(), kNotifyStyle);
}
