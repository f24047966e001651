// The device enumerator: the machine has one endpoint, its default capture device, in every role.
#include "core/objects/com_classes.h"
#include "mmdevapi/capture_device.h"
#include "mmdevapi/capture_endpoint.h"
#include "ole32/ref_counted.h"
#include "winstandin/mmdeviceapi.h"

namespace winstandin::audio {

namespace {

class DeviceEnumerator : public com::RefCounted<IMMDeviceEnumerator> {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppvObject) override {
    return QueryOwn(riid, IID_IMMDeviceEnumerator, ppvObject);
  }

  HRESULT STDMETHODCALLTYPE GetDefaultAudioEndpoint(EDataFlow dataFlow, ERole role, IMMDevice** ppEndpoint) override {
    if (ppEndpoint == nullptr) return E_POINTER;
    *ppEndpoint = nullptr;
    if ((dataFlow != eRender && dataFlow != eCapture) || role < eConsole || role >= ERole_enum_count) {
      return E_INVALIDARG;
    }
    if (dataFlow == eRender) return E_NOTFOUND;
    auto device = LoadCaptureDevice();
    if (!device) return E_FAIL;
    if (!device->present) return E_NOTFOUND;
    *ppEndpoint = NewCaptureEndpoint(device->generation);
    return S_OK;
  }

  HRESULT STDMETHODCALLTYPE EnumAudioEndpoints(EDataFlow, DWORD, IMMDeviceCollection**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetDevice(LPCWSTR, IMMDevice**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE RegisterEndpointNotificationCallback(IMMNotificationClient*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE UnregisterEndpointNotificationCallback(IMMNotificationClient*) override {
    return E_NOTIMPL;
  }
};

struct Registrar {
  Registrar() {
    com::RegisterClass(CLSID_MMDeviceEnumerator, CLSCTX_INPROC_SERVER, com::CreateAndQuery<DeviceEnumerator>);
  }
} g_registrar;

}  // namespace

}  // namespace winstandin::audio
