// Power requests against stand-ins for logind and the screensaver on a private D-Bus daemon:
// only changes reach the services, the sleep inhibitor ends when it is released, a slow service
// never holds the caller up, a missing one is asked once and served when it comes, and without
// a bus nothing happens. Also waking the display and the elevation check.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "desktop_fixture.h"

namespace wayfern::testing {
namespace {

constexpr const char* kInterfaces = R"(
<node>
  <interface name="org.freedesktop.login1.Manager">
    <method name="Inhibit">
      <arg type="s" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/>
      <arg type="h" direction="out"/>
    </method>
  </interface>
  <interface name="org.freedesktop.ScreenSaver">
    <method name="Inhibit">
      <arg type="s" direction="in"/><arg type="s" direction="in"/>
      <arg type="u" direction="out"/>
    </method>
    <method name="UnInhibit"><arg type="u" direction="in"/></method>
  </interface>
</node>)";

// logind's and the screensaver's inhibit calls, answered on a thread of their own, each after
// the given delay.
class FakePowerServices {
 public:
  explicit FakePowerServices(const std::string& address,
                             std::chrono::milliseconds answer_delay = {})
      : answer_delay_(answer_delay) {
    thread_ = std::thread([this, address] { Run(address); });
    std::unique_lock lock(mutex_);
    while (!ready_) {
      lock.unlock();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      lock.lock();
    }
  }
  ~FakePowerServices() {
    g_main_loop_quit(loop_);
    thread_.join();
    for (int fd : sleep_ends_) close(fd);
  }

  struct Calls {
    int sleep_inhibits = 0;
    int screensaver_inhibits = 0;
    int screensaver_releases = 0;
    std::string what, mode, reason;
  };
  Calls calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  // True when the sleep inhibitor handed out last has been closed by its holder.
  bool SleepInhibitorClosed() {
    std::lock_guard lock(mutex_);
    if (sleep_ends_.empty()) return false;
    struct pollfd wait = {sleep_ends_.back(), POLLIN, 0};
    char byte;
    return poll(&wait, 1, 0) == 1 && read(sleep_ends_.back(), &byte, 1) == 0;
  }

 private:
  void Run(const std::string& address) {
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    loop_ = g_main_loop_new(context, FALSE);
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kInterfaces, nullptr);
    static const GDBusInterfaceVTable vtable = {&FakePowerServices::Call, nullptr, nullptr, {}};
    g_dbus_connection_register_object(bus, "/org/freedesktop/login1", info->interfaces[0], &vtable,
                                      this, nullptr, nullptr);
    g_dbus_connection_register_object(bus, "/org/freedesktop/ScreenSaver", info->interfaces[1],
                                      &vtable, this, nullptr, nullptr);
    for (const char* name : {"org.freedesktop.login1", "org.freedesktop.ScreenSaver"}) {
      GVariant* reply = g_dbus_connection_call_sync(
          bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
          "RequestName", g_variant_new("(su)", name, 0u), nullptr, G_DBUS_CALL_FLAGS_NONE, 2000,
          nullptr, nullptr);
      if (reply != nullptr) g_variant_unref(reply);
    }
    {
      std::lock_guard lock(mutex_);
      ready_ = true;
    }
    g_main_loop_run(loop_);
    g_dbus_node_info_unref(info);
    g_object_unref(bus);
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }

  static void Call(GDBusConnection*, const gchar*, const gchar*, const gchar* interface,
                   const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                   gpointer self_pointer) {
    auto* self = static_cast<FakePowerServices*>(self_pointer);
    std::this_thread::sleep_for(self->answer_delay_);
    std::lock_guard lock(self->mutex_);
    const std::string name = std::string(interface) + "." + method;
    if (name == "org.freedesktop.login1.Manager.Inhibit") {
      const gchar *what, *who, *why, *mode;
      g_variant_get(parameters, "(&s&s&s&s)", &what, &who, &why, &mode);
      ++self->calls_.sleep_inhibits;
      self->calls_.what = what;
      self->calls_.mode = mode;
      self->calls_.reason = why;
      int ends[2];
      if (pipe(ends) != 0) return;
      self->sleep_ends_.push_back(ends[0]);
      GUnixFDList* fds = g_unix_fd_list_new_from_array(&ends[1], 1);  // takes the descriptor
      g_dbus_method_invocation_return_value_with_unix_fd_list(invocation, g_variant_new("(h)", 0),
                                                              fds);
      g_object_unref(fds);
      return;
    }
    if (name == "org.freedesktop.ScreenSaver.Inhibit") {
      ++self->calls_.screensaver_inhibits;
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", 42u));
      return;
    }
    ++self->calls_.screensaver_releases;
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  std::thread thread_;
  GMainLoop* loop_ = nullptr;
  std::mutex mutex_;
  bool ready_ = false;
  Calls calls_;
  std::vector<int> sleep_ends_;
  std::chrono::milliseconds answer_delay_;
};

// Counts the Inhibit calls sent over a bus, whoever they are for, as a bus monitor.
class InhibitCounter {
 public:
  explicit InhibitCounter(const std::string& address) {
    bus_ = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    if (bus_ == nullptr) return;
    g_dbus_connection_add_filter(bus_, &InhibitCounter::Filter, this, nullptr);
    const gchar* rules[] = {"type='method_call',member='Inhibit'", nullptr};
    GVariant* reply = g_dbus_connection_call_sync(
        bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus.Monitoring",
        "BecomeMonitor", g_variant_new("(^asu)", rules, 0u), nullptr, G_DBUS_CALL_FLAGS_NONE, 2000,
        nullptr, &error_);
    monitoring_ = reply != nullptr;
    if (reply != nullptr) g_variant_unref(reply);
  }
  ~InhibitCounter() {
    if (bus_ != nullptr) g_object_unref(bus_);
    if (error_ != nullptr) g_error_free(error_);
  }
  bool ok() const { return monitoring_; }
  std::string error() const { return error_ != nullptr ? error_->message : ""; }
  int count() const { return count_; }

 private:
  static GDBusMessage* Filter(GDBusConnection*, GDBusMessage* message, gboolean incoming,
                              gpointer self) {
    // The answer to BecomeMonitor passes; the calls seen as a monitor are counted and dropped.
    if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
      return message;
    }
    if (g_strcmp0(g_dbus_message_get_member(message), "Inhibit") == 0) {
      ++static_cast<InhibitCounter*>(self)->count_;
    }
    g_object_unref(message);
    return nullptr;
  }

  GDBusConnection* bus_ = nullptr;
  GError* error_ = nullptr;
  bool monitoring_ = false;
  std::atomic<int> count_{0};
};

// A bus daemon of the test's own; its address stands in for both the system and session bus.
class PrivateBus {
 public:
  bool Start() {
    if (!daemon_.Start({"dbus-daemon", "--session", "--nofork", "--print-address=1"}).ok()) {
      return false;
    }
    if (!WaitFor([&] { return daemon_.Output().find('\n') != std::string::npos; })) return false;
    address_ = daemon_.Output().substr(0, daemon_.Output().find('\n'));
    return true;
  }
  const std::string& address() const { return address_; }

 private:
  ChildProcess daemon_;
  std::string address_;
};

class ScopedEnvironment {
 public:
  void Set(const char* name, const char* value) {
    const char* old = std::getenv(name);
    saved_.push_back({name, old != nullptr, old != nullptr ? old : ""});
    if (value != nullptr) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnvironment() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->had) {
        setenv(it->name.c_str(), it->value.c_str(), 1);
      } else {
        unsetenv(it->name.c_str());
      }
    }
  }

 private:
  struct Saved {
    std::string name;
    bool had;
    std::string value;
  };
  std::vector<Saved> saved_;
};

// A private bus that stands in for both the system and the session bus while it lives.
class StandInBus {
 public:
  bool Start() {
    if (!bus_.Start()) return false;
    environment_.Set("DBUS_SYSTEM_BUS_ADDRESS", bus_.address().c_str());
    environment_.Set("DBUS_SESSION_BUS_ADDRESS", bus_.address().c_str());
    return true;
  }
  const std::string& address() const { return bus_.address(); }

 private:
  PrivateBus bus_;
  ScopedEnvironment environment_;  // put back before the bus goes
};

TEST(PowerTest, OnlyChangesReachTheServices) {
  StandInBus bus;
  ASSERT_TRUE(bus.Start());
  FakePowerServices services(bus.address());

  // The services are asked on a thread of their own, in order: a repeated call that reached
  // them would show by the time a later one has.
  wf_keep_awake(1, 0);
  wf_keep_awake(1, 0);
  ASSERT_TRUE(WaitFor([&] { return services.calls().sleep_inhibits >= 1; }));
  auto calls = services.calls();
  EXPECT_EQ(calls.screensaver_inhibits, 0);
  EXPECT_EQ(calls.what, "sleep:idle");
  EXPECT_EQ(calls.mode, "block");
  EXPECT_EQ(calls.reason, "Wayfern is keeping this computer reachable");
  EXPECT_FALSE(services.SleepInhibitorClosed());

  wf_keep_awake(1, 1);
  wf_keep_awake(1, 1);
  ASSERT_TRUE(WaitFor([&] { return services.calls().screensaver_inhibits >= 1; }));
  EXPECT_EQ(services.calls().sleep_inhibits, 1);

  wf_keep_awake(0, 1);
  EXPECT_TRUE(WaitFor([&] { return services.SleepInhibitorClosed(); }))
      << "released by closing its descriptor";

  wf_keep_awake(0, 0);
  wf_keep_awake(0, 0);
  ASSERT_TRUE(WaitFor([&] { return services.calls().screensaver_releases >= 1; }));
  wf_keep_awake(1, 0);
  ASSERT_TRUE(WaitFor([&] { return services.calls().sleep_inhibits >= 2; }));
  calls = services.calls();
  EXPECT_EQ(calls.sleep_inhibits, 2);
  EXPECT_EQ(calls.screensaver_inhibits, 1);
  EXPECT_EQ(calls.screensaver_releases, 1);
  wf_keep_awake(0, 0);
  EXPECT_TRUE(WaitFor([&] { return services.SleepInhibitorClosed(); }));
}

TEST(PowerTest, SlowServicesNeverHoldTheCallerUp) {
  StandInBus bus;
  ASSERT_TRUE(bus.Start());
  FakePowerServices services(bus.address(), std::chrono::milliseconds(400));
  for (int32_t on : {1, 0}) {
    const auto start = std::chrono::steady_clock::now();
    wf_keep_awake(on, on);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
    if (on == 1) {
      EXPECT_TRUE(WaitFor([&] {
        auto calls = services.calls();
        return calls.sleep_inhibits == 1 && calls.screensaver_inhibits == 1;
      }));
    }
  }
  EXPECT_TRUE(WaitFor([&] { return services.calls().screensaver_releases == 1; }));
}

// A service that is not there is asked once, not on every call, and is served as soon as it
// comes, without another call.
TEST(PowerTest, MissingServiceIsAskedOnceAndServedWhenItComes) {
  StandInBus bus;
  ASSERT_TRUE(bus.Start());
  InhibitCounter counter(bus.address());
  ASSERT_TRUE(counter.ok()) << counter.error();
  for (int i = 0; i < 4; ++i) wf_keep_awake(1, 1);
  ASSERT_TRUE(WaitFor([&] { return counter.count() >= 2; }));  // one for each service
  wf_keep_awake(0, 0);
  wf_keep_awake(1, 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(counter.count(), 2);

  FakePowerServices services(bus.address());
  EXPECT_TRUE(WaitFor([&] {
    auto calls = services.calls();
    return calls.sleep_inhibits == 1 && calls.screensaver_inhibits == 1;
  }));
  wf_keep_awake(0, 0);
  EXPECT_TRUE(WaitFor([&] { return services.SleepInhibitorClosed(); }));
}

TEST(PowerTest, NoBusChangesNothingAndIsTriedAgain) {
  ScopedEnvironment environment;
  environment.Set("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/system_bus_socket");
  environment.Set("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/session_bus_socket");
  environment.Set("XDG_RUNTIME_DIR", nullptr);
  wf_keep_awake(1, 1);
  wf_keep_awake(1, 1);
  wf_keep_awake(0, 0);

  // The failed requests were not remembered as made: with a bus now, the next call makes them.
  wf_keep_awake(1, 1);
  PrivateBus bus;
  ASSERT_TRUE(bus.Start());
  environment.Set("DBUS_SYSTEM_BUS_ADDRESS", bus.address().c_str());
  environment.Set("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str());
  FakePowerServices services(bus.address());
  wf_keep_awake(1, 1);
  EXPECT_TRUE(WaitFor([&] {
    auto calls = services.calls();
    return calls.sleep_inhibits == 1 && calls.screensaver_inhibits == 1;
  }));
  wf_keep_awake(0, 0);
  EXPECT_TRUE(WaitFor([&] { return services.SleepInhibitorClosed(); }));
}

using DisplayPowerTest = DesktopTest;

TEST_F(DisplayPowerTest, WakingTheDisplayLeavesThePointerWhereItWas) {
  wf_input move = {WF_INPUT_MOVE, 700, 300, 0, 0, 0, 0, 0, 0};
  ASSERT_EQ(wf_inject(&move, 1), 1);
  wf_wake_display();
  int32_t x = 0, y = 0;
  wf_cursor_pos(&x, &y);
  EXPECT_EQ(x, 700);
  EXPECT_EQ(y, 300);
}

TEST(ProcessTest, ElevationIsTheEffectiveUser) {
  EXPECT_EQ(wf_is_elevated(), geteuid() == 0 ? 1 : 0);
  wf_free(nullptr);
  wf_free(std::malloc(16));
}

}  // namespace
}  // namespace wayfern::testing
