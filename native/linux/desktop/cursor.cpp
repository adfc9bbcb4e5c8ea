// wf_cursor_shape: the pointer's shape from XFixes with the process-wide cache and serial.
//
// The cursor serial of XFixes plays the part of the shape handle: it changes with the shape and
// comes back when the same cursor comes back. A connection of its own watches cursor change
// notifications, so an unchanged pointer costs no request at all, and the root's resource
// database for Xft.dpi, the desktop's scale.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "linux/desktop/x_connection.h"
#include "linux/x_pointer.h"
#include "wf.h"

namespace wf_desktop {

namespace {

// Xft.dpi from a resource database text ("Xft.dpi:\t144\n..."); 0 when it is not there.
double XftDpi(const std::string& resources) {
  std::size_t at = 0;
  while (at < resources.size()) {
    std::size_t end = resources.find('\n', at);
    if (end == std::string::npos) end = resources.size();
    const std::string line = resources.substr(at, end - at);
    at = end + 1;
    const std::string key = "Xft.dpi:";
    if (line.compare(0, key.size(), key) != 0) continue;
    const double dpi = std::strtod(line.c_str() + key.size(), nullptr);
    return dpi > 0 && dpi < 10000 ? dpi : 0;
  }
  return 0;
}

class PointerShapes {
 public:
  const uint8_t* Shape(uint64_t* serial, int32_t* width, int32_t* height, int32_t* hot_x,
                       int32_t* hot_y, int32_t* visible, double* scale) {
    std::lock_guard lock(mutex_);
    bool changed = false;
    const bool available = Capture(&changed);
    if (changed) ++serial_;
    if (scale != nullptr) *scale = scale_;
    if (visible != nullptr) *visible = available ? 1 : 0;
    if (!available) return nullptr;
    const uint64_t known = serial != nullptr ? *serial : 0;
    if (known == serial_ || pixels_.empty()) return nullptr;
    if (serial != nullptr) *serial = serial_;
    if (width != nullptr) *width = width_;
    if (height != nullptr) *height = height_;
    if (hot_x != nullptr) *hot_x = hot_x_;
    if (hot_y != nullptr) *hot_y = hot_y_;
    return pixels_.data();
  }

 private:
  // The capture routine on the process-wide cache: true when a shape is showing; *changed when
  // the cache took a new one. On failure the cache keeps what it had.
  bool Capture(bool* changed) {
    bool reopened = false;
    Display* display = connection_.Get(&reopened);
    if (display == nullptr) {
      scale_ = 1.0;
      return false;
    }
    if (reopened) SetUp(display);
    if (!has_xfixes_) return false;
    TakeEvents(display);
    // Reading the events is where a vanished server shows; the cached shape is no longer on
    // any screen.
    if (wf_x11::ConnectionLost(display)) {
      showing_ = false;
      return false;
    }
    if (resources_stale_) ReadScale(display);
    // Without a change notification the last answer stands.
    if (!stale_) return showing_;
    stale_ = false;
    showing_ = false;
    wf_x11::PointerImage image;
    if (!wf_x11::ReadPointerImage(display, &image)) return false;
    // The stand-in for a refused shape is asked for again next time rather than waiting for
    // a notification that may not come.
    if (image.serial == wf_x11::kStandardArrowSerial) stale_ = true;
    showing_ = true;
    if (image.serial != handle_ || pixels_.empty()) {
      pixels_.swap(image.pixels);
      handle_ = image.serial;
      width_ = image.width;
      height_ = image.height;
      hot_x_ = image.hot_x;
      hot_y_ = image.hot_y;
      *changed = true;
    }
    return true;
  }

  void SetUp(Display* display) {
    int error_base = 0;
    has_xfixes_ = XFixesQueryExtension(display, &event_base_, &error_base);
    const Window root = DefaultRootWindow(display);
    if (has_xfixes_) XFixesSelectCursorInput(display, root, XFixesDisplayCursorNotifyMask);
    XSelectInput(display, root, PropertyChangeMask);
    resource_manager_ = XInternAtom(display, "RESOURCE_MANAGER", False);
    stale_ = true;
    resources_stale_ = true;
    handle_ = 0;
    pixels_.clear();
  }

  void TakeEvents(Display* display) {
    while (XPending(display) > 0) {
      XEvent event;
      XNextEvent(display, &event);
      if (event.type == event_base_ + XFixesCursorNotify) stale_ = true;
      if (event.type == PropertyNotify && event.xproperty.atom == resource_manager_) {
        resources_stale_ = true;
      }
    }
  }

  void ReadScale(Display* display) {
    resources_stale_ = false;
    scale_ = 1.0;
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    wf_x11::XErrorTrap trap(display);
    if (XGetWindowProperty(display, DefaultRootWindow(display), resource_manager_, 0, 1 << 20,
                           False, XA_STRING, &type, &format, &count, &after, &data) != Success ||
        data == nullptr) {
      return;
    }
    if (format == 8) {
      const double dpi = XftDpi(std::string(reinterpret_cast<char*>(data), count));
      if (dpi > 0) scale_ = dpi / 96.0;
    }
    XFree(data);
  }

  std::mutex mutex_;
  XConnection connection_;
  bool has_xfixes_ = false;
  int event_base_ = 0;
  Atom resource_manager_ = None;
  bool stale_ = true;
  bool resources_stale_ = true;
  bool showing_ = false;
  double scale_ = 1.0;

  // The process-wide cache and its serial.
  unsigned long handle_ = 0;
  int width_ = 0, height_ = 0, hot_x_ = 0, hot_y_ = 0;
  std::vector<uint8_t> pixels_;
  uint64_t serial_ = 0;
};

PointerShapes& Shapes() {
  static auto* shapes = new PointerShapes();  // lives as long as the process
  return *shapes;
}

}  // namespace
}  // namespace wf_desktop

extern "C" const uint8_t* wf_cursor_shape(uint64_t* serial, int32_t* width, int32_t* height,
                                          int32_t* hot_x, int32_t* hot_y, int32_t* visible,
                                          double* scale) {
  return wf_desktop::Shapes().Shape(serial, width, height, hot_x, hot_y, visible, scale);
}
