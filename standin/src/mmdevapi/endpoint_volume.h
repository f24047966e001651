// The endpoint volume of one capture device: its mute reads and writes the machine state at each call.
#pragma once

#include <cstdint>

#include "winstandin/endpointvolume.h"

namespace winstandin::audio {

// A new endpoint volume (one reference) for the capture device of the given generation.
IAudioEndpointVolume* NewCaptureEndpointVolume(uint64_t generation);

}  // namespace winstandin::audio
