// What happens when Xlib reports a failure, for every connection the Linux backend opens.
// Xlib has one error handler and one I/O error handler for the whole process, and their defaults
// end it. The backend installs its own once: X errors of our connections are collected by a trap
// or dropped, and a lost X server only marks the connection as lost. Connections opened by
// others in the same process keep the handlers that were there before.
#pragma once

#include <X11/Xlib.h>

#include <string>

namespace wf_x11 {

// Opens the display named by DISPLAY with handlers that keep the process alive when the
// connection breaks; null when no server answers.
Display* OpenDisplay();
// True once the connection has broken; such a connection is dropped (never closed: Xlib must
// not touch a broken connection again).
bool ConnectionLost(Display* display);
// Closes a live connection, drops a broken one. Null is accepted.
void CloseDisplay(Display* display);

// Collects X errors of requests made on one connection by this thread while it lives, instead
// of passing them to the handler outside. Errors of requests without a reply arrive later: call
// Sync() before looking.
class XErrorTrap {
 public:
  explicit XErrorTrap(Display* display);
  ~XErrorTrap();
  XErrorTrap(const XErrorTrap&) = delete;
  XErrorTrap& operator=(const XErrorTrap&) = delete;

  // XSync, then true when no error arrived.
  bool Sync();
  bool failed() const { return error_code_ != 0; }
  // The first error's X name and description with its request, e.g.
  // "BadMatch (invalid parameter attributes) on request 72".
  std::string Text() const;

 private:
  friend int BackendErrorHandler(Display*, XErrorEvent*);
  Display* display_;
  XErrorTrap* outer_;
  int error_code_ = 0;
  int request_code_ = 0;
};

}  // namespace wf_x11
