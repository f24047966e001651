#include "PivaloAgent/Source/asset_manager.h"

namespace qmz {

AssetManager::AssetManager(juce::File folder) : m_folder(std::move(folder)) {}

juce::Image AssetManager::GetImage(const juce::String& fileName) {
  // The cache keys by the file's path hash and keeps only pictures that decoded.
  return juce::ImageCache::getFromFile(m_folder.getChildFile(fileName));
}

juce::Image AssetManager::GetFanImage(bool max) { return GetImage(max ? "fan_max.png" : "fan_normal.png"); }

juce::Image AssetManager::GetTouchpadImage(bool locked) {
  return GetImage(locked ? "touchpad_off.png" : "touchpad_on.png");
}

juce::Image AssetManager::GetFnLockImage(bool locked) { return GetImage(locked ? "fnlock.png" : "fn unlock.png"); }

juce::Image AssetManager::GetCameraImage(bool on) { return GetImage(on ? "camera_on.png" : "camera_off.png"); }

juce::Image AssetManager::GetMicrophoneImage(bool muted) { return GetImage(muted ? "mic off.png" : "mic.png"); }

juce::Image AssetManager::GetNumLockImage(bool on) { return GetImage(on ? "NumLock_ON.png" : "NumLock_OFF.png"); }

juce::Image AssetManager::GetCapsLockImage(bool on) {
  return GetImage(on ? "CapsLock_ON.png" : "CapsLock_OFF.png");
}

juce::Image AssetManager::GetScrollLockImage(bool on) {
  return GetImage(on ? "ScrollLock_ON.png" : "ScrollLock_OFF.png");
}

juce::Image AssetManager::GetTurboModeImage() { return GetImage("turbo.png"); }

juce::Image AssetManager::GetGameModeImage() { return GetImage("game.png"); }

juce::Image AssetManager::GetNormalModeImage() { return GetImage("normal.png"); }

juce::Image AssetManager::GetPlayPauseImage() { return GetImage("play_pause.png"); }

juce::Image AssetManager::GetStopImage() { return GetImage("stop.png"); }

juce::Image AssetManager::GetPrevImage() { return GetImage("prev.png"); }

juce::Image AssetManager::GetNextImage() { return GetImage("next.png"); }

}  // namespace qmz
