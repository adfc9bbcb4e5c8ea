#include "linux/media/x_capture.h"

#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include "linux/x_errors.h"
#include "linux/x_pointer.h"
#include "portable/last_error.h"
#include "portable/picture_convert.h"

namespace wf_media {

std::vector<Monitor> ListMonitors(Display* display) {
  std::vector<Monitor> monitors;
  const Window root = DefaultRootWindow(display);
  int count = 0;
  XRRMonitorInfo* info = XRRGetMonitors(display, root, True, &count);
  if (info == nullptr) return monitors;
  XRRScreenResources* resources = XRRGetScreenResourcesCurrent(display, root);
  for (int i = 0; i < count; ++i) {
    Monitor monitor{info[i].x, info[i].y, info[i].width, info[i].height, 0, info[i].name};
    if (resources != nullptr && info[i].noutput > 0) {
      XRROutputInfo* output = XRRGetOutputInfo(display, resources, info[i].outputs[0]);
      if (output != nullptr && output->crtc != 0) {
        XRRCrtcInfo* crtc = XRRGetCrtcInfo(display, resources, output->crtc);
        if (crtc != nullptr) {
          switch (crtc->rotation & 0xf) {
            case RR_Rotate_90:
              monitor.rotation = 90;
              break;
            case RR_Rotate_180:
              monitor.rotation = 180;
              break;
            case RR_Rotate_270:
              monitor.rotation = 270;
              break;
            default:
              break;
          }
          XRRFreeCrtcInfo(crtc);
        }
      }
      if (output != nullptr) XRRFreeOutputInfo(output);
    }
    monitors.push_back(monitor);
  }
  if (resources != nullptr) XRRFreeScreenResources(resources);
  XRRFreeMonitors(info);
  return monitors;
}

ScreenGrab::ScreenGrab(Display* display, int x, int y, int width, int height)
    : display_(display), x_(x), y_(y), width_(width), height_(height) {}

std::unique_ptr<ScreenGrab> ScreenGrab::Create(Display* display, int x, int y, int width,
                                               int height) {
  std::unique_ptr<ScreenGrab> grab(new ScreenGrab(display, x, y, width, height));
  wf_x11::XErrorTrap trap(display);
  const int screen = DefaultScreen(display);
  grab->image_ =
      XShmCreateImage(display, DefaultVisual(display, screen), DefaultDepth(display, screen),
                      ZPixmap, nullptr, &grab->segment_, width, height);
  if (grab->image_ == nullptr) {
    wf_set_error("the screen could not be captured (no shared-memory image of %dx%d)", width,
                 height);
    return nullptr;
  }
  if (grab->image_->bits_per_pixel != 32) {
    wf_set_error("the screen could not be captured (%d bits per pixel is not supported)",
                 grab->image_->bits_per_pixel);
    return nullptr;
  }
  grab->segment_.shmid =
      shmget(IPC_PRIVATE, static_cast<size_t>(grab->image_->bytes_per_line) * grab->image_->height,
             IPC_CREAT | 0600);
  if (grab->segment_.shmid < 0) {
    wf_set_error("the screen could not be captured (no shared memory for %dx%d)", width, height);
    return nullptr;
  }
  grab->segment_.shmaddr = static_cast<char*>(shmat(grab->segment_.shmid, nullptr, 0));
  // Marked for removal at once: the segment goes away with the last of us and the X server.
  shmctl(grab->segment_.shmid, IPC_RMID, nullptr);
  if (grab->segment_.shmaddr == reinterpret_cast<char*>(-1)) {
    grab->segment_.shmaddr = nullptr;
    wf_set_error("the screen could not be captured (shared memory cannot be mapped)");
    return nullptr;
  }
  grab->image_->data = grab->segment_.shmaddr;
  grab->segment_.readOnly = False;
  XShmAttach(display, &grab->segment_);
  grab->damage_ = XDamageCreate(display, DefaultRootWindow(display), XDamageReportNonEmpty);
  grab->region_ = XFixesCreateRegion(display, nullptr, 0);
  if (!trap.Sync()) {
    wf_set_error("the screen could not be captured (%s)", trap.Text().c_str());
    return nullptr;
  }
  grab->attached_ = true;
  // The first copy checks that the rectangle lies on the screen.
  std::string error;
  if (!grab->Copy(&error)) {
    wf_set_error("the screen could not be captured (%s)", error.c_str());
    return nullptr;
  }
  return grab;
}

ScreenGrab::~ScreenGrab() {
  if (display_ != nullptr) {
    wf_x11::XErrorTrap trap(display_);
    if (region_ != 0) XFixesDestroyRegion(display_, region_);
    if (damage_ != 0) XDamageDestroy(display_, damage_);
    if (attached_) XShmDetach(display_, &segment_);
    trap.Sync();
  }
  if (image_ != nullptr) {
    image_->data = nullptr;
    XDestroyImage(image_);
  }
  if (segment_.shmaddr != nullptr) shmdt(segment_.shmaddr);
}

bool ScreenGrab::TakeDamage() {
  wf_x11::XErrorTrap trap(display_);
  XDamageSubtract(display_, damage_, None, region_);
  int count = 0;
  XRectangle bounds;
  XRectangle* rectangles = XFixesFetchRegionAndBounds(display_, region_, &count, &bounds);
  bool inside = false;
  for (int i = 0; i < count && !inside; ++i) {
    const XRectangle& r = rectangles[i];
    inside = r.x < x_ + width_ && r.x + r.width > x_ && r.y < y_ + height_ && r.y + r.height > y_;
  }
  if (rectangles != nullptr) XFree(rectangles);
  return inside;
}

bool ScreenGrab::Copy(std::string* error_text) {
  wf_x11::XErrorTrap trap(display_);
  const Bool copied =
      XShmGetImage(display_, DefaultRootWindow(display_), image_, x_, y_, AllPlanes);
  if (copied && !trap.failed()) return true;
  *error_text = trap.failed() ? trap.Text() : "the X server returned no image";
  return false;
}

PointerTracker::PointerTracker(Display* display, int xfixes_event_base)
    : display_(display), event_base_(xfixes_event_base) {
  XFixesSelectCursorInput(display, DefaultRootWindow(display), XFixesDisplayCursorNotifyMask);
}

bool PointerTracker::Position(int* x, int* y) {
  Window root = 0, child = 0;
  int window_x = 0, window_y = 0;
  unsigned int mask = 0;
  return XQueryPointer(display_, DefaultRootWindow(display_), &root, &child, x, y, &window_x,
                       &window_y, &mask) != 0;
}

bool PointerTracker::HandleEvent(const XEvent& event) {
  if (event.type != event_base_ + XFixesCursorNotify) return false;
  stale_ = true;
  return true;
}

bool PointerTracker::Shape() {
  if (!stale_) return have_shape_;
  // The stand-in for a refused shape is asked for again next time.
  have_shape_ = wf_x11::ReadPointerImage(display_, &image_);
  stale_ = !have_shape_ || image_.serial == wf_x11::kStandardArrowSerial;
  return have_shape_;
}

}  // namespace wf_media
