#include "windows/shell.h"

#include <windows.h>

#include <shellapi.h>
#include <wincrypt.h>

#include <cstdio>

#include "portable/task_xml.h"
#include "wf.h"
#include "windows/text.h"

namespace wf_windows {
namespace {

constexpr wchar_t kRunKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr wchar_t kValueName[] = L"Wayfern";

std::string SystemError(const char* what, DWORD code) {
  char text[160];
  std::snprintf(text, sizeof text, "%s (error %lu)", what, static_cast<unsigned long>(code));
  return text;
}

// The white space at both ends of a tool's output goes.
std::string Trim(const std::string& text) {
  const char* space = " \t\r\n";
  const size_t first = text.find_first_not_of(space);
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(space) - first + 1);
}

// Runs "schtasks" with arguments, without a console window; its standard output and error are
// collected together. False when it cannot start or ends with a non-zero code.
bool RunSchtasks(const std::wstring& arguments, std::string* output) {
  SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
  HANDLE read_end = nullptr, write_end = nullptr;
  if (!CreatePipe(&read_end, &write_end, &inherit, 0)) return false;
  SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESHOWWINDOW | STARTF_USESTDHANDLES;
  startup.wShowWindow = SW_HIDE;
  startup.hStdOutput = write_end;
  startup.hStdError = write_end;
  startup.hStdInput = nullptr;
  std::wstring command = L"schtasks " + arguments;
  PROCESS_INFORMATION process = {};
  const bool started = CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE,
                                      CREATE_NO_WINDOW, nullptr, nullptr, &startup, &process);
  CloseHandle(write_end);
  if (started) {
    char buffer[512];
    DWORD got = 0;
    while (ReadFile(read_end, buffer, sizeof buffer, &got, nullptr) && got > 0) {
      if (output != nullptr) output->append(buffer, got);
    }
  }
  CloseHandle(read_end);
  if (!started) return false;
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD code = 1;
  GetExitCodeProcess(process.hProcess, &code);
  CloseHandle(process.hProcess);
  CloseHandle(process.hThread);
  return code == 0;
}

void DeleteRunValue() {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, kRunKey, 0, KEY_SET_VALUE, &key) != ERROR_SUCCESS) return;
  RegDeleteValueW(key, kValueName);
  RegCloseKey(key);
}

bool RunValueExists() {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, kRunKey, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) {
    return false;
  }
  DWORD type = 0;
  const bool found =
      RegQueryValueExW(key, kValueName, nullptr, &type, nullptr, nullptr) == ERROR_SUCCESS &&
      (type == REG_SZ || type == REG_EXPAND_SZ);
  RegCloseKey(key);
  return found;
}

std::string Protect(const std::vector<uint8_t>& in, std::vector<uint8_t>& out, bool seal) {
  out.clear();
  if (in.empty()) return {};
  DATA_BLOB input = {static_cast<DWORD>(in.size()), const_cast<BYTE*>(in.data())};
  DATA_BLOB result = {};
  const BOOL ok = seal ? CryptProtectData(&input, nullptr, nullptr, nullptr, nullptr,
                                          CRYPTPROTECT_UI_FORBIDDEN, &result)
                       : CryptUnprotectData(&input, nullptr, nullptr, nullptr, nullptr,
                                            CRYPTPROTECT_UI_FORBIDDEN, &result);
  if (!ok) {
    return SystemError(seal ? "could not protect the secrets" : "could not open the secrets",
                       GetLastError());
  }
  out.assign(result.pbData, result.pbData + result.cbData);
  LocalFree(result.pbData);
  return {};
}

HANDLE single_instance = nullptr;  // kept open for the life of the process

}  // namespace

bool SingleInstance() {
  HANDLE mutex = CreateMutexW(nullptr, FALSE, L"Local\\Wayfern-single-instance");
  if (GetLastError() == ERROR_ALREADY_EXISTS) {
    if (mutex != nullptr) CloseHandle(mutex);
    return true;
  }
  single_instance = mutex;
  return false;
}

std::string ComputerName() {
  wchar_t name[MAX_COMPUTERNAME_LENGTH + 1];
  DWORD size = MAX_COMPUTERNAME_LENGTH + 1;
  if (GetComputerNameW(name, &size) && size > 0) return Utf8(name);
  wchar_t host[256];
  size = 256;
  if (GetComputerNameExW(ComputerNameDnsHostname, host, &size)) return Utf8(host);
  return {};
}

void OpenURL(const std::string& url) {
  ShellExecuteW(nullptr, L"open", Utf16(url.c_str()).c_str(), nullptr, nullptr, SW_SHOWNORMAL);
}

std::string Seal(const std::vector<uint8_t>& data, std::vector<uint8_t>& sealed) {
  return Protect(data, sealed, true);
}

std::string Unseal(const std::vector<uint8_t>& sealed, std::vector<uint8_t>& data) {
  return Protect(sealed, data, false);
}

std::string SetRunKey(const std::string& exe) {
  HKEY key = nullptr;
  LSTATUS status = RegCreateKeyExW(HKEY_CURRENT_USER, kRunKey, 0, nullptr, 0, KEY_SET_VALUE,
                                   nullptr, &key, nullptr);
  if (status != ERROR_SUCCESS) {
    return SystemError("could not open the Run key", static_cast<DWORD>(status));
  }
  const std::wstring value = L"\"" + Utf16(exe.c_str()) + L"\" --background";
  status = RegSetValueExW(key, kValueName, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                          static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
  RegCloseKey(key);
  if (status != ERROR_SUCCESS) {
    return SystemError("could not write the Run value", static_cast<DWORD>(status));
  }
  return {};
}

std::string WriteTaskFile(const std::string& path, const std::string& exe) {
  const std::wstring text = Utf16(wf_portable::TaskXml(exe).c_str());
  HANDLE file = CreateFileW(Utf16(path.c_str()).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    return SystemError("could not write the start-up task file", GetLastError());
  }
  std::string bytes = "\xFF\xFE";  // little-endian byte-order mark, no terminating zero
  for (wchar_t unit : text) {
    bytes += static_cast<char>(unit & 0xFF);
    bytes += static_cast<char>((unit >> 8) & 0xFF);
  }
  DWORD written = 0;
  const bool ok =
      WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
      written == bytes.size();
  const DWORD error = GetLastError();
  CloseHandle(file);
  return ok ? std::string() : SystemError("could not write the start-up task file", error);
}

std::string Autostart() {
  if (RunSchtasks(L"/Query /TN Wayfern", nullptr)) return "admin";
  return RunValueExists() ? "user" : "";
}

std::string SetAutostart(bool on, const std::string& exe) {
  if (!on) {
    RunSchtasks(L"/Delete /TN Wayfern /F", nullptr);
    DeleteRunValue();
    return {};
  }
  if (!wf_is_elevated()) return SetRunKey(exe);
  wchar_t folder[MAX_PATH + 1];
  const DWORD length = GetTempPathW(MAX_PATH + 1, folder);
  const std::string path = Utf8(length > 0 ? folder : L"") + "wayfern-task.xml";
  if (std::string error = WriteTaskFile(path, exe); !error.empty()) return error;
  std::string output;
  const bool created =
      RunSchtasks(L"/Create /TN Wayfern /XML \"" + Utf16(path.c_str()) + L"\" /F", &output);
  std::string result;
  if (!created) {
    result =
        SetRunKey(exe).empty()
            ? "Wayfern will start with Windows, but without administrator rights: " + Trim(output)
            : "could not register the start-up task: " + Trim(output);
  } else {
    DeleteRunValue();  // so that the agent is not started twice
  }
  DeleteFileW(Utf16(path.c_str()).c_str());
  return result;
}

}  // namespace wf_windows
