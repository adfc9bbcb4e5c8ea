// Desktop duplication of one output, created with the texts users see when Windows refuses it.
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

}  // namespace wf_windows
