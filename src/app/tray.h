// The tray icon and its menu: a StatusNotifierItem (libayatana-appindicator3) with GTK's main
// loop on the calling thread. Its status line follows the host through a change hook.
#pragma once

#include <functional>

#include "host/host.h"
#include "host/settings_server.h"

namespace wayfern::app {

// The state sentence of the status line and the tooltip, followed on a line of its own by
// writeFailure (why the data folder is not taking what the agent writes) when there is one.
std::string TrayText(const host::Status& status, const std::string& writeFailure);

// Runs the tray on the calling thread and never returns; the process ends through quit. Without
// a display it only waits. Without a tray host the icon is not seen: a second start of the
// program ("show") still opens the page.
[[noreturn]] void runTray(host::Host& host, host::UI& ui, std::function<void()> quit);

}  // namespace wayfern::app
