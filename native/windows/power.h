// The power requests behind wf_keep_awake. Tests put counting functions in place of Windows'
// own, because wine does not implement power requests.
#pragma once

#include <windows.h>

namespace wf_windows {

struct PowerApi {
  HANDLE(WINAPI* create)(REASON_CONTEXT* reason);
  BOOL(WINAPI* set)(HANDLE request, POWER_REQUEST_TYPE type);
  BOOL(WINAPI* clear)(HANDLE request, POWER_REQUEST_TYPE type);
};

// Uses api (null: Windows' own) from now on and forgets the request and the remembered states.
void UsePowerApi(const PowerApi* api);

}  // namespace wf_windows
