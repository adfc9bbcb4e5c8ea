#include "linux/desktop/x_connection.h"

#include <cstdlib>
#include <mutex>
#include <set>

namespace wf_desktop {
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

void KeepRunning(Display* display, void*) {
  std::lock_guard lock(ConnectionsMutex());
  LostConnections().insert(display);
}

int QuietIOError(Display*) { return 0; }

thread_local XErrorTrap* current_trap = nullptr;
XErrorHandler previous_handler = nullptr;

bool IsOwnConnection(Display* display) {
  std::lock_guard lock(ConnectionsMutex());
  return OwnConnections().count(display) != 0;
}

}  // namespace

// Xlib has one error handler for the process; ours takes the errors of the connections of this
// module (recorded in the innermost trap of this thread, if any) and passes others on.
int DesktopErrorHandler(Display* display, XErrorEvent* event) {
  for (XErrorTrap* trap = current_trap; trap != nullptr; trap = trap->outer_) {
    if (trap->display_ != display) continue;
    if (trap->error_code_ == 0) trap->error_code_ = event->error_code;
    return 0;
  }
  if (IsOwnConnection(display)) return 0;
  return previous_handler != nullptr ? previous_handler(display, event) : 0;
}

std::string DisplayName() {
  const char* name = std::getenv("DISPLAY");
  return name != nullptr ? name : "";
}

Display* OpenDisplay() {
  static std::once_flag once;
  std::call_once(once, [] {
    XInitThreads();
    previous_handler = XSetErrorHandler(DesktopErrorHandler);
    // The default I/O error handler only prints; leaving the process is the exit handler's job,
    // which is replaced per connection.
    XSetIOErrorHandler(QuietIOError);
  });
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
  bool lost = ConnectionLost(display);
  if (!lost) XCloseDisplay(display);
  std::lock_guard lock(ConnectionsMutex());
  OwnConnections().erase(display);
}

XConnection::~XConnection() { Reset(); }

Display* XConnection::Get(bool* reopened) {
  if (reopened != nullptr) *reopened = false;
  std::string name = DisplayName();
  if (display_ != nullptr && (ConnectionLost(display_) || name != name_)) Reset();
  if (display_ != nullptr) return display_;
  display_ = OpenDisplay();
  if (display_ == nullptr) return nullptr;
  name_ = name;
  if (reopened != nullptr) *reopened = true;
  return display_;
}

void XConnection::Reset() {
  CloseDisplay(display_);
  display_ = nullptr;
  name_.clear();
}

XErrorTrap::XErrorTrap(Display* display) : display_(display), outer_(current_trap) {
  current_trap = this;
}

XErrorTrap::~XErrorTrap() { current_trap = outer_; }

bool XErrorTrap::Sync() {
  XSync(display_, False);
  return error_code_ == 0;
}

}  // namespace wf_desktop
