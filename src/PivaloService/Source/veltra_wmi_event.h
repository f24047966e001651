// The service's source of firmware hotkey events: WMI2Event reports decoded and handed to listeners.
#pragma once

#include <cstdint>

namespace qmz {

enum class UsageMode { Turbo = 0, Game = 1, Normal = 2 };

// Called on COM worker threads, so implementations return quickly.
struct IVeltraWMIEventListener {
  virtual void OnFanStatusChanged(bool fanMax) = 0;
  virtual void OnTouchpadLocked(bool locked) = 0;
  virtual void OnFnLockChanged(bool on) = 0;
  virtual void OnMicrophoneKeyPressed() = 0;
  virtual void OnUsageModeChanged(UsageMode mode) = 0;
  virtual void OnCameraStatusChanged(bool on) = 0;
};

}  // namespace qmz
