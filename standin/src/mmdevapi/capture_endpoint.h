// The default capture device as an audio endpoint device.
#pragma once

#include <cstdint>

#include "winstandin/mmdeviceapi.h"

namespace winstandin::audio {

// A new endpoint device (one reference) for the capture device of the given generation.
IMMDevice* NewCaptureEndpoint(uint64_t generation);

}  // namespace winstandin::audio
