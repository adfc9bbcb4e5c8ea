// A visible top-level window of the test's own, in the foreground, that records what reaches it:
// typed characters, mouse buttons and wheel turns. Only the creating thread may pump it.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

namespace wf_test {

class TestWindow {
 public:
  TestWindow();
  ~TestWindow();
  TestWindow(const TestWindow&) = delete;
  TestWindow& operator=(const TestWindow&) = delete;

  HWND handle() const { return window_; }
  // Handles the queued messages for about ms milliseconds.
  void Pump(int ms);

  std::wstring typed;         // WM_CHAR units
  std::vector<UINT> buttons;  // WM_LBUTTONDOWN and its kin
  std::vector<int> wheel;     // WM_MOUSEWHEEL and WM_MOUSEHWHEEL deltas
  HCURSOR cursor = nullptr;   // set on WM_SETCURSOR when not null

 private:
  static LRESULT CALLBACK Procedure(HWND window, UINT message, WPARAM w, LPARAM l);
  HWND window_ = nullptr;
};

// Runs a Unix command line through /bin/sh (wine starts Unix programs) and waits for it.
void RunUnix(const std::string& command);

}  // namespace wf_test
