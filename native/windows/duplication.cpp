#include "windows/duplication.h"

#include "portable/last_error.h"

namespace wf_windows {
namespace {

HRESULT RealDuplicate(IDXGIOutput1* output, ID3D11Device* device,
                      IDXGIOutputDuplication** duplication) {
  return output->DuplicateOutput(device, duplication);
}

DuplicateFunction duplicate = RealDuplicate;

const char* RefusalText(HRESULT result) {
  switch (result) {
    case E_ACCESSDENIED:
      return "Windows is showing a protected screen (sign-in or an administrator prompt)";
    case DXGI_ERROR_NOT_CURRENTLY_AVAILABLE:
      return "too many programs are capturing the screen";
    case DXGI_ERROR_UNSUPPORTED:
      return "this graphics setup does not allow screen capture (try running on the integrated "
             "graphics)";
    default:
      return "the screen could not be captured";
  }
}

}  // namespace

void UseDuplicateFunction(DuplicateFunction function) {
  duplicate = function != nullptr ? function : RealDuplicate;
}

HRESULT CreateDuplication(IDXGIOutput1* output, ID3D11Device* device,
                          IDXGIOutputDuplication** duplication) {
  *duplication = nullptr;
  const HRESULT result = duplicate(output, device, duplication);
  if (FAILED(result)) {
    wf_set_error("%s (0x%08lx)", RefusalText(result), static_cast<unsigned long>(result));
  }
  return result;
}

}  // namespace wf_windows
