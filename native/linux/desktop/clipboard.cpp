// The X11 CLIPBOARD selection as the clipboard: wf_clip_get, wf_clip_set and wf_clip_seq.
//
// Owning the selection means answering other programs' requests for as long as the text is
// ours, so a helper thread with a connection and a window of its own holds the text and serves
// TARGETS, TIMESTAMP, UTF8_STRING, TEXT and STRING (large texts in INCR chunks). Reading another
// owner's text runs on the caller's thread over a second connection, so that an owner that is
// slow or never answers holds up neither the serving nor wf_clip_set. The change counter watches
// XFixes selection events on a third connection, so that reading it never waits behind a slow
// clipboard owner. X programs use LF line ends, the native interface CR LF: the text is
// converted on its way in and out of X.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "linux/desktop/utf8.h"
#include "linux/desktop/x_connection.h"
#include "wf.h"

namespace wf_desktop {
namespace {

using Clock = std::chrono::steady_clock;

// How long another owner may take for all its answers to one read together (its types, then
// the text or the start of an INCR transfer), and for each INCR chunk once it is sending.
constexpr std::chrono::milliseconds kAnswerTime(100);
constexpr std::chrono::milliseconds kChunkTime(500);
// How long the X server may take to report our own property change (for a time stamp).
constexpr std::chrono::milliseconds kServerTime(1000);
// Texts read from other programs beyond this size are refused, so that a hostile owner cannot
// make the agent hold unbounded memory.
constexpr std::size_t kMaxReadBytes = std::size_t{64} << 20;
// Chunk size of INCR transfers we serve, and the age at which an unfinished one is dropped.
constexpr std::size_t kChunkBytes = 256 * 1024;
constexpr std::chrono::seconds kTransferLife(10);
// Taking ownership: attempts and the pause after a failed one.
constexpr int kClaimAttempts = 10;
constexpr std::chrono::milliseconds kClaimPause(10);

std::atomic<uint32_t> sequence{1};
std::atomic<Window> own_window{0};

// An unmapped window that hears about changes of its own properties: where selections are
// converted to and time stamps are taken.
Window PropertyWindow(Display* display) {
  XSetWindowAttributes attributes{};
  attributes.event_mask = PropertyChangeMask;
  return XCreateWindow(display, DefaultRootWindow(display), -10, -10, 1, 1, 0, 0, InputOnly,
                       CopyFromParent, CWEventMask, &attributes);
}

// Waits until the deadline for an event that `wanted` accepts, passing every other event to
// `other`; false after the deadline or when the connection broke.
bool WaitForEvent(Display* display, Clock::time_point deadline,
                  const std::function<bool(const XEvent&)>& wanted,
                  const std::function<void(const XEvent&)>& other, XEvent* found) {
  while (!wf_x11::ConnectionLost(display)) {
    while (XPending(display) > 0) {
      XNextEvent(display, found);
      if (wanted(*found)) return true;
      other(*found);
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    struct pollfd wait = {ConnectionNumber(display), POLLIN, 0};
    poll(&wait, 1, static_cast<int>(left.count()) + 1);
  }
  return false;
}

class ClipboardOwner {
 public:
  static std::unique_ptr<ClipboardOwner> Start() {
    Display* display = wf_x11::OpenDisplay();
    if (display == nullptr) return nullptr;
    std::unique_ptr<ClipboardOwner> owner(new ClipboardOwner(display));
    if (owner->wake_ < 0) return nullptr;
    owner->thread_ = std::thread([raw = owner.get()] { raw->Run(); });
    return owner;
  }

  ~ClipboardOwner() {
    {
      std::lock_guard lock(queue_mutex_);
      stopping_ = true;
    }
    Wake();
    if (thread_.joinable()) thread_.join();
    if (own_window == window_) own_window = 0;
    if (wake_ >= 0) close(wake_);
    wf_x11::CloseDisplay(display_);
  }

  const std::string& display_name() const { return name_; }
  bool alive() {
    std::lock_guard lock(queue_mutex_);
    return !finished_;
  }

  // The text is stored and served in its X form.
  bool Set(const std::string& text) {
    bool done = false;
    Call([&] { done = Claim(CrLfToLf(ValidUtf8(text))); });
    return done;
  }

  // The text we hold while we own the selection, in its X form.
  std::shared_ptr<const std::string> OwnText() {
    std::shared_ptr<const std::string> text;
    Call([&] {
      if (owned_) text = text_;
    });
    return text;
  }

 private:
  struct Transfer {
    Window requestor;
    Atom property;
    Atom type;
    std::shared_ptr<const std::string> data;
    std::size_t offset;
    Clock::time_point active;
  };

  explicit ClipboardOwner(Display* display) : display_(display), name_(DisplayName()) {
    wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    window_ = PropertyWindow(display_);
    clipboard_ = XInternAtom(display_, "CLIPBOARD", False);
    targets_ = XInternAtom(display_, "TARGETS", False);
    timestamp_ = XInternAtom(display_, "TIMESTAMP", False);
    utf8_ = XInternAtom(display_, "UTF8_STRING", False);
    text_atom_ = XInternAtom(display_, "TEXT", False);
    incr_ = XInternAtom(display_, "INCR", False);
    time_property_ = XInternAtom(display_, "WAYFERN_TIME", False);
    long units = XExtendedMaxRequestSize(display_);
    if (units == 0) units = XMaxRequestSize(display_);
    // Room for the request's own header.
    single_limit_ = std::min<std::size_t>(static_cast<std::size_t>(units) * 4 - 256, 8u << 20);
    own_window = window_;
    XFlush(display_);
  }

  // Runs the function on the helper thread and waits for it. After the thread has ended
  // (the server went away) the function is not run.
  void Call(const std::function<void()>& function) {
    std::unique_lock lock(queue_mutex_);
    if (finished_ || stopping_) return;
    bool done = false;
    queue_.push_back([&] {
      function();
      std::lock_guard inner(queue_mutex_);
      done = true;
      queue_done_.notify_all();
    });
    lock.unlock();
    Wake();
    lock.lock();
    queue_done_.wait(lock, [&] { return done || finished_; });
  }

  void Wake() {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t written = write(wake_, &one, sizeof one);
  }

  void Run() {
    while (true) {
      std::deque<std::function<void()>> work;
      {
        std::lock_guard lock(queue_mutex_);
        if (stopping_) break;
        work.swap(queue_);
      }
      for (auto& function : work) function();
      HandlePending();
      if (wf_x11::ConnectionLost(display_)) break;
      DropStaleTransfers();
      struct pollfd waits[2] = {{ConnectionNumber(display_), POLLIN, 0}, {wake_, POLLIN, 0}};
      poll(waits, 2, 1000);
      uint64_t count = 0;
      [[maybe_unused]] ssize_t got = read(wake_, &count, sizeof count);
    }
    std::lock_guard lock(queue_mutex_);
    finished_ = true;
    queue_.clear();
    queue_done_.notify_all();
  }

  void HandlePending() {
    while (!wf_x11::ConnectionLost(display_) && XPending(display_) > 0) {
      XEvent event;
      XNextEvent(display_, &event);
      Handle(event);
    }
  }

  void Handle(const XEvent& event) {
    switch (event.type) {
      case SelectionRequest:
        Serve(event.xselectionrequest);
        break;
      case SelectionClear:
        if (event.xselectionclear.selection == clipboard_) {
          owned_ = false;
          text_.reset();
        }
        break;
      case PropertyNotify:
        if (event.xproperty.state == PropertyDelete) Continue(event.xproperty);
        break;
      default:
        break;
    }
  }

  // A server time stamp for taking ownership (ICCCM asks for one instead of CurrentTime).
  // Requests of other programs keep being served meanwhile.
  Time ServerTime() {
    XChangeProperty(display_, window_, time_property_, XA_STRING, 8, PropModeAppend, nullptr, 0);
    XEvent event;
    bool got = WaitForEvent(
        display_, Clock::now() + kServerTime,
        [&](const XEvent& e) {
          return e.type == PropertyNotify && e.xproperty.window == window_ &&
                 e.xproperty.atom == time_property_;
        },
        [&](const XEvent& e) { Handle(e); }, &event);
    return got ? event.xproperty.time : CurrentTime;
  }

  bool Claim(const std::string& text) {
    auto shared = std::make_shared<const std::string>(text);
    const Time time = ServerTime();
    for (int attempt = 0; attempt < kClaimAttempts; ++attempt) {
      if (attempt > 0) std::this_thread::sleep_for(kClaimPause);
      XSetSelectionOwner(display_, clipboard_, window_, time);
      if (XGetSelectionOwner(display_, clipboard_) != window_) continue;
      text_ = shared;
      owned_ = true;
      owned_since_ = time;
      // Counted here rather than by the selection watcher, so that the caller reads the new
      // number as soon as this returns.
      ++sequence;
      return true;
    }
    return false;
  }

  void Serve(const XSelectionRequestEvent& request) {
    XSelectionEvent reply{};
    reply.type = SelectionNotify;
    reply.display = display_;
    reply.requestor = request.requestor;
    reply.selection = request.selection;
    reply.target = request.target;
    reply.time = request.time;
    reply.property = None;
    // Clients of before ICCCM 2 name no property.
    const Atom property = request.property != None ? request.property : request.target;
    wf_x11::XErrorTrap trap(display_);
    if (owned_ && text_ && request.selection == clipboard_ && request.owner == window_) {
      if (request.target == targets_) {
        const Atom targets[] = {targets_, timestamp_, utf8_, text_atom_, XA_STRING};
        XChangeProperty(display_, request.requestor, property, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(targets), 5);
        reply.property = property;
      } else if (request.target == timestamp_) {
        const long time = static_cast<long>(owned_since_);
        XChangeProperty(display_, request.requestor, property, XA_INTEGER, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&time), 1);
        reply.property = property;
      } else if (request.target == utf8_ || request.target == text_atom_) {
        SendText(request.requestor, property, utf8_, text_);
        reply.property = property;
      } else if (request.target == XA_STRING) {
        SendText(request.requestor, property, XA_STRING,
                 std::make_shared<const std::string>(Utf8ToLatin1(*text_)));
        reply.property = property;
      }
    }
    XSendEvent(display_, request.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
    trap.Sync();
  }

  void SendText(Window requestor, Atom property, Atom type,
                std::shared_ptr<const std::string> text) {
    if (text->size() <= single_limit_) {
      XChangeProperty(display_, requestor, property, type, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(text->data()),
                      static_cast<int>(text->size()));
      return;
    }
    // The requestor deletes the property after each chunk; the deletion asks for the next.
    XSelectInput(display_, requestor, PropertyChangeMask);
    const long size = static_cast<long>(text->size());
    XChangeProperty(display_, requestor, property, incr_, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&size), 1);
    transfers_.push_back({requestor, property, type, std::move(text), 0, Clock::now()});
  }

  void Continue(const XPropertyEvent& event) {
    for (auto at = transfers_.begin(); at != transfers_.end(); ++at) {
      if (at->requestor != event.window || at->property != event.atom) continue;
      const std::size_t count = std::min(kChunkBytes, at->data->size() - at->offset);
      wf_x11::XErrorTrap trap(display_);
      XChangeProperty(display_, at->requestor, at->property, at->type, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(at->data->data() + at->offset),
                      static_cast<int>(count));
      at->offset += count;
      at->active = Clock::now();
      // The empty chunk ends the transfer.
      if (count == 0) transfers_.erase(at);
      trap.Sync();
      return;
    }
  }

  void DropStaleTransfers() {
    const auto now = Clock::now();
    std::erase_if(transfers_, [&](const Transfer& t) { return now - t.active > kTransferLife; });
  }

  Display* display_;
  std::string name_;
  Window window_ = 0;
  Atom clipboard_, targets_, timestamp_, utf8_, text_atom_, incr_, time_property_;
  std::size_t single_limit_ = 0;
  int wake_ = -1;
  std::thread thread_;

  // Used by the helper thread only.
  bool owned_ = false;
  Time owned_since_ = CurrentTime;
  std::shared_ptr<const std::string> text_;
  std::vector<Transfer> transfers_;

  std::mutex queue_mutex_;
  std::condition_variable queue_done_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  bool finished_ = false;
};

std::mutex owner_mutex;
std::unique_ptr<ClipboardOwner>& Owner() {
  static auto* owner = new std::unique_ptr<ClipboardOwner>();  // lives as long as the process
  return *owner;
}

// The owner for the server DISPLAY names now, started when needed; null without a server.
ClipboardOwner* CurrentOwner() {
  auto& owner = Owner();
  if (owner && (!owner->alive() || owner->display_name() != DisplayName())) owner.reset();
  if (!owner) owner = ClipboardOwner::Start();
  return owner.get();
}

// Our own text when our helper owns the selection now.
std::shared_ptr<const std::string> OwnText() {
  std::lock_guard lock(owner_mutex);
  auto& owner = Owner();
  return owner && owner->display_name() == DisplayName() ? owner->OwnText() : nullptr;
}

// Reads the selection from whoever owns it, on the caller's thread.
class ClipboardReader {
 public:
  std::optional<std::string> Read() {
    std::lock_guard lock(mutex_);
    Display* display = Connect();
    if (display == nullptr) return std::nullopt;
    const Window owner = XGetSelectionOwner(display, clipboard_);
    if (owner == None) return std::nullopt;
    if (owner == own_window) {
      if (auto text = OwnText()) return *text;
    }
    // Answers that came too late for an earlier read are dropped before asking again.
    XSync(display, False);
    while (XPending(display) > 0) {
      XEvent stale;
      XNextEvent(display, &stale);
    }
    const auto deadline = Clock::now() + kAnswerTime;
    // Some owners send their data whatever type is asked for, so the offered types decide.
    const std::vector<Atom> offered = Targets(deadline);
    const auto offers = [&](Atom type) {
      return offered.empty() || std::find(offered.begin(), offered.end(), type) != offered.end();
    };
    if (offers(utf8_)) {
      if (auto text = Convert(utf8_, deadline)) return ValidUtf8(*text);
    }
    if (offers(XA_STRING)) {
      if (auto text = Convert(XA_STRING, deadline)) return Latin1ToUtf8(*text);
    }
    return std::nullopt;
  }

 private:
  Display* Connect() {
    bool reopened = false;
    Display* display = connection_.Get(&reopened);
    if (display == nullptr || !reopened) return display;
    window_ = PropertyWindow(display);
    clipboard_ = XInternAtom(display, "CLIPBOARD", False);
    targets_ = XInternAtom(display, "TARGETS", False);
    utf8_ = XInternAtom(display, "UTF8_STRING", False);
    incr_ = XInternAtom(display, "INCR", False);
    property_ = XInternAtom(display, "WAYFERN_CLIPBOARD", False);
    return display;
  }

  Display* display() { return connection_.Get(); }

  bool WaitFor(Clock::time_point deadline, const std::function<bool(const XEvent&)>& wanted,
               XEvent* found) {
    return WaitForEvent(
        display(), deadline, wanted, [](const XEvent&) {}, found);
  }

  // The types the owner offers; empty when it does not say (then every text type is tried).
  std::vector<Atom> Targets(Clock::time_point deadline) {
    std::vector<Atom> targets;
    if (!Request(targets_, deadline)) return targets;
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    wf_x11::XErrorTrap trap(display());
    if (XGetWindowProperty(display(), window_, property_, 0, 4096, True, XA_ATOM, &type, &format,
                           &count, &after, &data) == Success &&
        data != nullptr) {
      // Format-32 data arrives as longs.
      if (type == XA_ATOM && format == 32) {
        const auto* atoms = reinterpret_cast<const long*>(data);
        for (unsigned long i = 0; i < count; ++i) targets.push_back(static_cast<Atom>(atoms[i]));
      }
      XFree(data);
    }
    if (targets.empty()) targets.push_back(None);  // answered with nothing usable
    return targets;
  }

  // Asks the owner to convert the selection into our property; true when it did in time.
  bool Request(Atom target, Clock::time_point deadline) {
    XDeleteProperty(display(), window_, property_);
    XConvertSelection(display(), clipboard_, target, property_, window_, CurrentTime);
    XEvent event;
    // Property changes before the answer (an INCR owner's first write among them) are stale,
    // and so is a late answer to an earlier request.
    bool answered = WaitFor(
        deadline,
        [&](const XEvent& e) {
          return e.type == SelectionNotify && e.xselection.requestor == window_ &&
                 e.xselection.target == target;
        },
        &event);
    return answered && event.xselection.property != None;
  }

  // Asks the owner for the selection as the target type; the bytes, or nothing when the owner
  // refuses, does not answer in time or sends more than kMaxReadBytes.
  std::optional<std::string> Convert(Atom target, Clock::time_point deadline) {
    if (!Request(target, deadline)) return std::nullopt;
    Atom type = None;
    std::string data;
    if (!TakeProperty(&type, &data)) return std::nullopt;
    if (type != incr_) return data;
    return ReadIncrementally();
  }

  bool TakeProperty(Atom* type, std::string* data) {
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* bytes = nullptr;
    wf_x11::XErrorTrap trap(display());
    if (XGetWindowProperty(display(), window_, property_, 0, LONG_MAX / 4, True, AnyPropertyType,
                           type, &format, &count, &after, &bytes) != Success) {
      return false;
    }
    if (*type != incr_ && format != 8) {
      if (bytes != nullptr) XFree(bytes);
      return false;
    }
    if (bytes != nullptr) {
      if (format == 8) data->assign(reinterpret_cast<char*>(bytes), count);
      XFree(bytes);
    }
    return true;
  }

  std::optional<std::string> ReadIncrementally() {
    std::string text;
    while (true) {
      XEvent event;
      bool more = WaitFor(
          Clock::now() + kChunkTime,
          [&](const XEvent& e) {
            return e.type == PropertyNotify && e.xproperty.window == window_ &&
                   e.xproperty.atom == property_ && e.xproperty.state == PropertyNewValue;
          },
          &event);
      if (!more) return std::nullopt;
      Atom type = None;
      std::string chunk;
      if (!TakeProperty(&type, &chunk)) return std::nullopt;
      if (chunk.empty()) return text;
      if (text.size() + chunk.size() > kMaxReadBytes) {
        // Abandoned: the owner stops on its own when nobody deletes the property any more.
        return std::nullopt;
      }
      text += chunk;
    }
  }

  std::mutex mutex_;
  XConnection connection_;
  Window window_ = 0;
  Atom clipboard_ = None, targets_ = None, utf8_ = None, incr_ = None, property_ = None;
};

ClipboardReader& Reader() {
  static auto* reader = new ClipboardReader();  // lives as long as the process
  return *reader;
}

// Counts changes of the selection's owner made by other programs, and the disappearance of an
// owner, from XFixes events.
class SelectionWatcher {
 public:
  uint32_t Sequence() {
    std::lock_guard lock(mutex_);
    bool reopened = false;
    Display* display = connection_.Get(&reopened);
    if (display == nullptr) return sequence;
    if (reopened) {
      int error_base = 0;
      watching_ = XFixesQueryExtension(display, &event_base_, &error_base);
      if (watching_) {
        XFixesSelectSelectionInput(
            display, DefaultRootWindow(display), XInternAtom(display, "CLIPBOARD", False),
            XFixesSetSelectionOwnerNotifyMask | XFixesSelectionWindowDestroyNotifyMask |
                XFixesSelectionClientCloseNotifyMask);
      }
    }
    // The round trip brings in every event of changes the server made before this call.
    XSync(display, False);
    while (XPending(display) > 0) {
      XEvent event;
      XNextEvent(display, &event);
      if (!watching_ || event.type != event_base_ + XFixesSelectionNotify) continue;
      const auto& notify = reinterpret_cast<const XFixesSelectionNotifyEvent&>(event);
      const bool ours = notify.subtype == XFixesSetSelectionOwnerNotify && notify.owner != None &&
                        notify.owner == own_window;
      if (!ours) ++sequence;
    }
    return sequence;
  }

 private:
  std::mutex mutex_;
  XConnection connection_;
  bool watching_ = false;
  int event_base_ = 0;
};

SelectionWatcher& Watcher() {
  static auto* watcher = new SelectionWatcher();
  return *watcher;
}

}  // namespace
}  // namespace wf_desktop

extern "C" {

char* wf_clip_get(void) {
  const std::optional<std::string> text = wf_desktop::Reader().Read();
  if (!text) return nullptr;
  const std::string native = wf_desktop::LfToCrLf(*text);
  char* copy = static_cast<char*>(std::malloc(native.size() + 1));
  if (copy == nullptr) return nullptr;
  std::memcpy(copy, native.data(), native.size());
  copy[native.size()] = '\0';
  return copy;
}

int32_t wf_clip_set(const char* text) {
  std::lock_guard lock(wf_desktop::owner_mutex);
  auto* owner = wf_desktop::CurrentOwner();
  if (owner == nullptr) return 0;
  return owner->Set(text != nullptr ? text : "") ? 1 : 0;
}

uint32_t wf_clip_seq(void) { return wf_desktop::Watcher().Sequence(); }

}  // extern "C"
