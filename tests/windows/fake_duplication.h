// Desktop duplication of the test's own, put in place of IDXGIOutput1::DuplicateOutput (wine
// answers E_NOTIMPL): scripted creation results and frames, a desktop of one colour in a real
// Direct3D texture on the source's device.
#pragma once

#include <windows.h>

#include <d3d11.h>
#include <dxgi1_2.h>

#include <cstdint>
#include <deque>

namespace wf_test {

// AcquireNextFrame result standing for a frame in which only the pointer moved.
constexpr HRESULT kPointerOnlyFrame = S_FALSE;

struct DuplicationScript {
  struct Creation {
    HRESULT result;
    int width, height;
  };
  // Results of successive creations; once they run out, E_NOTIMPL as under wine.
  std::deque<Creation> creations;
  // Results of successive AcquireNextFrame calls (S_OK: a new desktop image); once they run
  // out, DXGI_ERROR_WAIT_TIMEOUT.
  std::deque<HRESULT> frames;
  uint8_t red = 255, green = 0, blue = 0;
  int creation_calls = 0;
};

DuplicationScript& Script();
HRESULT FakeDuplicate(IDXGIOutput1* output, ID3D11Device* device,
                      IDXGIOutputDuplication** duplication);

}  // namespace wf_test
