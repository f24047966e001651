#include "mmdevapi/endpoint_volume.h"

#include <mutex>
#include <utility>

#include "mmdevapi/capture_device.h"
#include "ole32/ref_counted.h"

namespace winstandin::audio {

namespace {

std::mutex g_observerMutex;
std::function<void()> g_muteReadObserver;

void NotifyMuteRead() {
  std::function<void()> observer;
  {
    std::lock_guard<std::mutex> lock(g_observerMutex);
    observer = g_muteReadObserver;
  }
  if (observer) observer();
}

class CaptureEndpointVolume : public com::RefCounted<IAudioEndpointVolume> {
 public:
  explicit CaptureEndpointVolume(uint64_t generation) : m_generation(generation) {}

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppvObject) override {
    return QueryOwn(riid, IID_IAudioEndpointVolume, ppvObject);
  }

  HRESULT STDMETHODCALLTYPE GetMute(BOOL* pbMute) override {
    if (pbMute == nullptr) return E_POINTER;
    auto device = LoadCaptureDevice();
    if (!device) return E_FAIL;
    if (!IsThisDevice(*device)) return AUDCLNT_E_DEVICE_INVALIDATED;
    *pbMute = device->muted ? TRUE : FALSE;
    NotifyMuteRead();
    return S_OK;
  }

  // S_OK when the state changed, S_FALSE when it already was the one asked for.
  HRESULT STDMETHODCALLTYPE SetMute(BOOL bMute, LPCGUID) override {
    HRESULT result = S_OK;
    bool stored = UpdateCaptureDevice([&](CaptureDevice* device) {
      if (!IsThisDevice(*device)) {
        result = AUDCLNT_E_DEVICE_INVALIDATED;
        return false;
      }
      if (device->muted == (bMute != FALSE)) {
        result = S_FALSE;
        return false;
      }
      device->muted = bMute != FALSE;
      return true;
    });
    return stored ? result : E_FAIL;
  }

  HRESULT STDMETHODCALLTYPE RegisterControlChangeNotify(IAudioEndpointVolumeCallback*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE UnregisterControlChangeNotify(IAudioEndpointVolumeCallback*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE GetChannelCount(UINT*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetMasterVolumeLevel(float, LPCGUID) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetMasterVolumeLevelScalar(float, LPCGUID) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetMasterVolumeLevel(float*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetMasterVolumeLevelScalar(float*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetChannelVolumeLevel(UINT, float, LPCGUID) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetChannelVolumeLevelScalar(UINT, float, LPCGUID) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetChannelVolumeLevel(UINT, float*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetChannelVolumeLevelScalar(UINT, float*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetVolumeStepInfo(UINT*, UINT*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE VolumeStepUp(LPCGUID) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE VolumeStepDown(LPCGUID) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE QueryHardwareSupport(DWORD*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetVolumeRange(float*, float*, float*) override { return E_NOTIMPL; }

 private:
  bool IsThisDevice(const CaptureDevice& device) const {
    return device.present && device.generation == m_generation;
  }

  const uint64_t m_generation;
};

}  // namespace

IAudioEndpointVolume* NewCaptureEndpointVolume(uint64_t generation) {
  return new CaptureEndpointVolume(generation);
}

void SetMuteReadObserver(std::function<void()> observer) {
  std::lock_guard<std::mutex> lock(g_observerMutex);
  g_muteReadObserver = std::move(observer);
}

}  // namespace winstandin::audio
