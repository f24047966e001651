// The stand-in's Core Audio objects: default endpoint, endpoint volume, device changes, references.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "PivaloService/Source/com_ptr.h"
#include "Platform/audio_api.h"
#include "core/objects/com_classes.h"
#include "testing/scoped_machine.h"

namespace {

using qmz::ComPtr;

class CoreAudioTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(S_OK, CoInitializeEx(nullptr, COINIT_MULTITHREADED));
    m_liveAtStart = winstandin::com::LiveObject::Count();
    ASSERT_EQ(S_OK, CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_INPROC_SERVER,
                                     IID_IMMDeviceEnumerator, enumerator.ReceiveVoid()));
  }
  void TearDown() override {
    enumerator.Reset();
    EXPECT_EQ(m_liveAtStart, winstandin::com::LiveObject::Count());
    CoUninitialize();
  }

  void Winctl(const std::string& words) { ASSERT_EQ(0, machine.Winctl(words)) << words; }

  HRESULT DefaultCaptureVolume(ComPtr<IAudioEndpointVolume>* volume) {
    ComPtr<IMMDevice> device;
    HRESULT hr = enumerator->GetDefaultAudioEndpoint(eCapture, eConsole, device.Receive());
    if (FAILED(hr)) return hr;
    return device->Activate(IID_IAudioEndpointVolume, CLSCTX_INPROC_SERVER, nullptr, volume->ReceiveVoid());
  }

  winstandin::testing::ScopedMachine machine;
  ComPtr<IMMDeviceEnumerator> enumerator;

 private:
  long m_liveAtStart = 0;
};

TEST_F(CoreAudioTest, DefaultEndpointPerFlowAndRole) {
  struct Case {
    const char* what;
    EDataFlow flow;
    ERole role;
    bool devicePresent;
    HRESULT expected;
  } cases[] = {
      {"capture console", eCapture, eConsole, true, S_OK},
      {"capture multimedia", eCapture, eMultimedia, true, S_OK},
      {"capture communications", eCapture, eCommunications, true, S_OK},
      {"render: the machine has no render device", eRender, eConsole, true, E_NOTFOUND},
      {"all flows is no default", eAll, eConsole, true, E_INVALIDARG},
      {"role out of range", eCapture, ERole_enum_count, true, E_INVALIDARG},
      {"capture without a device", eCapture, eConsole, false, E_NOTFOUND},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Winctl(c.devicePresent ? "audio add" : "audio remove");
    IMMDevice* device = reinterpret_cast<IMMDevice*>(this);  // must be overwritten
    EXPECT_EQ(c.expected, enumerator->GetDefaultAudioEndpoint(c.flow, c.role, &device));
    EXPECT_EQ(SUCCEEDED(c.expected), device != nullptr);
    if (device != nullptr) device->Release();
  }
  EXPECT_EQ(E_POINTER, enumerator->GetDefaultAudioEndpoint(eCapture, eConsole, nullptr));
}

TEST_F(CoreAudioTest, ActivateOffersTheEndpointVolumeOnly) {
  ComPtr<IMMDevice> device;
  ASSERT_EQ(S_OK, enumerator->GetDefaultAudioEndpoint(eCapture, eConsole, device.Receive()));
  ComPtr<IUnknown> other;
  EXPECT_EQ(E_NOINTERFACE, device->Activate(IID_IMMDevice, CLSCTX_INPROC_SERVER, nullptr, other.ReceiveVoid()));
  EXPECT_FALSE(other);
  EXPECT_EQ(E_POINTER, device->Activate(IID_IAudioEndpointVolume, CLSCTX_INPROC_SERVER, nullptr, nullptr));
  ComPtr<IAudioEndpointVolume> volume;
  EXPECT_EQ(S_OK, device->Activate(IID_IAudioEndpointVolume, CLSCTX_INPROC_SERVER, nullptr, volume.ReceiveVoid()));
  EXPECT_TRUE(volume);
}

TEST_F(CoreAudioTest, MuteReadsAndWritesTheMachineAtEachCall) {
  ComPtr<IAudioEndpointVolume> volume;
  ASSERT_EQ(S_OK, DefaultCaptureVolume(&volume));
  struct Step {
    const char* what;
    const char* winctl;  // run before the call, or nothing
    int setMute;         // -1: only read
    HRESULT setResult;
    BOOL mutedAfter;
    const char* statusAfter;
  } steps[] = {
      {"fresh device is unmuted", nullptr, -1, S_OK, FALSE, "capture: present unmuted\n"},
      {"mute", nullptr, TRUE, S_OK, TRUE, "capture: present muted\n"},
      {"mute again changes nothing", nullptr, TRUE, S_FALSE, TRUE, "capture: present muted\n"},
      {"unmuted from outside", "audio unmute", -1, S_OK, FALSE, "capture: present unmuted\n"},
      {"unmute an unmuted device", nullptr, FALSE, S_FALSE, FALSE, "capture: present unmuted\n"},
      {"muted from outside, then unmuted", "audio mute", FALSE, S_OK, FALSE, "capture: present unmuted\n"},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    if (s.winctl != nullptr) Winctl(s.winctl);
    if (s.setMute >= 0) {
      EXPECT_EQ(s.setResult, volume->SetMute(s.setMute, nullptr));
    }
    BOOL muted = 2;
    EXPECT_EQ(S_OK, volume->GetMute(&muted));
    EXPECT_EQ(s.mutedAfter, muted);
    std::string status;
    EXPECT_EQ(0, machine.Winctl("audio status", &status));
    EXPECT_EQ(s.statusAfter, status);
  }
  EXPECT_EQ(E_POINTER, volume->GetMute(nullptr));
}

TEST_F(CoreAudioTest, InterfacesOfARemovedDeviceAreInvalidated) {
  struct Case {
    const char* what;
    const char* change;
  } cases[] = {
      {"device removed", "audio remove"},
      {"device replaced by a new one", "audio add"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Winctl("audio add");
    ComPtr<IMMDevice> device;
    ASSERT_EQ(S_OK, enumerator->GetDefaultAudioEndpoint(eCapture, eConsole, device.Receive()));
    ComPtr<IAudioEndpointVolume> volume;
    ASSERT_EQ(S_OK, device->Activate(IID_IAudioEndpointVolume, CLSCTX_INPROC_SERVER, nullptr, volume.ReceiveVoid()));
    Winctl(c.change);

    BOOL muted = FALSE;
    EXPECT_EQ(AUDCLNT_E_DEVICE_INVALIDATED, volume->GetMute(&muted));
    EXPECT_EQ(AUDCLNT_E_DEVICE_INVALIDATED, volume->SetMute(TRUE, nullptr));
    ComPtr<IAudioEndpointVolume> again;
    EXPECT_EQ(AUDCLNT_E_DEVICE_INVALIDATED,
              device->Activate(IID_IAudioEndpointVolume, CLSCTX_INPROC_SERVER, nullptr, again.ReceiveVoid()));
    EXPECT_FALSE(again);
    // The old device's interfaces changed nothing: whatever is present now is unmuted.
    std::string status;
    EXPECT_EQ(0, machine.Winctl("audio status", &status));
    EXPECT_NE("capture: present muted\n", status);
  }
}

TEST_F(CoreAudioTest, ReferencesAreCountedAndObjectsFreedAtZero) {
  const long before = winstandin::com::LiveObject::Count();
  IMMDevice* device = nullptr;
  ASSERT_EQ(S_OK, enumerator->GetDefaultAudioEndpoint(eCapture, eConsole, &device));
  EXPECT_EQ(before + 1, winstandin::com::LiveObject::Count());
  EXPECT_EQ(2u, device->AddRef());
  IUnknown* unknown = nullptr;
  ASSERT_EQ(S_OK, device->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&unknown)));
  EXPECT_EQ(static_cast<IUnknown*>(device), unknown);
  EXPECT_EQ(2u, unknown->Release());
  IAudioEndpointVolume* wrong = nullptr;
  EXPECT_EQ(E_NOINTERFACE, device->QueryInterface(IID_IAudioEndpointVolume, reinterpret_cast<void**>(&wrong)));
  EXPECT_EQ(nullptr, wrong);
  EXPECT_EQ(1u, device->Release());
  EXPECT_EQ(0u, device->Release());
  EXPECT_EQ(before, winstandin::com::LiveObject::Count());
}

TEST_F(CoreAudioTest, UnreadableStateFailsAndIsKept) {
  const std::string garbage = "present not-a-number\n";
  const auto file = machine.Root() / "audio" / "capture";
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file) << garbage;

  ComPtr<IMMDevice> device;
  EXPECT_EQ(E_FAIL, enumerator->GetDefaultAudioEndpoint(eCapture, eConsole, device.Receive()));
  EXPECT_FALSE(device);
  for (const char* words : {"audio status", "audio mute", "audio add", "audio remove"}) {
    EXPECT_EQ(1, machine.Winctl(words)) << words;
  }
  std::ifstream in(file);
  EXPECT_EQ(garbage, std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
}

}  // namespace
