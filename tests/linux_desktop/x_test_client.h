// An independent X client for checking what the backend did: a window that records the key and
// button events it receives, and the pointer position as the server reports it. Events are
// handled as they arrive by a thread of its own, as a live application would handle them.
#pragma once

#include <X11/Xlib.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace wayfern::testing {

struct KeyEvent {
  bool press;
  unsigned keycode;
  KeySym keysym;        // the keycode's first symbol at the time the event was handled
  uint32_t code_point;  // its character, 0 when it has none
};

struct ButtonEvent {
  bool press;
  unsigned button;
  int x, y;  // inside the window
};

class TestWindow {
 public:
  // When the client loads the keyboard map: at start, as toolkits do, or at its first key event,
  // as plain Xlib programs (xev, xterm) do.
  enum class Keymap { kAtStart, kAtFirstKey };

  // A window at (x, y) of the given size on the display DISPLAY names, mapped and focused.
  TestWindow(int x, int y, int width, int height, const std::string& title = "wayfern test",
             Keymap keymap = Keymap::kAtStart);
  ~TestWindow();
  TestWindow(const TestWindow&) = delete;
  TestWindow& operator=(const TestWindow&) = delete;

  bool ok() const { return display_ != nullptr && window_ != 0; }
  Display* display() const { return display_; }
  Window window() const { return window_; }

  // Waits until the events sent before this call have been handled, plus `linger`.
  void Pump(std::chrono::milliseconds linger = std::chrono::milliseconds(0));
  // Waits until the condition holds or the limit passes.
  template <typename Condition>
  bool PumpUntil(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(3)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      Pump(std::chrono::milliseconds(5));
    }
    return true;
  }
  void Focus();
  void Clear();

  // The pointer position on the root window.
  void PointerPosition(int* x, int* y);

  std::vector<KeyEvent> keys() const;
  std::vector<ButtonEvent> buttons() const;
  // Code points of the key presses in order (presses without a character are left out).
  std::u32string TypedText() const;

 private:
  void Handle(XEvent& event);
  void Run();

  Display* display_ = nullptr;
  Window window_ = 0;
  mutable std::mutex mutex_;  // around the display's use and the records
  std::vector<KeyEvent> keys_;
  std::vector<ButtonEvent> buttons_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace wayfern::testing
