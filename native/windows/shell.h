// The agent's Windows shell functions that lie outside wf.h: one agent per user session, the
// sealing of the secrets for the current user, opening a URL, and starting with Windows (the
// Run value, or the Task Scheduler task when elevated). Texts are UTF-8; errors are English
// sentences, empty for none.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace wf_windows {

// True when another agent already runs in this user session. The first caller keeps the named
// mutex for the life of the process.
bool SingleInstance();

// The NetBIOS name, else the host name.
std::string ComputerName();

void OpenURL(const std::string& url);

// DPAPI for the current user (not the machine). Empty input gives empty output.
std::string Seal(const std::vector<uint8_t>& data, std::vector<uint8_t>& sealed);
std::string Unseal(const std::vector<uint8_t>& sealed, std::vector<uint8_t>& data);

// "admin" (the task exists), "user" (the Run value exists) or empty.
std::string Autostart();
std::string SetAutostart(bool on, const std::string& exe);
// The Run value "Wayfern": the quoted path and " --background".
std::string SetRunKey(const std::string& exe);

// Writes the task definition for exe as UTF-16 little-endian text with a byte-order mark.
std::string WriteTaskFile(const std::string& path, const std::string& exe);

}  // namespace wf_windows
