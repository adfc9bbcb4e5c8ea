#include "app/tray.h"

#include <libayatana-appindicator/app-indicator.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "app/icon.h"

namespace wayfern::app {
namespace {

struct Tray {
  host::Host* host = nullptr;
  host::UI* ui = nullptr;
  std::function<void()> quit;
  AppIndicator* indicator = nullptr;
  GtkWidget* status = nullptr;
  GtkWidget* disconnect = nullptr;
  bool quitting = false;
};

// What the change hook hands to GTK's thread.
struct Texts {
  Tray* tray;
  std::string state;
  std::string viewer;
};

[[noreturn]] void WaitForever() {
  for (;;) pause();
}

// The icon pictures in a folder of this user's own, where the tray host can load them by name.
std::string WriteIconTheme() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  std::string base =
      std::string(runtime && *runtime ? runtime : g_get_user_cache_dir()) + "/wayfern-icons";
  for (const IconPicture& picture : IconPictures()) {
    std::string size = std::to_string(picture.size);
    std::string folder = base + "/hicolor/" + size + "x" + size + "/apps";
    g_mkdir_with_parents(folder.c_str(), 0700);
    g_file_set_contents((folder + "/wayfern.png").c_str(), picture.png.data(),
                        static_cast<gssize>(picture.png.size()), nullptr);
  }
  return base;
}

gboolean Apply(gpointer data) {
  std::unique_ptr<Texts> texts(static_cast<Texts*>(data));
  Tray& tray = *texts->tray;
  gtk_menu_item_set_label(GTK_MENU_ITEM(tray.status), texts->state.c_str());
  app_indicator_set_title(tray.indicator, texts->state.c_str());
  if (texts->viewer.empty()) {
    gtk_widget_hide(tray.disconnect);
  } else {
    gtk_menu_item_set_label(GTK_MENU_ITEM(tray.disconnect),
                            ("Disconnect " + texts->viewer).c_str());
    gtk_widget_show(tray.disconnect);
  }
  return G_SOURCE_REMOVE;
}

GtkWidget* AddItem(GtkWidget* menu, const char* title, void (*onClick)(GtkMenuItem*, gpointer),
                   Tray* tray) {
  GtkWidget* item = gtk_menu_item_new_with_label(title);
  if (onClick) g_signal_connect(item, "activate", G_CALLBACK(onClick), tray);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  gtk_widget_show(item);
  return item;
}

void OnOpen(GtkMenuItem*, gpointer data) { static_cast<Tray*>(data)->ui->Open(); }

void OnDisconnect(GtkMenuItem*, gpointer data) {
  host::Host* host = static_cast<Tray*>(data)->host;
  host->Do([host] { host->Disconnect(); });
}

void OnQuit(GtkMenuItem*, gpointer data) {
  Tray& tray = *static_cast<Tray*>(data);
  if (tray.quitting) return;
  tray.quitting = true;
  // The routine waits for the event loop; GTK keeps answering the tray host meanwhile.
  std::thread(tray.quit).detach();
}

std::string StateText(const host::Status& status) {
  if (!status.Viewer.empty()) return "Wayfern: " + status.Viewer + " is connected";
  if (status.State == "online" && status.AllowControl) {
    return "Wayfern: this computer can be reached";
  }
  if (status.State == "online") return "Wayfern: online, not accepting connections";
  if (status.Configured) return "Wayfern: offline";
  return "Wayfern: not signed in";
}

}  // namespace

std::string TrayText(const host::Status& status, const std::string& writeFailure) {
  std::string text = StateText(status);
  if (!writeFailure.empty()) text += "\n" + writeFailure;
  return text;
}

void runTray(host::Host& host, host::UI& ui, std::function<void()> quit) {
  if (!gtk_init_check(nullptr, nullptr)) WaitForever();

  static Tray tray;  // lives as long as the process, like the menu that points at it
  tray.host = &host;
  tray.ui = &ui;
  tray.quit = std::move(quit);
  std::string theme = WriteIconTheme();
  tray.indicator = app_indicator_new_with_path(
      "wayfern", "wayfern", APP_INDICATOR_CATEGORY_APPLICATION_STATUS, theme.c_str());
  app_indicator_set_title(tray.indicator, "Wayfern");

  GtkWidget* menu = gtk_menu_new();
  tray.status = AddItem(menu, "Wayfern", nullptr, &tray);
  gtk_widget_set_sensitive(tray.status, false);
  GtkWidget* open = AddItem(menu, "Open Wayfern\u2026", OnOpen, &tray);
  tray.disconnect = AddItem(menu, "Disconnect", OnDisconnect, &tray);
  gtk_widget_hide(tray.disconnect);
  GtkWidget* separator = gtk_separator_menu_item_new();
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), separator);
  gtk_widget_show(separator);
  AddItem(menu, "Quit Wayfern", OnQuit, &tray);
  app_indicator_set_menu(tray.indicator, GTK_MENU(menu));
  // StatusNotifierItem hosts show the menu on a left click; the middle click opens the page.
  app_indicator_set_secondary_activate_target(tray.indicator, open);
  app_indicator_set_status(tray.indicator, APP_INDICATOR_STATUS_ACTIVE);

  auto refresh = [&host] {
    host::Status status = host.Status();
    std::string text = TrayText(status, host.Store().WriteFailure());
    g_idle_add(Apply, new Texts{&tray, std::move(text), status.Viewer});
  };
  host.Call([&host, refresh] {
    host.AddChangeHook(refresh);
    refresh();
  });
  gtk_main();
  WaitForever();
}

}  // namespace wayfern::app
