#include "test_window.h"

#include <gtest/gtest.h>

namespace wf_test {

TestWindow::TestWindow() {
  WNDCLASSW type = {};
  type.lpfnWndProc = Procedure;
  type.hInstance = GetModuleHandleW(nullptr);
  type.lpszClassName = L"WayfernTestWindow";
  type.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  RegisterClassW(&type);
  const int width = GetSystemMetrics(SM_CXSCREEN), height = GetSystemMetrics(SM_CYSCREEN);
  window_ = CreateWindowExW(WS_EX_TOPMOST, L"WayfernTestWindow", L"Wayfern test", WS_POPUP, 0, 0,
                            width, height, nullptr, nullptr, type.hInstance, this);
  SetWindowLongPtrW(window_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
  ShowWindow(window_, SW_SHOW);
  SetForegroundWindow(window_);
  SetFocus(window_);
  Pump(300);
}

TestWindow::~TestWindow() { DestroyWindow(window_); }

void TestWindow::Pump(int ms) {
  const ULONGLONG end = GetTickCount64() + static_cast<ULONGLONG>(ms);
  do {
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&message);
      DispatchMessageW(&message);
    }
    Sleep(5);
  } while (GetTickCount64() < end);
}

LRESULT CALLBACK TestWindow::Procedure(HWND window, UINT message, WPARAM w, LPARAM l) {
  auto* self = reinterpret_cast<TestWindow*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  if (self != nullptr) {
    switch (message) {
      case WM_CHAR:
        self->typed += static_cast<wchar_t>(w);
        return 0;
      case WM_LBUTTONDOWN:
      case WM_LBUTTONUP:
      case WM_RBUTTONDOWN:
      case WM_RBUTTONUP:
      case WM_MBUTTONDOWN:
      case WM_MBUTTONUP:
      case WM_XBUTTONDOWN:
      case WM_XBUTTONUP:
        self->buttons.push_back(message);
        return 0;
      case WM_MOUSEWHEEL:
      case WM_MOUSEHWHEEL:
        self->wheel.push_back(GET_WHEEL_DELTA_WPARAM(w));
        return 0;
      case WM_SETCURSOR:
        if (self->cursor != nullptr) {
          SetCursor(self->cursor);
          return TRUE;
        }
        break;
    }
  }
  return DefWindowProcW(window, message, w, l);
}

void RunUnix(const std::string& command) {
  std::wstring line = L"/bin/sh -c \"";
  for (char c : command) line += static_cast<wchar_t>(c);
  line += L"\"";
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process = {};
  ASSERT_TRUE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                             &startup, &process))
      << command;
  WaitForSingleObject(process.hProcess, 10000);
  CloseHandle(process.hProcess);
  CloseHandle(process.hThread);
}

}  // namespace wf_test
