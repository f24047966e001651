// The machine's default capture device: present or not, muted or not, and which device it is.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

namespace winstandin::audio {

struct CaptureDevice {
  bool present = true;
  // Counts the devices the machine has had: each added device gets the next number, so an interface
  // obtained for an earlier device can tell that it is gone.
  uint64_t generation = 1;
  bool muted = false;
};

// The state now; a machine that was never written to has device 1, present and unmuted. Nothing when
// the stored state cannot be read.
std::optional<CaptureDevice> LoadCaptureDevice();

// Read-modify-write under the machine's audio lock: change gets the current state and returns whether
// to store it. False when the state cannot be read or the changed state cannot be written.
bool UpdateCaptureDevice(const std::function<bool(CaptureDevice* device)>& change);

}  // namespace winstandin::audio
