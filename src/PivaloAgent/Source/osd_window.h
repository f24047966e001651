// The OSD window: a borderless, always-on-top window in the lower part of the main display that shows
// one picture at its natural size for 1000 ms and then fades it out over 1000 ms.
#pragma once

#include <memory>

#include <juce_gui_basics/juce_gui_basics.h>

#include "PivaloAgent/Source/asset_manager.h"
#include "PivaloAgent/Source/osd_type.h"

namespace qmz {

// The window's bounds for a display's user area: 200 in from the left and right, 50 in from the top and
// bottom, and of that the lowest quarter.
juce::Rectangle<int> OSDWindowBounds(juce::Rectangle<int> userArea);

class OSDWindow : public juce::Component, public juce::Timer {
 public:
  // Places the window on the desktop, hidden. Message thread only, as every operation of the window.
  explicit OSDWindow(std::shared_ptr<AssetManager> assetManager);
  ~OSDWindow() override;

  // Hides any picture at once, then shows the picture of the type when it loads.
  void ShowOSD(OSDType type);

  void paint(juce::Graphics& g) override;
  void timerCallback() override;
  // JUCE's, then the platform's window alpha.
  void alphaChanged() override;

 private:
  void BeginDisplay();

  juce::Image m_image;
  juce::ComponentAnimator m_animator;
  std::shared_ptr<AssetManager> m_assetManager;

  JUCE_DECLARE_NON_COPYABLE(OSDWindow)
};

}  // namespace qmz
