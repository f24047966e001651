// Mute toggle of the default capture device.
#pragma once

#include <utility>

namespace qmz {

// Flips the mute state of the default console capture device. Returns {set, newState}: set is true when
// the new state was applied; newState is the state asked for (true = muted). {false, false} when the
// device cannot be reached (logged). The calling thread must already be in a COM apartment. Calls on
// several threads toggle one after another.
std::pair<bool, bool> ToggleMicrophoneMute();

}  // namespace qmz
