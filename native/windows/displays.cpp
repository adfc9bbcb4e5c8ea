// Monitors attached to the desktop, adapter by adapter, output by output.
#include <windows.h>

#include <dxgi.h>
#include <wrl/client.h>

#include "portable/last_error.h"
#include "wf.h"

using Microsoft::WRL::ComPtr;

namespace {

int32_t Degrees(DXGI_MODE_ROTATION rotation) {
  switch (rotation) {
    case DXGI_MODE_ROTATION_ROTATE90:
      return 90;
    case DXGI_MODE_ROTATION_ROTATE180:
      return 180;
    case DXGI_MODE_ROTATION_ROTATE270:
      return 270;
    default:
      return 0;
  }
}

}  // namespace

extern "C" int32_t wf_displays(wf_display* displays, int32_t capacity) {
  ComPtr<IDXGIFactory1> factory;
  if (FAILED(CreateDXGIFactory1(IID_PPV_ARGS(&factory)))) {
    wf_set_error("could not list graphics adapters");
    return 0;
  }
  int32_t count = 0;
  ComPtr<IDXGIAdapter1> adapter;
  for (UINT a = 0; count < capacity && SUCCEEDED(factory->EnumAdapters1(a, &adapter)); ++a) {
    ComPtr<IDXGIOutput> output;
    for (UINT o = 0; count < capacity && SUCCEEDED(adapter->EnumOutputs(o, &output)); ++o) {
      DXGI_OUTPUT_DESC desc;
      if (FAILED(output->GetDesc(&desc)) || !desc.AttachedToDesktop) continue;
      const RECT& r = desc.DesktopCoordinates;
      displays[count++] = {static_cast<int32_t>(a),
                           static_cast<int32_t>(o),
                           r.left,
                           r.top,
                           r.right - r.left,
                           r.bottom - r.top,
                           r.left == 0 && r.top == 0 ? 1 : 0,
                           Degrees(desc.Rotation)};
    }
  }
  return count;
}
