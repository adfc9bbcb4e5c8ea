#include "x_test_client.h"

#include <X11/XKBlib.h>
#include <X11/Xutil.h>
#include <poll.h>
#include <xkbcommon/xkbcommon.h>

namespace wayfern::testing {

TestWindow::TestWindow(int x, int y, int width, int height, const std::string& title,
                       Keymap keymap) {
  display_ = XOpenDisplay(nullptr);
  if (display_ == nullptr) return;
  // Xlib otherwise loads the keymap at the first key event.
  if (keymap == Keymap::kAtStart) XkbKeycodeToKeysym(display_, 38, 0, 0);
  const int screen = DefaultScreen(display_);
  XSetWindowAttributes attributes{};
  attributes.event_mask = KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask |
                          PointerMotionMask | StructureNotifyMask | FocusChangeMask;
  attributes.override_redirect = True;  // placed exactly where asked
  attributes.background_pixel = WhitePixel(display_, screen);
  window_ =
      XCreateWindow(display_, RootWindow(display_, screen), x, y, static_cast<unsigned>(width),
                    static_cast<unsigned>(height), 0, CopyFromParent, InputOutput, CopyFromParent,
                    CWEventMask | CWOverrideRedirect | CWBackPixel, &attributes);
  XStoreName(display_, window_, title.c_str());
  XMapRaised(display_, window_);
  bool mapped = false;
  while (!mapped) {
    XEvent event;
    XNextEvent(display_, &event);
    mapped = event.type == MapNotify && event.xmap.window == window_;
  }
  Focus();
  thread_ = std::thread([this] { Run(); });
}

TestWindow::~TestWindow() {
  if (display_ == nullptr) return;
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (window_ != 0) XDestroyWindow(display_, window_);
  XCloseDisplay(display_);
}

void TestWindow::Focus() {
  std::lock_guard lock(mutex_);
  XSetInputFocus(display_, window_, RevertToPointerRoot, CurrentTime);
  XSync(display_, False);
}

void TestWindow::Clear() {
  Pump();
  std::lock_guard lock(mutex_);
  keys_.clear();
  buttons_.clear();
}

void TestWindow::Pump(std::chrono::milliseconds linger) {
  {
    // The reply of the round trip comes after every event sent before it; the events it pulls
    // in are handled here.
    std::lock_guard lock(mutex_);
    XSync(display_, False);
    while (XPending(display_) > 0) {
      XEvent event;
      XNextEvent(display_, &event);
      Handle(event);
    }
  }
  if (linger.count() > 0) std::this_thread::sleep_for(linger);
}

void TestWindow::Run() {
  while (!stop_) {
    {
      std::lock_guard lock(mutex_);
      while (XPending(display_) > 0) {
        XEvent event;
        XNextEvent(display_, &event);
        Handle(event);
      }
    }
    struct pollfd wait = {ConnectionNumber(display_), POLLIN, 0};
    poll(&wait, 1, 2);
  }
}

std::vector<KeyEvent> TestWindow::keys() const {
  std::lock_guard lock(mutex_);
  return keys_;
}

std::vector<ButtonEvent> TestWindow::buttons() const {
  std::lock_guard lock(mutex_);
  return buttons_;
}

void TestWindow::Handle(XEvent& event) {
  switch (event.type) {
    case MappingNotify:
      XRefreshKeyboardMapping(&event.xmapping);
      break;
    case KeyPress:
    case KeyRelease: {
      const KeySym keysym = XLookupKeysym(&event.xkey, 0);
      // The symbol with the event's modifiers applied, for the character.
      KeySym typed = NoSymbol;
      char ignored[16];
      XLookupString(&event.xkey, ignored, sizeof ignored, &typed, nullptr);
      keys_.push_back({event.type == KeyPress, event.xkey.keycode, keysym,
                       typed == NoSymbol ? 0 : xkb_keysym_to_utf32(static_cast<uint32_t>(typed))});
      break;
    }
    case ButtonPress:
    case ButtonRelease:
      buttons_.push_back(
          {event.type == ButtonPress, event.xbutton.button, event.xbutton.x, event.xbutton.y});
      break;
    default:
      break;
  }
}

void TestWindow::PointerPosition(int* x, int* y) {
  std::lock_guard lock(mutex_);
  Window root = 0, child = 0;
  int window_x = 0, window_y = 0;
  unsigned mask = 0;
  XQueryPointer(display_, DefaultRootWindow(display_), &root, &child, x, y, &window_x, &window_y,
                &mask);
}

std::u32string TestWindow::TypedText() const {
  std::lock_guard lock(mutex_);
  std::u32string text;
  for (const auto& key : keys_) {
    if (key.press && key.code_point != 0) text.push_back(key.code_point);
  }
  return text;
}

}  // namespace wayfern::testing
