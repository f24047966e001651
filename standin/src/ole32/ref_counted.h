// Reference counting shared by the stand-in's COM objects: one reference at construction, deleted at zero.
#pragma once

#include <atomic>

#include "core/objects/com_classes.h"

namespace winstandin::com {

template <typename Interface>
class RefCounted : public Interface, public LiveObject {
 public:
  ULONG STDMETHODCALLTYPE AddRef() override { return ++m_references; }
  ULONG STDMETHODCALLTYPE Release() override {
    ULONG left = --m_references;
    if (left == 0) delete this;
    return left;
  }

 protected:
  RefCounted() = default;
  RefCounted(const RefCounted&) = delete;
  RefCounted& operator=(const RefCounted&) = delete;

  // QueryInterface for the interface itself and IUnknown.
  HRESULT QueryOwn(REFIID riid, const IID& own, void** ppvObject) {
    if (ppvObject == nullptr) return E_POINTER;
    if (IsEqualGUID(riid, IID_IUnknown) || IsEqualGUID(riid, own)) {
      *ppvObject = static_cast<Interface*>(this);
      AddRef();
      return S_OK;
    }
    *ppvObject = nullptr;
    return E_NOINTERFACE;
  }

 private:
  std::atomic<ULONG> m_references{1};
};

// A factory for RegisterClass: makes one object and answers the interface asked for.
template <typename Object>
HRESULT CreateAndQuery(REFIID riid, void** ppv) {
  auto* object = new Object();
  HRESULT hr = object->QueryInterface(riid, ppv);
  object->Release();
  return hr;
}

}  // namespace winstandin::com
