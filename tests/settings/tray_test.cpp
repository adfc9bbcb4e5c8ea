// The tray item on a private session bus, seen through a StatusNotifierWatcher of the test's
// own: registration, the menu read back over the dbusmenu interface, the status line following
// the host, and Quit.
#include <gio/gio.h>

#include <thread>

#include <gmock/gmock.h>

#include "agent_fixture.h"
#include "support/server_process.h"
#include "support/xvfb.h"

namespace wayfern::settings_test {
namespace {

using ::testing::ElementsAre;

// One child of the menu's root as a GetLayout reply describes it. The defaults stand in for
// properties that the reply leaves out, so an entry without "visible" counts as visible and one
// without "enabled" as enabled.
struct MenuEntry {
  int id = 0;
  std::string label;
  std::string type;  // "separator" or empty
  bool visible = true;
  bool enabled = true;
  // Compares the id as well, so a test that cares only about looks has to clear the ids first.
  bool operator==(const MenuEntry&) const = default;
};

// Used by the test library when a comparison fails. Flags appear only when they differ from the
// defaults, for example {Disconnect hidden}.
std::ostream& operator<<(std::ostream& out, const MenuEntry& e) {
  return out << "{" << e.label << (e.type.empty() ? "" : " " + e.type)
             << (e.visible ? "" : " hidden") << (e.enabled ? "" : " disabled") << "}";
}

// GDBus checks incoming calls against this description: a method or property that is not declared
// here is refused before it reaches the handlers in BecomeWatcher.
const char* kWatcherXml = R"(<node><interface name="org.kde.StatusNotifierWatcher">
  <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
  <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
  <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
  <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
  <property name="ProtocolVersion" type="i" access="read"/>
  <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
  <signal name="StatusNotifierHostRegistered"/>
</interface></node>)";

// Plays the desktop's side of the tray protocol. A test calls BecomeWatcher before it starts the
// agent, then waits with Until for the agent's registration, which fills in itemService_ and
// itemPath_; the readers below need both. The handlers run only while the main context is
// iterated, which happens in Until.
class TrayTest : public AgentFixture {
 protected:
  void SetUp() override {
    AgentFixture::SetUp();
    ASSERT_TRUE(x_.Start().ok()) << x_.Log();
    std::string socket = folder_.File("bus");
    std::string address = "unix:path=" + socket;
    ASSERT_TRUE(
        bus_.Start({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + address})
            .ok());
    // The daemon makes its socket some time after the process starts, and connecting before that
    // would fail.
    ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(socket); }));
    // Must come before a test starts the agent, which inherits the variable and so finds this bus
    // instead of the user's own.
    setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    // A connection of its own rather than GLib's shared session connection, so that each test
    // talks to the bus it has just started. The second flag makes GLib register with the daemon
    // and receive a unique name, without which calls to other names on the bus could not be
    // routed.
    connection_ = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    ASSERT_NE(connection_, nullptr);
  }
  void TearDown() override {
    // Still null when SetUp stopped at an earlier assertion, since TearDown runs then too.
    if (connection_) g_object_unref(connection_);
    AgentFixture::TearDown();
  }

  // Takes the watcher's name and answers its calls, as a desktop's tray host would.
  void BecomeWatcher() {
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
    // The handlers capture nothing, as plain C callbacks must, and get the fixture through the
    // user data pointer.
    static const GDBusInterfaceVTable vtable = {
        [](GDBusConnection*, const char* sender, const char*, const char*, const char* method,
           GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
          auto* self = static_cast<TrayTest*>(data);
          if (std::string(method) == "RegisterStatusNotifierItem") {
            // "&s" lends a pointer into the parameters, so the path is copied into a string before
            // the call is answered.
            const char* path = nullptr;
            g_variant_get(parameters, "(&s)", &path);
            self->itemService_ = sender;
            // An item may register with a service name or with an object path. "/some/path" is
            // taken as the path; anything else means the standard path. The service is the
            // caller's unique bus name in both cases.
            self->itemPath_ = path && path[0] == '/' ? path : "/StatusNotifierItem";
          }
          // Answers both declared methods with an empty result. The call also uses up the
          // invocation, so it has to be made exactly once for each request.
          g_dbus_method_invocation_return_value(invocation, nullptr);
        },
        [](GDBusConnection*, const char*, const char*, const char*, const char* property, GError**,
           gpointer data) -> GVariant* {
          auto* self = static_cast<TrayTest*>(data);
          std::string name = property;
          if (name == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(true);
          if (name == "ProtocolVersion") return g_variant_new_int32(0);
          // The only declared property left is the list of items: one entry once an item has
          // registered, none before.
          const char* items[] = {self->itemService_.c_str(), nullptr};
          return g_variant_new_strv(items, self->itemService_.empty() ? 0 : 1);
        },
        nullptr,
        {}};
    // Exported before the name is requested, so whoever sees the name appear finds the object
    // already there. The registration holds its own reference to the interface, so the node can be
    // released right after.
    g_dbus_connection_register_object(connection_, "/StatusNotifierWatcher", node->interfaces[0],
                                      &vtable, this, nullptr, nullptr);
    g_dbus_node_info_unref(node);
    GVariant* owned = g_dbus_connection_call_sync(
        connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
    ASSERT_NE(owned, nullptr);
    g_variant_unref(owned);
  }

  // Lets the bus connection handle what has arrived, then checks.
  template <typename Condition>
  bool Until(Condition condition, std::chrono::seconds limit = std::chrono::seconds(10)) {
    return WaitFor(
        [&] {
          // The empty body is enough: each pass dispatches what is ready without blocking and
          // reports whether it did anything. Without it the agent's registration call would stay
          // unanswered.
          while (g_main_context_iteration(nullptr, false)) {
          }
          return condition();
        },
        limit);
  }

  GVariant* CallItem(const char* path, const char* interface, const char* method,
                     GVariant* parameters, const char* type) {
    // A reply that does not match the expected type also comes back as null, so callers may unpack
    // a non-null reply without checking its shape. The caller owns the reply.
    return g_dbus_connection_call_sync(connection_, itemService_.c_str(), path, interface, method,
                                       parameters, G_VARIANT_TYPE(type), G_DBUS_CALL_FLAGS_NONE,
                                       3000, nullptr, nullptr);
  }

  // Gives empty text when the call fails or the value is no string, so a condition under Until can
  // simply ask again. The menu's property is an object path, which is why that type is accepted
  // too.
  std::string ItemProperty(const char* name) {
    GVariant* reply = CallItem(itemPath_.c_str(), "org.freedesktop.DBus.Properties", "Get",
                               g_variant_new("(ss)", "org.kde.StatusNotifierItem", name), "(v)");
    if (!reply) return {};
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    std::string text = g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) ||
                               g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH)
                           ? g_variant_get_string(value, nullptr)
                           : "";
    g_variant_unref(value);
    g_variant_unref(reply);
    return text;
  }

  // Reads the top level of the menu afresh on each call, and gives no entries if the item or its
  // menu does not answer.
  std::vector<MenuEntry> Menu() {
    std::vector<MenuEntry> entries;
    std::string path = ItemProperty("Menu");
    if (path.empty()) return entries;
    const char* none[] = {nullptr};
    // Parent 0 is the root, depth -1 asks for the whole tree, and the empty name list asks for all
    // properties. The reply holds a revision and the root's node, whose third member is the list
    // of children.
    GVariant* reply = CallItem(path.c_str(), "com.canonical.dbusmenu", "GetLayout",
                               g_variant_new("(ii^as)", 0, -1, none), "(u(ia{sv}av))");
    if (!reply) return entries;
    GVariant* layout = g_variant_get_child_value(reply, 1);
    GVariant* children = g_variant_get_child_value(layout, 2);
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
      GVariant* boxed = g_variant_get_child_value(children, i);
      GVariant* child = g_variant_get_variant(boxed);
      MenuEntry entry;
      GVariant* properties = nullptr;
      // "@" hands over the property dictionary as a new reference, released below; the child's own
      // submenu is skipped with null.
      g_variant_get(child, "(i@a{sv}@av)", &entry.id, &properties, nullptr);
      const char* text = nullptr;
      if (g_variant_lookup(properties, "label", "&s", &text)) entry.label = text;
      if (g_variant_lookup(properties, "type", "&s", &text)) entry.type = text;
      // A gboolean is an int, so it cannot be read straight into the bool member.
      gboolean flag;
      if (g_variant_lookup(properties, "visible", "b", &flag)) entry.visible = flag;
      if (g_variant_lookup(properties, "enabled", "b", &flag)) entry.enabled = flag;
      entries.push_back(entry);
      g_variant_unref(properties);
      g_variant_unref(child);
      g_variant_unref(boxed);
    }
    g_variant_unref(children);
    g_variant_unref(layout);
    g_variant_unref(reply);
    return entries;
  }

  std::string StatusLine() {
    auto menu = Menu();
    return menu.empty() ? "" : menu.front().label;
  }

  void Click(int id) {
    std::string path = ItemProperty("Menu");
    GVariant* reply =
        CallItem(path.c_str(), "com.canonical.dbusmenu", "Event",
                 g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), "()");
    // A missing reply is tolerated, because the clicked entry may end the agent before it answers.
    if (reply) g_variant_unref(reply);
  }

  testing::Xvfb x_;
  ChildProcess bus_;
  GDBusConnection* connection_ = nullptr;
  // Empty until an item registers, which is what the tests wait for.
  std::string itemService_;
  std::string itemPath_;
};

// Walks one agent through its states in order: not signed in, online but closed, reachable, and
// gone.
TEST_F(TrayTest, MenuFollowsTheHostAndQuitEndsTheAgent) {
  testing::ServerProcess server;
  ASSERT_TRUE(server.Start().ok()) << server.Log();
  auto password = server.CreateAccount("ann@example.com", "Ann's office");
  ASSERT_TRUE(password.ok());
  std::filesystem::create_directories(folder_.File("data"));
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // agent reads it.
  std::ofstream(Data("settings.json")) << util::Json{{"serverURL", server.url()}}.dump();
  BecomeWatcher();

  ChildProcess agent;
  Start(agent, {"--background"});
  ASSERT_TRUE(Until([&] { return !itemService_.empty(); })) << agent.Errors();
  EXPECT_EQ(ItemProperty("IconName"), "wayfern");
  std::string theme = ItemProperty("IconThemePath");
  for (int size : {16, 24, 32, 48, 64, 256}) {
    std::string name = std::to_string(size) + "x" + std::to_string(size);
    EXPECT_TRUE(std::filesystem::exists(theme + "/hicolor/" + name + "/apps/wayfern.png")) << name;
  }
  ASSERT_TRUE(Until([&] { return StatusLine() == "Wayfern: not signed in"; })) << StatusLine();
  EXPECT_EQ(ItemProperty("Title"), "Wayfern: not signed in");
  std::vector<MenuEntry> menu = Menu();
  ASSERT_EQ(menu.size(), 5u);
  // The agent chooses the ids, so they are cleared and only what a user would see is compared.
  auto shape = [](MenuEntry e) {
    e.id = 0;
    return e;
  };
  EXPECT_THAT(std::vector<MenuEntry>(
                  {shape(menu[0]), shape(menu[1]), shape(menu[2]), shape(menu[3]), shape(menu[4])}),
              ElementsAre(MenuEntry{0, "Wayfern: not signed in", "", true, false},
                          MenuEntry{0, "Open Wayfern\u2026", "", true, true},
                          MenuEntry{0, "Disconnect", "", false, true},
                          MenuEntry{0, "", "separator", true, true},
                          MenuEntry{0, "Quit Wayfern", "", true, true}));
  EXPECT_EQ(Opened(), "") << "with a tray host, --background opens no page";

  util::Json signedIn = Do({{"action", "signIn"},
                            {"email", "ann@example.com"},
                            {"password", *password},
                            {"newPassword", "a much better password"}});
  EXPECT_EQ(signedIn["ok"], true) << signedIn.dump();
  EXPECT_TRUE(Until([&] { return StatusLine() == "Wayfern: online, not accepting connections"; }))
      << StatusLine();
  EXPECT_EQ(Do({{"action", "allow"}, {"on", true}})["ok"], true);
  EXPECT_TRUE(Until([&] { return StatusLine() == "Wayfern: this computer can be reached"; }))
      << StatusLine();
  EXPECT_EQ(ItemProperty("Title"), "Wayfern: this computer can be reached");

  // Quit is the last entry; its id comes from a layout read just now.
  Click(Menu().back().id);
  ASSERT_TRUE(agent.WaitForExit(std::chrono::seconds(5)));
  EXPECT_EQ(agent.exitCode(), 0);
  // Together with exit code 0 this tells an orderly quit from a crash.
  EXPECT_FALSE(std::filesystem::exists(Data("running.json")));
}

TEST_F(TrayTest, StatusLineSaysWhyTheDataFolderTakesNothing) {
  ChildProcess first;
  Start(first, {"--background"});  // the device identity, saved while the folder could take it
  Quit(first);
  if (!MakeDataReadOnly()) GTEST_SKIP() << "the data folder could not be made read-only";
  // Permission bits do not stop root, so for root the failure reads as a read-only file system.
  std::string reason = geteuid() == 0 ? "read-only file system" : "permission denied";
  BecomeWatcher();

  ChildProcess agent;
  Start(agent, {"--background"}, /*waitForServer=*/false);
  ASSERT_TRUE(Until([&] { return !itemService_.empty(); })) << agent.Errors();
  // The state sentence comes first and the failure on a second line. It names the .tmp file
  // because that is the one a save writes first.
  std::string expected = "Wayfern: not signed in\nThe file " + Data("running.json.tmp") +
                         " could not be written: " + reason + ".";
  EXPECT_TRUE(Until([&] { return StatusLine() == expected; })) << StatusLine();
  EXPECT_EQ(ItemProperty("Title"), expected);
  Quit(agent);
}

// Without a tray host too, --background opens nothing: a second start ("show") reaches the page.
TEST_F(TrayTest, WithoutATrayHostOnlyAStartWithoutBackgroundOpensThePage) {
  ChildProcess background;
  Start(background, {"--background"});
  EXPECT_EQ(State()["state"], "offline") << "the agent works without a tray";
  // That nothing opens cannot be polled for, hence a fixed wait.
  std::this_thread::sleep_for(std::chrono::seconds(1));  // the tray has come up by now
  EXPECT_EQ(Opened(), "");
  Quit(background);

  ChildProcess agent;
  Start(agent, {});
  ExpectPageOpened();
  Quit(agent);
}

}  // namespace
}  // namespace wayfern::settings_test
