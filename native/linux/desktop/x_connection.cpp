/*
 * Opens an X connection on demand and reuses it until it is lost or DISPLAY changes; after a
 * failed open the next Get tries again.
 */
#include "linux/desktop/x_connection.h"

#include <cstdlib>

namespace wf_desktop {

std::string DisplayName() {
  const char* name = std::getenv("DISPLAY");
  return name != nullptr ? name : "";
}

XConnection::~XConnection() { Reset(); }

Display* XConnection::Get(bool* reopened) {
  // Cleared first, so a reused connection and a failed open both report false.
  if (reopened != nullptr) *reopened = false;
  std::string name = DisplayName();
  if (display_ != nullptr && (wf_x11::ConnectionLost(display_) || name != name_)) Reset();
  if (display_ != nullptr) return display_;
  display_ = wf_x11::OpenDisplay();
  if (display_ == nullptr) return nullptr;
  name_ = name;
  if (reopened != nullptr) *reopened = true;
  return display_;
}

void XConnection::Reset() {
  wf_x11::CloseDisplay(display_);
  display_ = nullptr;
  name_.clear();
}

}  // namespace wf_desktop
