// Unicode clipboard text in both directions and the clipboard's change counter.
#include <windows.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "wf.h"
#include "windows/text.h"

namespace {

// Another program may hold the clipboard for a moment: about 100 ms of attempts.
bool OpenWithRetries() {
  for (int attempt = 0; attempt < 10; ++attempt) {
    if (OpenClipboard(nullptr)) return true;
    Sleep(10);
  }
  return false;
}

}  // namespace

extern "C" char* wf_clip_get(void) {
  if (!IsClipboardFormatAvailable(CF_UNICODETEXT)) return nullptr;
  if (!OpenWithRetries()) return nullptr;
  HANDLE data = GetClipboardData(CF_UNICODETEXT);
  const wchar_t* locked = data == nullptr ? nullptr : static_cast<const wchar_t*>(GlobalLock(data));
  if (locked == nullptr) {
    CloseClipboard();
    return nullptr;
  }
  const std::string text = wf_windows::Utf8(locked);
  GlobalUnlock(data);
  char* out = static_cast<char*>(std::malloc(text.size() + 1));
  if (out != nullptr) std::memcpy(out, text.c_str(), text.size() + 1);
  CloseClipboard();
  return out;
}

extern "C" int32_t wf_clip_set(const char* text) {
  const std::wstring wide = wf_windows::Utf16(text);
  if (!OpenWithRetries()) return 0;
  EmptyClipboard();
  const size_t bytes = (wide.size() + 1) * sizeof(wchar_t);
  HGLOBAL memory = GlobalAlloc(GMEM_MOVEABLE, bytes);
  int32_t result = 0;
  void* locked = memory == nullptr ? nullptr : GlobalLock(memory);
  if (locked != nullptr) {
    std::memcpy(locked, wide.c_str(), bytes);
    GlobalUnlock(memory);
    result = SetClipboardData(CF_UNICODETEXT, memory) != nullptr ? 1 : 0;
  }
  if (result == 0 && memory != nullptr) GlobalFree(memory);  // else the clipboard owns it
  CloseClipboard();
  return result;
}

extern "C" uint32_t wf_clip_seq(void) { return GetClipboardSequenceNumber(); }
