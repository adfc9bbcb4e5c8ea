// wf_keep_awake over D-Bus: a logind inhibitor ("sleep:idle") keeps the system awake, a
// screensaver inhibition (org.freedesktop.ScreenSaver) keeps the display on.
//
// The caller (the host's event loop) only records the wanted state: a thread of its own with
// its own GLib main context talks to the services, so a slow or hung service never holds the
// caller up. Only changes reach the services. A service that is not there is remembered as
// absent and not asked again on every call: its name is watched, and the wanted state is
// applied when it appears. A bus that cannot be reached is tried again when its address changes
// or the wanted state does.
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "wf.h"

namespace wf_desktop {
namespace {

constexpr const char* kApplication = "Wayfern";
constexpr const char* kReason = "Wayfern is keeping this computer reachable";
constexpr int kCallTimeoutMs = 2000;

bool SocketExists(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode);
}

// The bus address from the environment or the usual socket; empty when there is none. GIO's own
// lookup would start a bus daemon of its own for the session bus ("autolaunch"), which is not
// wanted here.
std::string BusAddress(GBusType type) {
  const char* variable =
      type == G_BUS_TYPE_SYSTEM ? "DBUS_SYSTEM_BUS_ADDRESS" : "DBUS_SESSION_BUS_ADDRESS";
  if (const char* address = std::getenv(variable); address != nullptr && *address != '\0') {
    return address;
  }
  std::string path;
  if (type == G_BUS_TYPE_SYSTEM) {
    path = "/run/dbus/system_bus_socket";
  } else if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr) {
    path = std::string(runtime) + "/bus";
  }
  return !path.empty() && SocketExists(path) ? "unix:path=" + path : "";
}

// One bus and one service on it: the connection (kept, because a screensaver inhibition ends
// with the connection that asked for it), and whether the service was found missing.
struct Service {
  Service(GBusType bus_type, const char* service_name) : type(bus_type), name(service_name) {}
  GBusType type;
  const char* name;
  GDBusConnection* bus = nullptr;
  std::string address;       // of the bus connected to, or last found unreachable
  bool unreachable = false;  // no bus at `address`
  bool absent = false;       // the bus has no owner of `name`; watched until it appears
  guint watch = 0;
};

class PowerRequests {
 public:
  PowerRequests() {
    context_ = g_main_context_new();
    loop_ = g_main_loop_new(context_, FALSE);
    thread_ = std::thread([this] {
      g_main_context_push_thread_default(context_);
      g_main_loop_run(loop_);
    });
    thread_.detach();  // lives as long as the process
  }

  // Records the wanted state and leaves the talking to the services' thread.
  void KeepAwake(bool system, bool display) {
    {
      std::lock_guard lock(mutex_);
      want_system_ = system;
      want_display_ = display;
    }
    g_main_context_invoke(context_, &PowerRequests::ApplyOnThread, this);
  }

 private:
  static gboolean ApplyOnThread(gpointer self) {
    static_cast<PowerRequests*>(self)->Apply(false);
    return G_SOURCE_REMOVE;
  }

  // On the services' thread. `appeared` is set when a watched service has just come.
  void Apply(bool appeared) {
    bool system = false, display = false;
    {
      std::lock_guard lock(mutex_);
      system = want_system_;
      display = want_display_;
    }
    // A state asked for again after a failure is no reason to try a bus again.
    const bool system_news = system != last_system_ || appeared;
    const bool display_news = display != last_display_ || appeared;
    if (system != system_on_ && (system ? InhibitSleep(system_news) : ReleaseSleep())) {
      system_on_ = system;
    }
    if (display != display_on_ &&
        (display ? InhibitScreenSaver(display_news) : ReleaseScreenSaver())) {
      display_on_ = display;
    }
    last_system_ = system;
    last_display_ = display;
  }

  // The connection to the service's bus, or null. A bus found unreachable is tried again only
  // when its address changed or the wanted state did (`retry`); a service found absent only
  // once it appears.
  GDBusConnection* Reach(Service& service, bool retry) {
    const std::string address = BusAddress(service.type);
    if (service.bus != nullptr &&
        (g_dbus_connection_is_closed(service.bus) || address != service.address)) {
      Forget(service);
    }
    if (service.bus == nullptr) {
      if (service.unreachable && address == service.address && !retry) return nullptr;
      service.address = address;
      service.unreachable = true;
      if (address.empty()) return nullptr;
      service.bus = g_dbus_connection_new_for_address_sync(
          address.c_str(),
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, nullptr);
      if (service.bus == nullptr) return nullptr;
      service.unreachable = false;
      g_dbus_connection_set_exit_on_close(service.bus, FALSE);
      // Told on this thread when the service's name gets an owner.
      service.watch =
          g_bus_watch_name_on_connection(service.bus, service.name, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                         &PowerRequests::Appeared, nullptr, this, nullptr);
    }
    return service.absent ? nullptr : service.bus;
  }

  void Forget(Service& service) {
    if (service.watch != 0) g_bus_unwatch_name(service.watch);
    service.watch = 0;
    g_clear_object(&service.bus);
    service.absent = false;
    service.unreachable = false;
  }

  static void Appeared(GDBusConnection* bus, const gchar* name, const gchar*, gpointer self) {
    auto* requests = static_cast<PowerRequests*>(self);
    for (Service* service : {&requests->sleep_, &requests->screensaver_}) {
      if (service->bus == bus && g_strcmp0(service->name, name) == 0 && service->absent) {
        service->absent = false;
        requests->Apply(true);
      }
    }
  }

  // Notes a failed call: a missing service is remembered.
  static void Failed(Service& service, GError* error) {
    if (error != nullptr &&
        (g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
         g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER))) {
      service.absent = true;
    }
    if (error != nullptr) g_error_free(error);
  }

  bool InhibitSleep(bool retry) {
    GDBusConnection* bus = Reach(sleep_, retry);
    if (bus == nullptr) return false;
    GUnixFDList* fds = nullptr;
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
        bus, sleep_.name, "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "Inhibit",
        g_variant_new("(ssss)", "sleep:idle", kApplication, kReason, "block"),
        G_VARIANT_TYPE("(h)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallTimeoutMs, nullptr, &fds,
        nullptr, &error);
    int fd = -1;
    if (reply != nullptr && fds != nullptr) {
      gint32 index = -1;
      g_variant_get(reply, "(h)", &index);
      fd = g_unix_fd_list_get(fds, index, nullptr);
    }
    if (reply != nullptr) g_variant_unref(reply);
    if (fds != nullptr) g_object_unref(fds);
    if (fd < 0) {
      Failed(sleep_, error);
      return false;
    }
    if (error != nullptr) g_error_free(error);
    sleep_inhibitor_ = fd;
    return true;
  }

  // The inhibitor lasts as long as its descriptor is open.
  bool ReleaseSleep() {
    if (sleep_inhibitor_ >= 0) close(sleep_inhibitor_);
    sleep_inhibitor_ = -1;
    return true;
  }

  bool InhibitScreenSaver(bool retry) {
    GDBusConnection* bus = Reach(screensaver_, retry);
    if (bus == nullptr) return false;
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        bus, screensaver_.name, "/org/freedesktop/ScreenSaver", "org.freedesktop.ScreenSaver",
        "Inhibit", g_variant_new("(ss)", kApplication, kReason), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallTimeoutMs, nullptr, &error);
    if (reply == nullptr) {
      Failed(screensaver_, error);
      return false;
    }
    g_variant_get(reply, "(u)", &screensaver_cookie_);
    g_variant_unref(reply);
    return true;
  }

  bool ReleaseScreenSaver() {
    if (screensaver_.bus != nullptr && !g_dbus_connection_is_closed(screensaver_.bus)) {
      GVariant* reply = g_dbus_connection_call_sync(
          screensaver_.bus, screensaver_.name, "/org/freedesktop/ScreenSaver",
          "org.freedesktop.ScreenSaver", "UnInhibit", g_variant_new("(u)", screensaver_cookie_),
          nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallTimeoutMs, nullptr, nullptr);
      if (reply != nullptr) g_variant_unref(reply);
    }
    // A lost connection has ended the inhibition as well.
    screensaver_cookie_ = 0;
    return true;
  }

  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::thread thread_;

  std::mutex mutex_;  // around the wanted state, the only thing the caller touches
  bool want_system_ = false;
  bool want_display_ = false;

  // Used on the services' thread only.
  bool system_on_ = false;
  bool display_on_ = false;
  bool last_system_ = false;
  bool last_display_ = false;
  int sleep_inhibitor_ = -1;
  guint32 screensaver_cookie_ = 0;
  Service sleep_{G_BUS_TYPE_SYSTEM, "org.freedesktop.login1"};
  Service screensaver_{G_BUS_TYPE_SESSION, "org.freedesktop.ScreenSaver"};
};

PowerRequests& Requests() {
  static auto* requests = new PowerRequests();  // lives as long as the process
  return *requests;
}

}  // namespace
}  // namespace wf_desktop

extern "C" void wf_keep_awake(int32_t system_required, int32_t display_required) {
  wf_desktop::Requests().KeepAwake(system_required != 0, display_required != 0);
}
