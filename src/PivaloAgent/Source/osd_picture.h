// The agent's 23 pictures: for each picture code its file in the Assets folder and the label that the
// picture shows. The window, the asset manager, the picture generator and the build read this one table;
// the build reads the file names from the rows as they are written here, one row a line.
#pragma once

#include "PivaloAgent/Source/osd_type.h"

namespace qmz {

struct OSDPicture {
  OSDType type;
  const char* file;
  const char* label;
};

// Row n - 1 holds the picture of code n.
inline constexpr OSDPicture kOSDPictures[] = {
    {OSDType::FanNormal, "fan_normal.png", "FAN NORMAL"},
    {OSDType::FanMax, "fan_max.png", "FAN MAX"},
    {OSDType::TouchpadOff, "touchpad_off.png", "TOUCHPAD OFF"},
    {OSDType::TouchpadOn, "touchpad_on.png", "TOUCHPAD ON"},
    {OSDType::FnLock, "fnlock.png", "FN LOCK"},
    {OSDType::FnUnlock, "fn unlock.png", "FN UNLOCK"},
    {OSDType::CameraOn, "camera_on.png", "CAMERA ON"},
    {OSDType::CameraOff, "camera_off.png", "CAMERA OFF"},
    {OSDType::MicOff, "mic off.png", "MIC OFF"},
    {OSDType::MicOn, "mic.png", "MIC ON"},
    {OSDType::ModeTurbo, "turbo.png", "TURBO"},
    {OSDType::ModeGame, "game.png", "GAME"},
    {OSDType::ModeNormal, "normal.png", "NORMAL"},
    {OSDType::MediaPlayPause, "play_pause.png", "PLAY / PAUSE"},
    {OSDType::MediaStop, "stop.png", "STOP"},
    {OSDType::MediaPrev, "prev.png", "PREVIOUS"},
    {OSDType::MediaNext, "next.png", "NEXT"},
    {OSDType::NumLockOn, "NumLock_ON.png", "NUM LOCK ON"},
    {OSDType::NumLockOff, "NumLock_OFF.png", "NUM LOCK OFF"},
    {OSDType::CapsLockOn, "CapsLock_ON.png", "CAPS LOCK ON"},
    {OSDType::CapsLockOff, "CapsLock_OFF.png", "CAPS LOCK OFF"},
    {OSDType::ScrollLockOn, "ScrollLock_ON.png", "SCROLL LOCK ON"},
    {OSDType::ScrollLockOff, "ScrollLock_OFF.png", "SCROLL LOCK OFF"},
};

constexpr int kOSDPictureCount = static_cast<int>(sizeof(kOSDPictures) / sizeof(kOSDPictures[0]));
static_assert(kOSDPictureCount == 23, "one picture for each code from 1 to 23");

constexpr bool OSDPicturesInCodeOrder() {
  for (int row = 0; row < kOSDPictureCount; ++row) {
    if (static_cast<int>(kOSDPictures[row].type) != row + 1) return false;
  }
  return true;
}
static_assert(OSDPicturesInCodeOrder(), "row n - 1 holds the picture of code n");

// The picture file of a code from 1 to 23.
constexpr const char* OSDPictureFile(OSDType type) { return kOSDPictures[static_cast<int>(type) - 1].file; }

}  // namespace qmz
