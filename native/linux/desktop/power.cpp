// wf_keep_awake over D-Bus: a logind inhibitor ("sleep:idle") keeps the system awake, a
// screensaver inhibition (org.freedesktop.ScreenSaver) keeps the display on. Only changes reach
// the services; a request that cannot be made (no bus, no service) is not remembered, so the
// next call tries again.
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <string>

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

class PowerRequests {
 public:
  void KeepAwake(bool system, bool display) {
    std::lock_guard lock(mutex_);
    if (system != system_on_ && (system ? InhibitSleep() : ReleaseSleep())) system_on_ = system;
    if (display != display_on_ && (display ? InhibitScreenSaver() : ReleaseScreenSaver())) {
      display_on_ = display;
    }
  }

 private:
  // The connection of a bus, opened on first use; kept, because a screensaver inhibition ends
  // with the connection that asked for it.
  GDBusConnection* Bus(GBusType type) {
    GDBusConnection*& bus = type == G_BUS_TYPE_SYSTEM ? system_bus_ : session_bus_;
    if (bus != nullptr && g_dbus_connection_is_closed(bus)) g_clear_object(&bus);
    if (bus != nullptr) return bus;
    const std::string address = BusAddress(type);
    if (address.empty()) return nullptr;
    bus = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    if (bus != nullptr) g_dbus_connection_set_exit_on_close(bus, FALSE);
    return bus;
  }

  bool InhibitSleep() {
    GDBusConnection* bus = Bus(G_BUS_TYPE_SYSTEM);
    if (bus == nullptr) return false;
    GUnixFDList* fds = nullptr;
    GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
        bus, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
        "Inhibit", g_variant_new("(ssss)", "sleep:idle", kApplication, kReason, "block"),
        G_VARIANT_TYPE("(h)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &fds, nullptr,
        nullptr);
    int fd = -1;
    if (reply != nullptr && fds != nullptr) {
      gint32 index = -1;
      g_variant_get(reply, "(h)", &index);
      fd = g_unix_fd_list_get(fds, index, nullptr);
    }
    if (reply != nullptr) g_variant_unref(reply);
    if (fds != nullptr) g_object_unref(fds);
    if (fd < 0) return false;
    sleep_inhibitor_ = fd;
    return true;
  }

  // The inhibitor lasts as long as its descriptor is open.
  bool ReleaseSleep() {
    if (sleep_inhibitor_ >= 0) close(sleep_inhibitor_);
    sleep_inhibitor_ = -1;
    return true;
  }

  bool InhibitScreenSaver() {
    GDBusConnection* bus = Bus(G_BUS_TYPE_SESSION);
    if (bus == nullptr) return false;
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver",
        "org.freedesktop.ScreenSaver", "Inhibit", g_variant_new("(ss)", kApplication, kReason),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, nullptr);
    if (reply == nullptr) return false;
    g_variant_get(reply, "(u)", &screensaver_cookie_);
    g_variant_unref(reply);
    return true;
  }

  bool ReleaseScreenSaver() {
    GDBusConnection* bus = Bus(G_BUS_TYPE_SESSION);
    if (bus != nullptr) {
      GVariant* reply = g_dbus_connection_call_sync(
          bus, "org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver",
          "org.freedesktop.ScreenSaver", "UnInhibit", g_variant_new("(u)", screensaver_cookie_),
          nullptr, G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, nullptr);
      if (reply != nullptr) g_variant_unref(reply);
    }
    // A lost connection has ended the inhibition as well.
    screensaver_cookie_ = 0;
    return true;
  }

  std::mutex mutex_;
  bool system_on_ = false;
  bool display_on_ = false;
  int sleep_inhibitor_ = -1;
  guint32 screensaver_cookie_ = 0;
  GDBusConnection* system_bus_ = nullptr;
  GDBusConnection* session_bus_ = nullptr;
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
