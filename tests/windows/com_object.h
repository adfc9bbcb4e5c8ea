// Reference counting for the test's COM stand-ins, and the private-data part of DXGI objects
// that they do not need.
#pragma once

#include <windows.h>

#include <dxgi.h>

#include <atomic>

namespace wf_test {

template <typename Interface>
class ComObject : public Interface {
 public:
  STDMETHODIMP_(ULONG) AddRef() override { return ++references_; }
  STDMETHODIMP_(ULONG) Release() override {
    const ULONG left = --references_;
    if (left == 0) delete this;
    return left;
  }

 protected:
  virtual ~ComObject() = default;
  // Hands out this object as the interface when iid is IUnknown or wanted.
  HRESULT Answer(REFIID iid, REFIID wanted, void** out) {
    if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, wanted)) {
      *out = static_cast<Interface*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }

 private:
  std::atomic<ULONG> references_{1};
};

template <typename Interface>
class DxgiObject : public ComObject<Interface> {
 public:
  STDMETHODIMP SetPrivateData(REFGUID, UINT, const void*) override { return E_NOTIMPL; }
  STDMETHODIMP SetPrivateDataInterface(REFGUID, const IUnknown*) override { return E_NOTIMPL; }
  STDMETHODIMP GetPrivateData(REFGUID, UINT*, void*) override { return E_NOTIMPL; }
  STDMETHODIMP GetParent(REFIID, void**) override { return E_NOTIMPL; }
};

}  // namespace wf_test
