/*
 * Plays a scripted desktop duplication, so that failures, still desktops and pointer-only frames
 * happen on demand. A test fills the script through Script(). FakeDuplicate takes one creation
 * from it and, on success, puts a one-colour texture on the caller's device and wraps it in a
 * Duplication. Each AcquireNextFrame then takes one frame result and may hand out a resource that
 * leads to that texture. The script is one global without a lock, and what a test leaves in it
 * stays until it is cleared.
 */
#include "fake_duplication.h"

#include <wrl/client.h>

#include <vector>

#include "com_object.h"

using Microsoft::WRL::ComPtr;

namespace wf_test {
namespace {

DuplicationScript script;

// The frame's resource: hands out the desktop texture when asked for it.
class FrameResource : public DxgiObject<IDXGIResource> {
 public:
  explicit FrameResource(ID3D11Texture2D* texture) : texture_(texture) {}
  STDMETHODIMP QueryInterface(REFIID iid, void** out) override {
    // The query goes to the texture itself, so the caller receives a real Direct3D object, with
    // the reference counted there and not on this resource.
    if (IsEqualIID(iid, __uuidof(ID3D11Texture2D))) return texture_->QueryInterface(iid, out);
    return Answer(iid, __uuidof(IDXGIResource), out);
  }
  STDMETHODIMP GetDevice(REFIID, void**) override { return E_NOTIMPL; }
  STDMETHODIMP GetSharedHandle(HANDLE*) override { return E_NOTIMPL; }
  STDMETHODIMP GetUsage(DXGI_USAGE*) override { return E_NOTIMPL; }
  STDMETHODIMP SetEvictionPriority(UINT) override { return E_NOTIMPL; }
  STDMETHODIMP GetEvictionPriority(UINT*) override { return E_NOTIMPL; }

 private:
  ComPtr<ID3D11Texture2D> texture_;
};

class Duplication : public DxgiObject<IDXGIOutputDuplication> {
 public:
  Duplication(ComPtr<ID3D11Texture2D> texture, int width, int height)
      : texture_(std::move(texture)), width_(width), height_(height) {}
  STDMETHODIMP QueryInterface(REFIID iid, void** out) override {
    return Answer(iid, __uuidof(IDXGIOutputDuplication), out);
  }
  STDMETHODIMP_(void) GetDesc(DXGI_OUTDUPL_DESC* desc) override {
    *desc = {};
    desc->ModeDesc.Width = static_cast<UINT>(width_);
    desc->ModeDesc.Height = static_cast<UINT>(height_);
  }
  STDMETHODIMP AcquireNextFrame(UINT timeout_ms, DXGI_OUTDUPL_FRAME_INFO* info,
                                IDXGIResource** resource) override {
    *info = {};
    *resource = nullptr;
    if (script.frames.empty()) {
      // Waits out the full time-out before reporting it, so a caller that polls in a loop does not
      // spin.
      Sleep(timeout_ms);  // a still desktop
      return DXGI_ERROR_WAIT_TIMEOUT;
    }
    const HRESULT result = script.frames.front();
    // Removed before the result is examined, so a scripted failure is reported once and the next
    // call moves on.
    script.frames.pop_front();
    if (FAILED(result)) return result;
    // A present time of zero tells the caller that the desktop image did not change.
    // kPointerOnlyFrame is S_FALSE, a success code, so it passes the FAILED test above, and the
    // caller still sees S_OK.
    info->LastPresentTime.QuadPart = result == kPointerOnlyFrame ? 0 : 1;
    *resource = new FrameResource(texture_.Get());
    return S_OK;
  }
  STDMETHODIMP GetFrameDirtyRects(UINT, RECT*, UINT*) override { return E_NOTIMPL; }
  STDMETHODIMP GetFrameMoveRects(UINT, DXGI_OUTDUPL_MOVE_RECT*, UINT*) override {
    return E_NOTIMPL;
  }
  STDMETHODIMP GetFramePointerShape(UINT, void*, UINT*, DXGI_OUTDUPL_POINTER_SHAPE_INFO*) override {
    return E_NOTIMPL;
  }
  STDMETHODIMP MapDesktopSurface(DXGI_MAPPED_RECT*) override { return E_NOTIMPL; }
  STDMETHODIMP UnMapDesktopSurface() override { return E_NOTIMPL; }
  STDMETHODIMP ReleaseFrame() override { return S_OK; }

 private:
  ComPtr<ID3D11Texture2D> texture_;
  int width_, height_;
};

}  // namespace

DuplicationScript& Script() { return script; }

HRESULT FakeDuplicate(IDXGIOutput1*, ID3D11Device* device, IDXGIOutputDuplication** out) {
  // Counted before the script is consulted, so failed attempts count too.
  ++script.creation_calls;
  if (script.creations.empty()) return E_NOTIMPL;
  const DuplicationScript::Creation creation = script.creations.front();
  script.creations.pop_front();
  if (FAILED(creation.result)) return creation.result;
  // The colour is fixed here; changing it in the script shows only after another creation. The
  // default red packs to 0xFFFF0000, stored as the bytes 00 00 FF FF, which matches the B8G8R8A8
  // format below.
  std::vector<uint32_t> pixels(static_cast<size_t>(creation.width) * creation.height,
                               0xFF000000u | script.red << 16 | script.green << 8 | script.blue);
  D3D11_TEXTURE2D_DESC desc = {};
  desc.Width = static_cast<UINT>(creation.width);
  desc.Height = static_cast<UINT>(creation.height);
  desc.MipLevels = 1;
  desc.ArraySize = 1;
  desc.Format = DXGI_FORMAT_B8G8R8A8_UNORM;
  desc.SampleDesc.Count = 1;
  desc.Usage = D3D11_USAGE_DEFAULT;
  desc.BindFlags = D3D11_BIND_SHADER_RESOURCE;
  const D3D11_SUBRESOURCE_DATA data = {pixels.data(), static_cast<UINT>(creation.width * 4), 0};
  ComPtr<ID3D11Texture2D> texture;
  // The texture takes its own copy of the initial data, so the pixel vector may go when this
  // function returns.
  const HRESULT result = device->CreateTexture2D(&desc, &data, &texture);
  if (FAILED(result)) return result;
  *out = new Duplication(texture, creation.width, creation.height);
  return S_OK;
}

}  // namespace wf_test
