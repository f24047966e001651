#include "PivaloAgent/Source/asset_manager.h"

#include "PivaloAgent/Source/osd_picture.h"

namespace qmz {

AssetManager::AssetManager(juce::File folder) : m_folder(std::move(folder)) {}

juce::Image AssetManager::GetImage(const juce::String& fileName) {
  // The cache keys by the file's path hash and keeps only pictures that decoded.
  return juce::ImageCache::getFromFile(m_folder.getChildFile(fileName));
}

juce::Image AssetManager::GetFanImage(bool max) {
  return GetImage(OSDPictureFile(max ? OSDType::FanMax : OSDType::FanNormal));
}

juce::Image AssetManager::GetTouchpadImage(bool locked) {
  return GetImage(OSDPictureFile(locked ? OSDType::TouchpadOff : OSDType::TouchpadOn));
}

juce::Image AssetManager::GetFnLockImage(bool locked) {
  return GetImage(OSDPictureFile(locked ? OSDType::FnLock : OSDType::FnUnlock));
}

juce::Image AssetManager::GetCameraImage(bool on) {
  return GetImage(OSDPictureFile(on ? OSDType::CameraOn : OSDType::CameraOff));
}

juce::Image AssetManager::GetMicrophoneImage(bool muted) {
  return GetImage(OSDPictureFile(muted ? OSDType::MicOff : OSDType::MicOn));
}

juce::Image AssetManager::GetNumLockImage(bool on) {
  return GetImage(OSDPictureFile(on ? OSDType::NumLockOn : OSDType::NumLockOff));
}

juce::Image AssetManager::GetCapsLockImage(bool on) {
  return GetImage(OSDPictureFile(on ? OSDType::CapsLockOn : OSDType::CapsLockOff));
}

juce::Image AssetManager::GetScrollLockImage(bool on) {
  return GetImage(OSDPictureFile(on ? OSDType::ScrollLockOn : OSDType::ScrollLockOff));
}

juce::Image AssetManager::GetTurboModeImage() { return GetImage(OSDPictureFile(OSDType::ModeTurbo)); }

juce::Image AssetManager::GetGameModeImage() { return GetImage(OSDPictureFile(OSDType::ModeGame)); }

juce::Image AssetManager::GetNormalModeImage() { return GetImage(OSDPictureFile(OSDType::ModeNormal)); }

juce::Image AssetManager::GetPlayPauseImage() { return GetImage(OSDPictureFile(OSDType::MediaPlayPause)); }

juce::Image AssetManager::GetStopImage() { return GetImage(OSDPictureFile(OSDType::MediaStop)); }

juce::Image AssetManager::GetPrevImage() { return GetImage(OSDPictureFile(OSDType::MediaPrev)); }

juce::Image AssetManager::GetNextImage() { return GetImage(OSDPictureFile(OSDType::MediaNext)); }

}  // namespace qmz
