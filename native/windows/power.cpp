// Power requests, waking the display and the elevation check.
#include "windows/power.h"

#include "wf.h"

namespace wf_windows {
namespace {

const PowerApi kWindowsPower = {PowerCreateRequest, PowerSetRequest, PowerClearRequest};

// Process-wide; only the host's event loop changes it, so no lock. The request is never closed.
struct PowerState {
  const PowerApi* api = &kWindowsPower;
  HANDLE request = nullptr;
  bool system = false;
  bool display = false;
} power;

void Follow(bool wanted, bool& remembered, POWER_REQUEST_TYPE type) {
  if (wanted == remembered) return;
  remembered = wanted;
  if (wanted) {
    power.api->set(power.request, type);
  } else {
    power.api->clear(power.request, type);
  }
}

}  // namespace

void UsePowerApi(const PowerApi* api) { power = PowerState{api != nullptr ? api : &kWindowsPower}; }

}  // namespace wf_windows

using wf_windows::power;

extern "C" void wf_keep_awake(int32_t system_required, int32_t display_required) {
  if (power.request == nullptr) {
    static wchar_t text[] = L"Wayfern is keeping this computer reachable";
    REASON_CONTEXT reason = {};
    reason.Version = POWER_REQUEST_CONTEXT_VERSION;
    reason.Flags = POWER_REQUEST_CONTEXT_SIMPLE_STRING;
    reason.Reason.SimpleReasonString = text;
    HANDLE request = power.api->create(&reason);
    if (request == nullptr || request == INVALID_HANDLE_VALUE) return;  // the next call tries again
    power.request = request;
  }
  wf_windows::Follow(system_required != 0, power.system, PowerRequestSystemRequired);
  wf_windows::Follow(display_required != 0, power.display, PowerRequestDisplayRequired);
}

extern "C" void wf_wake_display(void) {
  INPUT moves[2];
  ZeroMemory(moves, sizeof moves);
  for (INPUT& move : moves) {
    move.type = INPUT_MOUSE;
    move.mi.dwFlags = MOUSEEVENTF_MOVE;
  }
  moves[0].mi.dx = 1;
  moves[1].mi.dx = -1;
  SendInput(2, moves, sizeof(INPUT));
}

extern "C" int32_t wf_is_elevated(void) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return 0;
  TOKEN_ELEVATION elevation = {};
  DWORD size = 0;
  const bool ok =
      GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &size) != 0;
  CloseHandle(token);
  return ok && elevation.TokenIsElevated != 0 ? 1 : 0;
}
