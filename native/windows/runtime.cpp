#include "windows/runtime.h"

#include <windows.h>

#include <objbase.h>
#include <timeapi.h>

#include "wf.h"

namespace wf_windows {

void EnsureCom() {
  static thread_local bool joined = false;
  if (joined) return;
  // S_FALSE (already joined) counts as done; a thread in another apartment keeps it.
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  joined = true;
}

double NowMs() {
  static const double frequency = [] {
    LARGE_INTEGER f;
    QueryPerformanceFrequency(&f);
    return static_cast<double>(f.QuadPart);
  }();
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);
  return static_cast<double>(now.QuadPart) / frequency * 1000.0;
}

void SleepMs(double ms) {
  if (ms >= 1) Sleep(static_cast<DWORD>(ms));
}

}  // namespace wf_windows

extern "C" void wf_init(void) {
  using SetContext = BOOL(WINAPI*)(DPI_AWARENESS_CONTEXT);
  HMODULE user32 = GetModuleHandleW(L"user32.dll");
  auto set_context = user32 == nullptr
                         ? nullptr
                         : reinterpret_cast<SetContext>(reinterpret_cast<void*>(
                               GetProcAddress(user32, "SetProcessDpiAwarenessContext")));
  if (set_context == nullptr || !set_context(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2)) {
    SetProcessDPIAware();
  }
  timeBeginPeriod(1);  // never lowered: pacing sleeps of a few milliseconds need it
}
