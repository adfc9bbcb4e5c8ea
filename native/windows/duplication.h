// Desktop duplication of one output: creation with the texts users see when Windows refuses it,
// and the rule for re-creating a duplication that was lost.
#pragma once

#include <windows.h>

#include <d3d11.h>
#include <dxgi1_2.h>

namespace wf_windows {

// IDXGIOutput1::DuplicateOutput, replaceable by tests (wine has no desktop duplication).
using DuplicateFunction = HRESULT (*)(IDXGIOutput1* output, ID3D11Device* device,
                                      IDXGIOutputDuplication** duplication);
void UseDuplicateFunction(DuplicateFunction function);  // null: the real one

// Creates the duplication; on failure the error text says why, with the result code.
HRESULT CreateDuplication(IDXGIOutput1* output, ID3D11Device* device,
                          IDXGIOutputDuplication** duplication);

// Re-creation of lost capture: attempts this far apart, failure after more than this many
// failed attempts in a row (about a minute in all). Tests shorten both.
struct CaptureRetry {
  double interval_ms = 250;
  int max_failures = 240;
};
void SetCaptureRetry(CaptureRetry retry);
CaptureRetry GetCaptureRetry();

}  // namespace wf_windows
