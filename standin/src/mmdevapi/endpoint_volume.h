// The endpoint volume of one capture device: its mute reads and writes the machine state at each call.
#pragma once

#include <cstdint>
#include <functional>

#include "winstandin/endpointvolume.h"

namespace winstandin::audio {

// A new endpoint volume (one reference) for the capture device of the given generation.
IAudioEndpointVolume* NewCaptureEndpointVolume(uint64_t generation);

// For tests: called by every GetMute of this process after it has read the state, on the calling
// thread; an empty function (the default) is not called.
void SetMuteReadObserver(std::function<void()> observer);

}  // namespace winstandin::audio
