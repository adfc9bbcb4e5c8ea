#include "linux/x_errors.h"

#include <mutex>
#include <set>

namespace wf_x11 {

int BackendErrorHandler(Display* display, XErrorEvent* event);

namespace {

// Connections opened here, and the ones whose link broke. Never destroyed: helper threads may
// still lose their connection while the process exits.
std::mutex& ConnectionsMutex() {
  static auto* mutex = new std::mutex();
  return *mutex;
}
std::set<Display*>& OwnConnections() {
  static auto* displays = new std::set<Display*>();
  return *displays;
}
std::set<Display*>& LostConnections() {
  static auto* displays = new std::set<Display*>();
  return *displays;
}

bool IsOwnConnection(Display* display) {
  std::lock_guard lock(ConnectionsMutex());
  return OwnConnections().count(display) != 0;
}

thread_local XErrorTrap* current_trap = nullptr;
XErrorHandler previous_handler = nullptr;
XIOErrorHandler previous_io_handler = nullptr;

// Runs before the exit handler. Xlib's default only prints for our connections; others keep
// whatever was installed before.
int BackendIOError(Display* display) {
  if (IsOwnConnection(display)) return 0;
  return previous_io_handler != nullptr ? previous_io_handler(display) : 0;
}

// Replaces Xlib's exit for our connections: the owner notices the loss on its next call.
void KeepRunning(Display* display, void*) {
  std::lock_guard lock(ConnectionsMutex());
  LostConnections().insert(display);
}

void InstallHandlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    XInitThreads();
    previous_handler = XSetErrorHandler(BackendErrorHandler);
    previous_io_handler = XSetIOErrorHandler(BackendIOError);
  });
}

}  // namespace

// Errors of a connection watched by a trap of this thread go to the innermost such trap; the
// errors of our other connections are dropped, everyone else's are passed on.
int BackendErrorHandler(Display* display, XErrorEvent* event) {
  for (XErrorTrap* trap = current_trap; trap != nullptr; trap = trap->outer_) {
    if (trap->display_ != display) continue;
    if (trap->error_code_ == 0) {
      trap->error_code_ = event->error_code;
      trap->request_code_ = event->request_code;
    }
    return 0;
  }
  if (IsOwnConnection(display)) return 0;
  return previous_handler != nullptr ? previous_handler(display, event) : 0;
}

Display* OpenDisplay() {
  InstallHandlers();
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return nullptr;
  XSetIOErrorExitHandler(display, KeepRunning, nullptr);
  std::lock_guard lock(ConnectionsMutex());
  OwnConnections().insert(display);
  return display;
}

bool ConnectionLost(Display* display) {
  std::lock_guard lock(ConnectionsMutex());
  return LostConnections().count(display) != 0;
}

void CloseDisplay(Display* display) {
  if (display == nullptr) return;
  if (!ConnectionLost(display)) XCloseDisplay(display);
  std::lock_guard lock(ConnectionsMutex());
  OwnConnections().erase(display);
}

// A trap may watch a connection opened elsewhere, so it installs the handlers too.
XErrorTrap::XErrorTrap(Display* display) : display_(display), outer_(current_trap) {
  InstallHandlers();
  current_trap = this;
}

XErrorTrap::~XErrorTrap() { current_trap = outer_; }

bool XErrorTrap::Sync() {
  XSync(display_, False);
  return error_code_ == 0;
}

std::string XErrorTrap::Text() const {
  char name[256] = {};
  XGetErrorText(display_, error_code_, name, sizeof name);
  return std::string(name) + " on request " + std::to_string(request_code_);
}

}  // namespace wf_x11
