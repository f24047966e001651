#include "mmdevapi/capture_endpoint.h"

#include "mmdevapi/capture_device.h"
#include "mmdevapi/endpoint_volume.h"
#include "ole32/ref_counted.h"

namespace winstandin::audio {

namespace {

class CaptureEndpoint : public com::RefCounted<IMMDevice> {
 public:
  explicit CaptureEndpoint(uint64_t generation) : m_generation(generation) {}

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppvObject) override {
    return QueryOwn(riid, IID_IMMDevice, ppvObject);
  }

  // Offers the endpoint volume only, and only while this is still the machine's capture device.
  HRESULT STDMETHODCALLTYPE Activate(REFIID iid, DWORD, PROPVARIANT*, void** ppInterface) override {
    if (ppInterface == nullptr) return E_POINTER;
    *ppInterface = nullptr;
    auto device = LoadCaptureDevice();
    if (!device) return E_FAIL;
    if (!device->present || device->generation != m_generation) return AUDCLNT_E_DEVICE_INVALIDATED;
    if (!IsEqualIID(iid, IID_IAudioEndpointVolume)) return E_NOINTERFACE;
    *ppInterface = NewCaptureEndpointVolume(m_generation);
    return S_OK;
  }

  HRESULT STDMETHODCALLTYPE OpenPropertyStore(DWORD, IPropertyStore**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetId(LPWSTR*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetState(DWORD*) override { return E_NOTIMPL; }

 private:
  const uint64_t m_generation;
};

}  // namespace

IMMDevice* NewCaptureEndpoint(uint64_t generation) { return new CaptureEndpoint(generation); }

}  // namespace winstandin::audio
