// Monitors and the video source of one monitor: capture with MIT-SHM and XDamage, conversion to
// NV12, the pointer drawn into a copy, and the H.264 encoder, paced by wf_video_next.
#include "linux/media/video_source.h"

#include "linux/media/video_trace.h"
#include "linux/media/x_capture.h"

#include <X11/extensions/XShm.h>
#include <X11/extensions/Xrandr.h>
#include <poll.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "linux/x_errors.h"
#include "portable/last_error.h"
#include "wf.h"

namespace wf_media {
namespace {

constexpr double kAcquireTimeoutMs = 100;
constexpr double kRefreshMs = 500;
constexpr int kPointerMargin = 64;
constexpr int kMaxNoOutput = 30;
constexpr int kMinMonitorSide = 16;
constexpr int kMaxFrameRate = 240;
constexpr int kMaxHeader = 4096;

enum class Acquired { kNothing = 0, kPicture = 1, kFailed = -1, kResized = -2 };

// A monitor is known by its name; one without a name by its rectangle.
bool SameMonitor(const WFVideo* video, const Monitor& m) {
  if (video->monitor_name != None) return m.name == video->monitor_name;
  return m.x == video->x && m.y == video->y && m.width == video->w && m.height == video->h;
}

// The source's monitor as the server lists it now. At open it is the one at the output
// position; afterwards the same monitor wherever it is in the list (positions shift when an
// earlier monitor goes away), so that another monitor is never captured in its place.
bool FindMonitor(WFVideo* video, Monitor* monitor) {
  const std::vector<Monitor> monitors = ListMonitors(video->display);
  const bool opened = video->source_width > 0;
  for (size_t i = 0; i < monitors.size(); ++i) {
    const Monitor& m = monitors[i];
    if (opened ? SameMonitor(video, m) : static_cast<int>(i) == video->output) {
      *monitor = m;
      return true;
    }
  }
  wf_set_error("monitor %d not found", video->output);
  return false;
}

// Builds the capture of the monitor: the counterpart of a desktop duplication.
bool CreateGrab(WFVideo* video, Monitor* monitor) {
  if (!FindMonitor(video, monitor)) return false;
  if (monitor->width < kMinMonitorSide || monitor->height < kMinMonitorSide) {
    wf_set_error("monitor reports no size");
    return false;
  }
  video->grab =
      ScreenGrab::Create(video->display, monitor->x, monitor->y, monitor->width, monitor->height);
  if (video->grab == nullptr) return false;
  video->x = monitor->x;
  video->y = monitor->y;
  video->w = monitor->width;
  video->h = monitor->height;
  video->monitor_name = monitor->name;
  // A new damage object reports the whole screen once; a copy follows at once in any case.
  video->damaged = true;
  video->copy_pending = true;
  return true;
}

void LoseCapture(WFVideo* video) {
  video->grab.reset();
  video->damaged = false;
  video->copy_pending = false;
  video->lost.last_attempt_ms = 0;  // re-created at the next call
}

// Reads what the server sent. Returns false when capture was lost (the root changed: a screen
// size or monitor change shows up as ConfigureNotify on the root).
bool DrainEvents(WFVideo* video) {
  bool lost = false;
  while (XPending(video->display) > 0) {
    XEvent event;
    XNextEvent(video->display, &event);
    if (video->pointer != nullptr && video->pointer->HandleEvent(event)) continue;
    if (event.type == video->damage_event_base + XDamageNotify) {
      video->damaged = true;
    } else if (event.type == ConfigureNotify) {
      lost = true;
    }
  }
  if (lost) LoseCapture(video);
  return !lost;
}

// True when the pointer moved since the last poll: the desktop image is unchanged then, but the
// picture may need the pointer in a new place.
bool PointerMoved(WFVideo* video) {
  if (video->pointer == nullptr || !video->show_pointer.load()) return false;
  int x = 0, y = 0;
  if (!video->pointer->Position(&x, &y)) return false;
  const bool moved = x != video->polled_pointer_x || y != video->polled_pointer_y;
  video->polled_pointer_x = x;
  video->polled_pointer_y = y;
  return moved;
}

bool ConvertGrab(WFVideo* video) {
  std::string error;
  const double started = NowMs();
  if (!video->grab->Copy(&error)) {
    LoseCapture(video);
    return false;
  }
  ++video->copies;
  video->copy_ms = started;
  wf_convert_bgrx_to_nv12(&video->scaler, video->grab->pixels(), video->grab->stride(),
                          video->picture.data());
  video->converted_ms = NowMs();
  video->have_picture = true;
  video->picture_changed = true;
  return true;
}

// Waits up to timeout_ms for the desktop image to change inside the monitor. Returns early
// (nothing new) when capture is lost or the pointer moves, as a duplication would.
Acquired Acquire(WFVideo* video, double timeout_ms) {
  if (video->grab == nullptr) {
    if (!video->lost.AttemptDue(NowMs())) {
      SleepMs(std::min(timeout_ms, 50.0));
      return Acquired::kNothing;
    }
    Monitor monitor;
    if (!CreateGrab(video, &monitor)) {
      return video->lost.Failed() ? Acquired::kFailed : Acquired::kNothing;
    }
    video->lost.Succeeded();
    if (monitor.width != video->source_width || monitor.height != video->source_height) {
      return Acquired::kResized;
    }
  }
  const double deadline = NowMs() + timeout_ms;
  // The pointer is looked at once a frame interval while waiting; it costs one round trip.
  const double poll_ms = std::max(1.0, 1000.0 / video->frame_rate);
  for (;;) {
    if (wf_x11::ConnectionLost(video->display) || !DrainEvents(video)) return Acquired::kNothing;
    if (video->damaged) {
      video->damaged = false;
      const bool inside = video->grab->TakeDamage();
      if (inside || video->copy_pending) {
        video->copy_pending = false;
        return ConvertGrab(video) ? Acquired::kPicture : Acquired::kNothing;
      }
      continue;
    }
    if (PointerMoved(video)) return Acquired::kNothing;
    const double left = deadline - NowMs();
    if (left <= 0) return Acquired::kNothing;
    // The pointer query may have read events into Xlib's queue, where poll cannot see them.
    if (XQLength(video->display) > 0) continue;
    pollfd connection{ConnectionNumber(video->display), POLLIN, 0};
    poll(&connection, 1, static_cast<int>(std::ceil(std::min(left, poll_ms))));
  }
}

// Pictures keep to a grid of frame intervals, so that the time spent on one does not delay the
// next and the rate does not drift. A picture taken more than half an interval after it was due
// (the desktop was still, or the work overran) starts the grid again from now: missed pictures
// are skipped, never sent in a bunch to catch up, and no two come closer than half an interval.
double NextDue(double due, double now, double period) {
  return now - due <= period / 2 ? due + period : now + period;
}

bool InWidenedMonitor(const WFVideo* video, int x, int y) {
  return x >= video->x - kPointerMargin && y >= video->y - kPointerMargin &&
         x <= video->x + video->w + kPointerMargin - 1 &&
         y <= video->y + video->h + kPointerMargin - 1;
}

int Deliver(WFVideo* video, const uint8_t** data, int* length, int* key, int status) {
  if (status < 0) return -1;
  if (status == 0) {
    if (++video->no_output_count > kMaxNoOutput) {
      wf_set_error("the video encoder produced nothing");
      return -1;
    }
    return 0;
  }
  video->no_output_count = 0;
  *data = video->encoder.output().data();
  *length = static_cast<int>(video->encoder.output().size());
  *key = video->encoder.key() ? 1 : 0;
  return 1;
}

bool QueryExtensions(Display* display, int* damage_event_base, int* fixes_event_base) {
  int error_base = 0, major = 0, minor = 0;
  Bool pixmaps = False;
  if (!XShmQueryVersion(display, &major, &minor, &pixmaps)) {
    wf_set_error("the X display offers no shared-memory capture (MIT-SHM)");
    return false;
  }
  if (!XDamageQueryExtension(display, damage_event_base, &error_base)) {
    wf_set_error("the X display reports no screen changes (DAMAGE)");
    return false;
  }
  if (!XFixesQueryExtension(display, fixes_event_base, &error_base)) {
    wf_set_error("the X display offers no pointer images (XFIXES)");
    return false;
  }
  if (!XRRQueryExtension(display, &major, &error_base)) {
    wf_set_error("the X display lists no monitors (RandR)");
    return false;
  }
  major = 1;
  minor = 5;
  XRRQueryVersion(display, &major, &minor);
  return true;
}

Display* Connect() {
  Display* display = wf_x11::OpenDisplay();
  if (display == nullptr) {
    const char* name = XDisplayName(nullptr);
    wf_set_error("could not connect to the X display %s", name != nullptr ? name : "");
  }
  return display;
}

// A lost X server makes a source fail, not the process end.
bool ConnectionLost(WFVideo* video) {
  if (!wf_x11::ConnectionLost(video->display)) return false;
  wf_set_error("the X display closed the connection");
  return true;
}

}  // namespace

}  // namespace wf_media

using namespace wf_media;

extern "C" {

int32_t wf_displays(wf_display* out, int32_t capacity) {
  if (out == nullptr || capacity <= 0) return 0;
  Display* display = Connect();
  if (display == nullptr) return 0;
  int damage_base = 0, fixes_base = 0;
  int count = 0;
  if (QueryExtensions(display, &damage_base, &fixes_base)) {
    const std::vector<Monitor> monitors = ListMonitors(display);
    for (size_t i = 0; i < monitors.size() && count < capacity; ++i) {
      const Monitor& m = monitors[i];
      // A monitor without an area cannot be shown; the others keep their positions.
      if (m.width <= 0 || m.height <= 0) continue;
      out[count++] = wf_display{0,        static_cast<int32_t>(i),      m.x,       m.y, m.width,
                                m.height, m.x == 0 && m.y == 0 ? 1 : 0, m.rotation};
    }
  }
  wf_x11::CloseDisplay(display);
  return count;
}

WFVideo* wf_video_open(const wf_display* display, int32_t max_side, int32_t fps, int32_t bitrate,
                       int32_t software_only) {
  if (display == nullptr) {
    wf_set_error("monitor %d not found", -1);
    return nullptr;
  }
  if (display->adapter != 0) {
    wf_set_error("graphics adapter %d not found", display->adapter);
    return nullptr;
  }
  auto video = std::make_unique<WFVideo>();
  video->adapter = display->adapter;
  video->output = display->output;
  video->x = display->x;
  video->y = display->y;
  video->w = display->w;
  video->h = display->h;
  video->frame_rate = std::clamp(fps, 1, kMaxFrameRate);
  video->display = Connect();
  if (video->display == nullptr) return nullptr;
  int fixes_event_base = 0;
  if (!QueryExtensions(video->display, &video->damage_event_base, &fixes_event_base)) {
    wf_video_close(video.release());
    return nullptr;
  }
  XSelectInput(video->display, DefaultRootWindow(video->display), StructureNotifyMask);
  Monitor monitor;
  if (!CreateGrab(video.get(), &monitor)) {
    wf_video_close(video.release());
    return nullptr;
  }
  video->source_width = monitor.width;
  video->source_height = monitor.height;
  wf_picture_size(monitor.width, monitor.height, max_side, &video->picture_width,
                  &video->picture_height);
  if (video->picture_width < 2 || video->picture_height < 2) {
    wf_set_error("a longest side of %d leaves no picture", max_side);
    wf_video_close(video.release());
    return nullptr;
  }
  if (!wf_scaler_init(&video->scaler, monitor.width, monitor.height, video->picture_width,
                      video->picture_height)) {
    wf_set_error("out of memory for the picture");
    wf_video_close(video.release());
    return nullptr;
  }
  const size_t picture_bytes =
      static_cast<size_t>(video->picture_width) * video->picture_height * 3 / 2;
  video->picture.assign(picture_bytes, 0);
  video->scratch.assign(picture_bytes, 0);
  video->pointer = std::make_unique<PointerTracker>(video->display, fixes_event_base);
  if (!video->encoder.Open(
          video->picture_width, video->picture_height, video->frame_rate, bitrate,
          software_only ? EncoderChoice::kSoftwareOnly : EncoderChoice::kHardwareFirst)) {
    wf_video_close(video.release());
    return nullptr;
  }
  return video.release();
}

void wf_video_size(WFVideo* video, int32_t* width, int32_t* height) {
  if (width != nullptr) *width = video != nullptr ? video->picture_width : 0;
  if (height != nullptr) *height = video != nullptr ? video->picture_height : 0;
}

const char* wf_video_encoder(WFVideo* video) {
  thread_local std::string text;
  text.clear();
  // No graphics-processor conversion on this platform.
  if (video != nullptr) text = video->encoder.name() + ", colours converted on the processor";
  return text.c_str();
}

int32_t wf_video_header(WFVideo* video, const uint8_t** data) {
  if (video == nullptr) return 0;
  const std::vector<uint8_t>& header = video->encoder.header();
  if (header.empty() || header.size() > kMaxHeader) return 0;
  if (data != nullptr) *data = header.data();
  return static_cast<int>(header.size());
}

void wf_video_set_bitrate(WFVideo* video, int32_t bps) {
  if (video != nullptr) video->pending_bitrate.store(bps);
}

void wf_video_force_key(WFVideo* video) {
  if (video != nullptr) video->force_key.store(1);
}

void wf_video_show_cursor(WFVideo* video, int32_t on) {
  if (video != nullptr) video->show_pointer.store(on != 0 ? 1 : 0);
}

int32_t wf_video_next(WFVideo* video, const uint8_t** data, int32_t* length, int32_t* key) {
  if (video == nullptr || data == nullptr || length == nullptr || key == nullptr) {
    wf_set_error("no video source");
    return -1;
  }
  *data = nullptr;
  *length = 0;
  *key = 0;
  const double wait = video->next_due_ms - NowMs();
  if (wait > 0) SleepMs(wait);

  if (ConnectionLost(video)) return -1;
  const Acquired acquired = Acquire(video, kAcquireTimeoutMs);
  if (ConnectionLost(video) || acquired == Acquired::kFailed) return -1;
  if (acquired == Acquired::kResized) return -2;
  if (!video->have_picture) return 0;

  const bool drawn_before = video->pointer_drawn;
  bool draw = false;
  bool pointer_changed = drawn_before;
  bool encode_now = false;
  int pointer_x = video->last_pointer_x, pointer_y = video->last_pointer_y;
  if (video->show_pointer.load()) {
    const bool have_position = video->pointer->Position(&pointer_x, &pointer_y);
    video->polled_pointer_x = pointer_x;
    video->polled_pointer_y = pointer_y;
    const bool visible =
        have_position && video->pointer->Shape() && InWidenedMonitor(video, pointer_x, pointer_y);
    if (visible) {
      draw = true;
      if (!drawn_before || pointer_x != video->last_pointer_x ||
          pointer_y != video->last_pointer_y) {
        encode_now = true;
      } else {
        pointer_changed = video->pointer->serial() != video->last_pointer_shape;
      }
    }
  }
  const bool key_frame = video->force_key.exchange(0) != 0;
  const double now = NowMs();
  if (!encode_now && acquired != Acquired::kPicture && !pointer_changed &&
      now - video->last_encode_ms < kRefreshMs && !key_frame) {
    return 0;
  }
  // Only the refresh rule asks for this picture: it equals the last one handed to the encoder.
  const bool unchanged = !encode_now && !video->picture_changed && !pointer_changed && !key_frame;
  // A new rate applies from the next picture the encoder makes; a repeat costs next to nothing.
  const int bitrate = video->pending_bitrate.exchange(0);
  if (bitrate > 0) video->encoder.SetBitrate(bitrate);

  const uint8_t* picture = video->picture.data();
  if (draw) {
    std::memcpy(video->scratch.data(), video->picture.data(), video->picture.size());
    const wf_pointer_image image{video->pointer->pixels().data(), video->pointer->width(),
                                 video->pointer->height(), video->pointer->hot_x(),
                                 video->pointer->hot_y()};
    wf_draw_pointer(video->scratch.data(), video->picture_width, video->picture_height, &image,
                    pointer_x, pointer_y, video->x, video->y, video->w, video->h);
    picture = video->scratch.data();
  }
  video->pointer_drawn = draw;
  video->last_encode_ms = now;
  // A refresh repeats the last picture for a few bytes and takes no slot: a change that comes
  // just after one is taken at once when a frame interval has passed since the last real one.
  if (!unchanged) video->next_due_ms = NextDue(video->next_due_ms, now, 1000.0 / video->frame_rate);
  video->last_pointer_x = pointer_x;
  video->last_pointer_y = pointer_y;
  video->last_pointer_shape = video->pointer->serial();
  if (ConnectionLost(video)) return -1;
  video->picture_changed = false;

  const int status = unchanged
                         ? video->encoder.EncodeUnchanged(picture, now)
                         : video->encoder.Encode(
                               picture, key_frame ? KeyRequest::kKeyFrame : KeyRequest::kNone, now);
  const int delivered = Deliver(video, data, length, key, status);
  if (delivered == 1 && VideoTraceOn()) {
    TracePicture(video->output, video->copy_ms, video->converted_ms, NowMs(), *length, *key != 0);
  }
  return delivered;
}

void wf_video_close(WFVideo* video) {
  if (video == nullptr) return;
  video->encoder.Close();
  video->pointer.reset();
  if (video->grab != nullptr && wf_x11::ConnectionLost(video->display)) {
    video->grab->ForgetDisplay();
  }
  video->grab.reset();
  wf_scaler_free(&video->scaler);
  wf_x11::CloseDisplay(video->display);
  delete video;
}

}  // extern "C"
