// winctl audio status|mute|unmute|add|remove
#include <functional>
#include <iostream>

#include "mmdevapi/capture_device.h"
#include "verbs.h"

namespace audio = winstandin::audio;

namespace {

int Unreadable() {
  std::cerr << "winctl: the audio state of the machine cannot be read or written\n";
  return 1;
}

int NoDevice() {
  std::cerr << "winctl: no capture device\n";
  return 1;
}

int Status() {
  auto device = audio::LoadCaptureDevice();
  if (!device) return Unreadable();
  if (!device->present) {
    std::cout << "capture: none\n";
  } else {
    std::cout << "capture: present " << (device->muted ? "muted" : "unmuted") << "\n";
  }
  return 0;
}

// Applies a change that needs a present device.
int ChangePresent(const std::function<void(audio::CaptureDevice*)>& change) {
  bool present = false;
  bool stored = audio::UpdateCaptureDevice([&](audio::CaptureDevice* device) {
    present = device->present;
    if (present) change(device);
    return present;
  });
  if (!stored) return Unreadable();
  return present ? 0 : NoDevice();
}

int Audio(const winctl::Args& args) {
  if (args.size() != 1) return winctl::Usage("audio needs one action");
  const std::string& action = args[0];
  if (action == "status") return Status();
  if (action == "mute" || action == "unmute") {
    const bool muted = action == "mute";
    return ChangePresent([muted](audio::CaptureDevice* device) { device->muted = muted; });
  }
  if (action == "remove") {
    return ChangePresent([](audio::CaptureDevice* device) { device->present = false; });
  }
  if (action == "add") {
    // A new device, which becomes the default in place of any present one.
    bool stored = audio::UpdateCaptureDevice([](audio::CaptureDevice* device) {
      *device = audio::CaptureDevice{true, device->generation + 1, false};
      return true;
    });
    return stored ? 0 : Unreadable();
  }
  return winctl::Usage("bad audio action");
}

winctl::VerbRegistration g_audio("audio", "audio status|mute|unmute|add|remove", Audio);

}  // namespace
