// X11 pieces of screen capture: the RandR monitor list, the MIT-SHM grab of a monitor rectangle
// with its XDamage object, and the pointer as XFixes reports it.
#pragma once

#include <X11/Xlib.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "linux/x_pointer.h"

namespace wf_media {

struct Monitor {
  int x = 0, y = 0, width = 0, height = 0;
  int rotation = 0;  // degrees
  Atom name = None;  // RandR's name for it: what identifies the monitor while it exists
};

// The RandR 1.5 monitors of the root window in the server's order (index = output position).
std::vector<Monitor> ListMonitors(Display* display);

// One capture of a monitor rectangle: a shared-memory image of its size and a damage object on
// the root. Exists while capture works; dropped when capture is lost.
class ScreenGrab {
 public:
  ~ScreenGrab();
  ScreenGrab(const ScreenGrab&) = delete;
  ScreenGrab& operator=(const ScreenGrab&) = delete;

  // Sets the error text on failure.
  static std::unique_ptr<ScreenGrab> Create(Display* display, int x, int y, int width, int height);

  // Takes the damage collected so far; true when some of it lies inside the rectangle.
  bool TakeDamage();
  // Copies the rectangle into image(). False (with the X error in error_text) when the X
  // server refused, for example because the rectangle no longer lies inside the root.
  bool Copy(std::string* error_text);

  // The connection died: the destructor then releases only local memory.
  void ForgetDisplay() { display_ = nullptr; }

  const uint8_t* pixels() const { return reinterpret_cast<const uint8_t*>(image_->data); }
  int stride() const { return image_->bytes_per_line; }
  Damage damage() const { return damage_; }

 private:
  ScreenGrab(Display* display, int x, int y, int width, int height);

  Display* display_;
  int x_, y_, width_, height_;
  XImage* image_ = nullptr;
  XShmSegmentInfo segment_{};
  bool attached_ = false;
  Damage damage_ = 0;
  XserverRegion region_ = 0;
};

// The pointer of one connection: its position and, when shown, its shape as straight-alpha
// BGRA. The shape is fetched again only after XFixes announced a change.
class PointerTracker {
 public:
  explicit PointerTracker(Display* display, int xfixes_event_base);

  // Position on the root; false when the server does not answer.
  bool Position(int* x, int* y);
  // Reads the shape when it changed (a refused one is the standard arrow). False when no shape
  // can be had (above 256 px).
  bool Shape();
  // Feed every event of the connection; returns true when it was a cursor notification.
  bool HandleEvent(const XEvent& event);

  const std::vector<uint8_t>& pixels() const { return image_.pixels; }
  int width() const { return image_.width; }
  int height() const { return image_.height; }
  int hot_x() const { return image_.hot_x; }
  int hot_y() const { return image_.hot_y; }
  // The cursor serial of the shape held: the same shape coming back has the same serial.
  unsigned long serial() const { return image_.serial; }

 private:
  Display* display_;
  int event_base_;
  bool stale_ = true;
  bool have_shape_ = false;
  wf_x11::PointerImage image_;
};

}  // namespace wf_media
