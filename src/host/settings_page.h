// The settings page, one self-contained HTML document built into the program from
// src/host/page/settings.html.
#pragma once

#include <string_view>

namespace wayfern::host {

std::string_view SettingsPage();

}  // namespace wayfern::host
