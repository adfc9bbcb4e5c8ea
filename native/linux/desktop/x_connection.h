// Connections to the X server for the desktop services. Every service keeps one connection of
// its own, opened on first use for the display that DISPLAY names, and opened again when the
// server went away or DISPLAY now names another server. A lost server never ends the process.
#pragma once

#include <X11/Xlib.h>

#include <string>

namespace wf_desktop {

// Opens the display named by DISPLAY with a handler that keeps the process alive when the
// connection breaks; null when no server answers.
Display* OpenDisplay();
// True once the connection has broken; such a connection is dropped (never closed: Xlib must
// not touch a broken connection again).
bool ConnectionLost(Display* display);
// Closes a live connection, drops a broken one. Null is accepted.
void CloseDisplay(Display* display);

// One lazily opened connection. Not locked: its owner serialises the calls.
class XConnection {
 public:
  XConnection() = default;
  ~XConnection();
  XConnection(const XConnection&) = delete;
  XConnection& operator=(const XConnection&) = delete;

  // The live connection to the server DISPLAY names now, or null. `reopened` (when given) tells
  // whether a new connection was made by this call, so the owner can set up its state again.
  Display* Get(bool* reopened = nullptr);
  void Reset();

 private:
  Display* display_ = nullptr;
  std::string name_;
};

// Collects X errors of requests made on one connection by this thread while it lives, instead
// of Xlib's default handler ending the process. Errors of requests without a reply arrive
// later: call Sync() before looking.
class XErrorTrap {
 public:
  explicit XErrorTrap(Display* display);
  ~XErrorTrap();
  XErrorTrap(const XErrorTrap&) = delete;
  XErrorTrap& operator=(const XErrorTrap&) = delete;

  // XSync, then true when no error arrived.
  bool Sync();
  bool failed() const { return error_code_ != 0; }

 private:
  friend int DesktopErrorHandler(Display*, XErrorEvent*);
  Display* display_;
  XErrorTrap* outer_;
  int error_code_ = 0;
};

// DISPLAY as it is now ("" when unset).
std::string DisplayName();

}  // namespace wf_desktop
