#include "PivaloService/Source/microphone_util.h"

#include <mutex>

#include <easylogging++.h>

#include "PivaloService/Source/com_ptr.h"
#include "Platform/audio_api.h"

namespace qmz {

namespace {

// Defined here: the SDK headers only declare these ids, and not every import library defines them.
constexpr CLSID kClsidMMDeviceEnumerator = {
    0xBCDE0395, 0xE52F, 0x467C, {0x8E, 0x3D, 0xC4, 0x57, 0x92, 0x91, 0x69, 0x2E}};
constexpr IID kIidIMMDeviceEnumerator = {
    0xA95664D2, 0x9614, 0x4F35, {0xA7, 0x46, 0xDE, 0x8D, 0xB6, 0x36, 0x17, 0xE6}};
constexpr IID kIidIAudioEndpointVolume = {
    0x5CDF2C82, 0x841E, 0x4546, {0x97, 0x22, 0x0C, 0xF7, 0x40, 0x78, 0x22, 0x9A}};

// Two key presses on two COM threads would otherwise both read the same state and set the same new
// one: the device would toggle once for two presses.
std::mutex g_toggleMutex;

}  // namespace

std::pair<bool, bool> ToggleMicrophoneMute() {
  std::lock_guard<std::mutex> lock(g_toggleMutex);
  ComPtr<IMMDeviceEnumerator> enumerator;
  HRESULT hr = CoCreateInstance(kClsidMMDeviceEnumerator, nullptr, CLSCTX_INPROC_SERVER, kIidIMMDeviceEnumerator,
                                enumerator.ReceiveVoid());
  if (FAILED(hr)) {
    LOG(ERROR) << "qmz::ToggleMicrophoneMute() cannot create IMMDeviceEnumerator, hr = " << static_cast<int32_t>(hr);
    return {false, false};
  }

  ComPtr<IMMDevice> device;
  hr = enumerator->GetDefaultAudioEndpoint(eCapture, eConsole, device.Receive());
  if (FAILED(hr)) {
    LOG(ERROR) << "qmz::ToggleMicrophoneMute() cannot create IMMDevice, hr = " << static_cast<int32_t>(hr);
    return {false, false};
  }

  ComPtr<IAudioEndpointVolume> volume;
  hr = device->Activate(kIidIAudioEndpointVolume, CLSCTX_INPROC_SERVER, nullptr, volume.ReceiveVoid());
  if (FAILED(hr)) {
    LOG(ERROR) << "qmz::ToggleMicrophoneMute() cannot create IAudioEndpointVolume, hr = " << static_cast<int32_t>(hr);
    return {false, false};
  }

  // A failed read leaves the state at "not muted", so the toggle then mutes.
  BOOL muted = FALSE;
  volume->GetMute(&muted);
  const bool newState = muted == FALSE;
  hr = volume->SetMute(newState ? TRUE : FALSE, nullptr);
  return {SUCCEEDED(hr), newState};
}

}  // namespace qmz
