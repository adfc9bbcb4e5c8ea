// Connections to the X server for the desktop services. Every service keeps one connection of
// its own, opened on first use for the display that DISPLAY names, and opened again when the
// server went away or DISPLAY now names another server. A lost server never ends the process
// (see linux/x_errors.h).
#pragma once

#include <X11/Xlib.h>

#include <string>

#include "linux/x_errors.h"

namespace wf_desktop {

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

// DISPLAY as it is now ("" when unset).
std::string DisplayName();

}  // namespace wf_desktop
