// The agent's picture codes: 0 shows nothing, 1 to 23 name one picture file each.
#pragma once

namespace qmz {

enum class OSDType : int {
  None = 0,
  FanNormal = 1,
  FanMax = 2,
  TouchpadOff = 3,
  TouchpadOn = 4,
  FnLock = 5,
  FnUnlock = 6,
  CameraOn = 7,
  CameraOff = 8,
  MicOff = 9,
  MicOn = 10,
  ModeTurbo = 11,
  ModeGame = 12,
  ModeNormal = 13,
  MediaPlayPause = 14,
  MediaStop = 15,
  MediaPrev = 16,
  MediaNext = 17,
  NumLockOn = 18,
  NumLockOff = 19,
  CapsLockOn = 20,
  CapsLockOff = 21,
  ScrollLockOn = 22,
  ScrollLockOff = 23,
};

}  // namespace qmz
