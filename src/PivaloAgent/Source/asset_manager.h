// The OSD pictures of one folder, decoded through the JUCE image cache.
#pragma once

#include <juce_graphics/juce_graphics.h>

namespace qmz {

class AssetManager {
 public:
  explicit AssetManager(juce::File folder);

  // The picture file of that name in the folder, decoded; a null image when it is missing or unreadable.
  juce::Image GetImage(const juce::String& fileName);

  juce::Image GetFanImage(bool max);
  juce::Image GetTouchpadImage(bool locked);
  juce::Image GetFnLockImage(bool locked);
  juce::Image GetCameraImage(bool on);
  juce::Image GetMicrophoneImage(bool muted);
  juce::Image GetNumLockImage(bool on);
  juce::Image GetCapsLockImage(bool on);
  juce::Image GetScrollLockImage(bool on);
  juce::Image GetTurboModeImage();
  juce::Image GetGameModeImage();
  juce::Image GetNormalModeImage();
  juce::Image GetPlayPauseImage();
  juce::Image GetStopImage();
  juce::Image GetPrevImage();
  juce::Image GetNextImage();

 private:
  juce::File m_folder;
};

}  // namespace qmz
