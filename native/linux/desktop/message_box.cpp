// wf_ask and wf_notify as dialog windows on the X display.
//
// Cairo keeps state for every X connection it has drawn on, and Pango a font map for every
// thread that lays out text, neither given back in full when the connection closes or the
// thread ends. Every dialog is asked from a thread of its own, so dialogs share one font map
// (Pango's objects are not thread-safe: one lock around all text work) and reuse the
// connections of earlier dialogs.
#include "linux/desktop/message_box.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>
#include <X11/keysym.h>
#include <cairo-xlib.h>
#include <pango/pangocairo.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "linux/desktop/utf8.h"
#include "linux/desktop/x_connection.h"
#include "portable/last_error.h"
#include "wf.h"

namespace wf_desktop {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kDialogWidth = 440;
constexpr int kTextWidth = kDialogWidth - 2 * kDialogMargin;

struct Rect {
  int x, y, width, height;
  bool Contains(int px, int py) const {
    return px >= x && py >= y && px < x + width && py < y + height;
  }
};

// The primary monitor, else the one at the desktop's origin, else the first; the whole screen
// without monitors. The dialog is centred on it.
Rect MainMonitor(Display* display) {
  const int screen = DefaultScreen(display);
  Rect rect{0, 0, DisplayWidth(display, screen), DisplayHeight(display, screen)};
  int count = 0;
  XRRMonitorInfo* monitors = XRRGetMonitors(display, DefaultRootWindow(display), True, &count);
  if (monitors == nullptr) return rect;
  int chosen = -1;
  for (int i = 0; i < count; ++i) {
    if (monitors[i].primary) {
      chosen = i;
      break;
    }
    if (chosen < 0 || (monitors[i].x == 0 && monitors[i].y == 0)) chosen = i;
  }
  if (chosen >= 0) {
    rect = {monitors[chosen].x, monitors[chosen].y, monitors[chosen].width,
            monitors[chosen].height};
  }
  XRRFreeMonitors(monitors);
  return rect;
}

// Held around all Pango and Cairo work.
std::mutex text_mutex;

// The one font map of all dialogs; used under text_mutex.
PangoFontMap* FontMap() {
  static PangoFontMap* map = pango_cairo_font_map_new();  // lives as long as the process
  return map;
}

// Connections of dialogs that have closed, kept for the next ones.
class DisplayPool {
 public:
  // A live connection to the server DISPLAY names now; null when there is none.
  Display* Take() {
    std::lock_guard lock(mutex_);
    const std::string name = DisplayName();
    while (!free_.empty()) {
      Entry entry = free_.back();
      free_.pop_back();
      if (!wf_x11::ConnectionLost(entry.display) && entry.name == name) return entry.display;
      wf_x11::CloseDisplay(entry.display);
    }
    return wf_x11::OpenDisplay();
  }

  // Takes the connection back after its dialog ended; what the server still sends about the
  // dialog's window is dropped.
  void Give(Display* display) {
    if (!wf_x11::ConnectionLost(display)) {
      XSync(display, True);
    }
    std::lock_guard lock(mutex_);
    if (wf_x11::ConnectionLost(display)) {
      wf_x11::CloseDisplay(display);
      return;
    }
    free_.push_back({display, DisplayName()});
  }

 private:
  struct Entry {
    Display* display;
    std::string name;
  };
  std::mutex mutex_;
  std::vector<Entry> free_;
};

DisplayPool& Pool() {
  static auto* pool = new DisplayPool();  // lives as long as the process
  return *pool;
}

// Lays out text at the dialog's text width; draws it at (x, y) when x is not negative. Gives its
// height in pixels. Called under text_mutex.
int TextBlock(cairo_t* cairo, const std::string& text, const char* font_name, int x, int y,
              int width = kTextWidth) {
  PangoContext* context = pango_font_map_create_context(FontMap());
  pango_cairo_update_context(cairo, context);
  PangoLayout* layout = pango_layout_new(context);
  g_object_unref(context);
  PangoFontDescription* font = pango_font_description_from_string(font_name);
  pango_layout_set_font_description(layout, font);
  pango_font_description_free(font);
  pango_layout_set_width(layout, width * PANGO_SCALE);
  pango_layout_set_wrap(layout, PANGO_WRAP_WORD_CHAR);
  pango_layout_set_alignment(layout, width == kTextWidth ? PANGO_ALIGN_LEFT : PANGO_ALIGN_CENTER);
  pango_layout_set_text(layout, text.c_str(), static_cast<int>(text.size()));
  int text_width = 0, height = 0;
  pango_layout_get_pixel_size(layout, &text_width, &height);
  if (x >= 0) {
    cairo_move_to(cairo, x, y);
    pango_cairo_show_layout(cairo, layout);
  }
  g_object_unref(layout);
  return height;
}

class Dialog {
 public:
  static constexpr int kNoAnswer = -100;
  static constexpr int kClosed = -1;
  static constexpr int kTimedOut = -2;

  Dialog(Display* display, std::string title, std::string text, MessageButtons buttons)
      : display_(display),
        title_(std::move(title)),
        text_(std::move(text)),
        labels_(buttons == MessageButtons::kYesNo ? std::vector<std::string>{"Yes", "No"}
                                                  : std::vector<std::string>{"OK"}),
        // The last button (No, or OK) has the focus: a stray Return declines.
        focus_(static_cast<int>(labels_.size()) - 1) {}

  ~Dialog() {
    if (window_ == 0 || wf_x11::ConnectionLost(display_)) return;
    XDestroyWindow(display_, window_);
    XSync(display_, False);
  }

  Dialog(const Dialog&) = delete;
  Dialog& operator=(const Dialog&) = delete;

  // The index of the chosen button, kClosed, or kTimedOut.
  int Run(int timeout_ms) {
    Create();
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!wf_x11::ConnectionLost(display_)) {
      while (XPending(display_) > 0) {
        XEvent event;
        XNextEvent(display_, &event);
        const int answer = Handle(event);
        if (answer != kNoAnswer) return answer;
      }
      int wait = -1;
      if (timeout_ms > 0) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return kTimedOut;
        wait = static_cast<int>(left.count()) + 1;
      }
      struct pollfd fd = {ConnectionNumber(display_), POLLIN, 0};
      poll(&fd, 1, wait);
    }
    return kClosed;
  }

 private:
  Atom Intern(const char* name) { return XInternAtom(display_, name, False); }

  int HeadingHeight(cairo_t* cairo, int x = -1, int y = 0) {
    return TextBlock(cairo, title_, "Sans Bold 11", x, y);
  }
  int MessageHeight(cairo_t* cairo, int x = -1, int y = 0) {
    return TextBlock(cairo, text_, "Sans 10", x, y);
  }

  void Create() {
    int text_height = 0;
    {
      std::lock_guard lock(text_mutex);
      cairo_surface_t* scratch = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 1, 1);
      cairo_t* measure = cairo_create(scratch);
      text_height = HeadingHeight(measure) + kDialogMargin / 2 + MessageHeight(measure);
      cairo_destroy(measure);
      cairo_surface_destroy(scratch);
    }
    height_ = kDialogMargin + text_height + 2 * kDialogMargin + kButtonHeight + kDialogMargin;

    const Rect monitor = MainMonitor(display_);
    const int x = monitor.x + std::max(0, (monitor.width - kDialogWidth) / 2);
    const int y = monitor.y + std::max(0, (monitor.height - height_) / 2);
    const int screen = DefaultScreen(display_);
    XSetWindowAttributes attributes{};
    attributes.background_pixel = WhitePixel(display_, screen);
    attributes.event_mask =
        ExposureMask | KeyPressMask | ButtonPressMask | ButtonReleaseMask | StructureNotifyMask;
    window_ = XCreateWindow(display_, RootWindow(display_, screen), x, y, kDialogWidth,
                            static_cast<unsigned>(height_), 0, CopyFromParent, InputOutput,
                            CopyFromParent, CWBackPixel | CWEventMask, &attributes);

    XStoreName(display_, window_, title_.c_str());
    XChangeProperty(display_, window_, Intern("_NET_WM_NAME"), Intern("UTF8_STRING"), 8,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(title_.data()),
                    static_cast<int>(title_.size()));
    char name[] = "wayfern", class_name[] = "Wayfern";
    XClassHint class_hint{name, class_name};
    XSetClassHint(display_, window_, &class_hint);
    const Atom type = Intern("_NET_WM_WINDOW_TYPE_DIALOG");
    XChangeProperty(display_, window_, Intern("_NET_WM_WINDOW_TYPE"), XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&type), 1);
    // Above every other window, and asking for attention.
    const Atom states[] = {Intern("_NET_WM_STATE_ABOVE"),
                           Intern("_NET_WM_STATE_DEMANDS_ATTENTION")};
    XChangeProperty(display_, window_, Intern("_NET_WM_STATE"), XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(states), 2);
    delete_window_ = Intern("WM_DELETE_WINDOW");
    XSetWMProtocols(display_, window_, &delete_window_, 1);
    XSizeHints* size = XAllocSizeHints();
    size->flags = PPosition | PMinSize | PMaxSize;
    size->x = x;
    size->y = y;
    size->min_width = size->max_width = kDialogWidth;
    size->min_height = size->max_height = height_;
    XSetWMNormalHints(display_, window_, size);
    XFree(size);
    XWMHints* hints = XAllocWMHints();
    hints->flags = InputHint | XUrgencyHint;
    hints->input = True;
    XSetWMHints(display_, window_, hints);
    XFree(hints);
    XMapRaised(display_, window_);
    XFlush(display_);
  }

  Rect ButtonRect(int index) const {
    const int from_right = static_cast<int>(labels_.size()) - 1 - index;
    const int x =
        kDialogWidth - kDialogMargin - kButtonWidth - from_right * (kButtonWidth + kButtonGap);
    return {x, height_ - kDialogMargin - kButtonHeight, kButtonWidth, kButtonHeight};
  }

  void TakeFocus() {
    // A window manager is asked to activate the window; without one the focus is set here.
    XEvent message{};
    message.xclient.type = ClientMessage;
    message.xclient.window = window_;
    message.xclient.message_type = Intern("_NET_ACTIVE_WINDOW");
    message.xclient.format = 32;
    message.xclient.data.l[0] = 1;  // from an application
    message.xclient.data.l[1] = CurrentTime;
    XSendEvent(display_, DefaultRootWindow(display_), False,
               SubstructureRedirectMask | SubstructureNotifyMask, &message);
    wf_x11::XErrorTrap trap(display_);
    XSetInputFocus(display_, window_, RevertToPointerRoot, CurrentTime);
    trap.Sync();
  }

  void Draw() {
    std::lock_guard lock(text_mutex);
    const int screen = DefaultScreen(display_);
    cairo_surface_t* surface = cairo_xlib_surface_create(
        display_, window_, DefaultVisual(display_, screen), kDialogWidth, height_);
    cairo_t* cairo = cairo_create(surface);
    cairo_set_source_rgb(cairo, 0.96, 0.96, 0.96);
    cairo_paint(cairo);
    cairo_set_source_rgb(cairo, 0.1, 0.1, 0.1);
    const int heading = HeadingHeight(cairo, kDialogMargin, kDialogMargin);
    MessageHeight(cairo, kDialogMargin, kDialogMargin + heading + kDialogMargin / 2);
    for (int i = 0; i < static_cast<int>(labels_.size()); ++i) {
      const Rect button = ButtonRect(i);
      const bool focused = i == focus_;
      cairo_rectangle(cairo, button.x + 0.5, button.y + 0.5, button.width - 1, button.height - 1);
      cairo_set_source_rgb(cairo, 1, 1, 1);
      cairo_fill_preserve(cairo);
      if (focused) {
        cairo_set_source_rgb(cairo, 0.1, 0.35, 0.8);
      } else {
        cairo_set_source_rgb(cairo, 0.6, 0.6, 0.6);
      }
      cairo_set_line_width(cairo, focused ? 2 : 1);
      cairo_stroke(cairo);
      cairo_set_source_rgb(cairo, 0.1, 0.1, 0.1);
      TextBlock(cairo, labels_[static_cast<std::size_t>(i)], "Sans 10", button.x, button.y + 7,
                button.width);
    }
    cairo_destroy(cairo);
    cairo_surface_flush(surface);
    cairo_surface_destroy(surface);
    XFlush(display_);
  }

  int Handle(XEvent& event) {
    switch (event.type) {
      case MapNotify:
        TakeFocus();
        return kNoAnswer;
      case Expose:
        if (event.xexpose.count == 0) Draw();
        return kNoAnswer;
      case ClientMessage:
        if (static_cast<Atom>(event.xclient.data.l[0]) == delete_window_) return kClosed;
        return kNoAnswer;
      case ButtonPress:
        pressed_ =
            event.xbutton.button == Button1 ? ButtonAt(event.xbutton.x, event.xbutton.y) : -1;
        return kNoAnswer;
      case ButtonRelease: {
        if (event.xbutton.button != Button1) return kNoAnswer;
        const int released = ButtonAt(event.xbutton.x, event.xbutton.y);
        const int pressed = pressed_;
        pressed_ = -1;
        return released >= 0 && released == pressed ? released : kNoAnswer;
      }
      case KeyPress:
        return Key(event.xkey);
      default:
        return kNoAnswer;
    }
  }

  int ButtonAt(int x, int y) const {
    for (int i = 0; i < static_cast<int>(labels_.size()); ++i) {
      if (ButtonRect(i).Contains(x, y)) return i;
    }
    return -1;
  }

  int Key(XKeyEvent& key) {
    KeySym sym = NoSymbol;
    char text[8];
    XLookupString(&key, text, sizeof text, &sym, nullptr);
    const int count = static_cast<int>(labels_.size());
    switch (sym) {
      case XK_Return:
      case XK_KP_Enter:
      case XK_space:
        return focus_;
      case XK_Escape:
        return count - 1;
      case XK_Tab:
      case XK_Right:
        focus_ = (focus_ + 1) % count;
        Draw();
        return kNoAnswer;
      case XK_ISO_Left_Tab:
      case XK_Left:
        focus_ = (focus_ + count - 1) % count;
        Draw();
        return kNoAnswer;
      default:
        break;
    }
    // The first letter of a button chooses it, as in a Windows message box.
    for (int i = 0; i < count; ++i) {
      const KeySym upper = static_cast<unsigned char>(labels_[static_cast<std::size_t>(i)][0]);
      if (sym == upper || sym == upper + ('a' - 'A')) return i;
    }
    return kNoAnswer;
  }

  Display* display_;
  std::string title_, text_;
  std::vector<std::string> labels_;
  int focus_;
  int pressed_ = -1;
  Window window_ = 0;
  int height_ = 0;
  Atom delete_window_ = None;
};

}  // namespace

MessageAnswer ShowMessage(const std::string& title, const std::string& text, MessageButtons buttons,
                          int timeout_ms) {
  Display* display = Pool().Take();
  if (display == nullptr) return MessageAnswer::kNoDisplay;
  int answer = Dialog::kClosed;
  {
    Dialog dialog(display, ValidUtf8(title), ValidUtf8(text), buttons);
    answer = dialog.Run(timeout_ms);
  }
  Pool().Give(display);
  if (answer == Dialog::kTimedOut) return MessageAnswer::kTimedOut;
  if (answer == Dialog::kClosed) return MessageAnswer::kClosed;
  if (buttons == MessageButtons::kYesNo && answer == 1) return MessageAnswer::kNo;
  return MessageAnswer::kYes;
}

}  // namespace wf_desktop

extern "C" {

int32_t wf_ask(const char* title, const char* message, int32_t timeout_ms) {
  errno = 0;
  const auto answer =
      wf_desktop::ShowMessage(title != nullptr ? title : "", message != nullptr ? message : "",
                              wf_desktop::MessageButtons::kYesNo, timeout_ms);
  if (answer == wf_desktop::MessageAnswer::kNoDisplay) {
    // No display at all, or no descriptor left to reach it with.
    const int error = errno;
    const std::string name = wf_desktop::DisplayName();
    std::string text = "could not connect to the X display";
    text += name.empty() ? " (none is set)" : " " + name;
    if (error != 0) text += std::string(": ") + std::strerror(error);
    wf_set_error("%s", text.c_str());
    return -1;
  }
  return answer == wf_desktop::MessageAnswer::kYes ? 1 : 0;
}

void wf_notify(const char* title, const char* message) {
  const char* heading = title != nullptr ? title : "";
  const char* text = message != nullptr ? message : "";
  // Without a display (a service, a session without X) the message must still reach someone:
  // start-up failures are shown only this way.
  if (wf_desktop::ShowMessage(heading, text, wf_desktop::MessageButtons::kOk, 0) ==
      wf_desktop::MessageAnswer::kNoDisplay) {
    std::fprintf(stderr, "%s: %s\n", heading, text);
  }
}

}  // extern "C"
