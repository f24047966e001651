// The OSD window: a borderless, always-on-top window in the lower part of the main display that shows
// one picture at its natural size for 1000 ms and then fades it out over 1000 ms. It is on the desktop only
// while it shows a picture: a window on the desktop keeps the toolkit's vertical-blank dispatch running
// (a timer at the display's rate on X11, a thread waiting on the display output on Windows), which would
// wake the idle agent hundreds of times a second.
#pragma once

#include <memory>

#include <juce_gui_basics/juce_gui_basics.h>

#include "PivaloAgent/Source/asset_manager.h"
#include "PivaloAgent/Source/osd_type.h"

namespace qmz {

// The window's bounds for a display's user area: 200 in from the left and right, 50 in from the top and
// bottom, and of that the lowest quarter.
juce::Rectangle<int> OSDWindowBounds(juce::Rectangle<int> userArea);

class OSDWindow : public juce::Component, public juce::Timer, private juce::ChangeListener {
 public:
  // Places the window, hidden and off the desktop. Message thread only, as every operation of the window.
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
  // The animator's: once a fade has ended with nothing shown, the window leaves the desktop.
  void changeListenerCallback(juce::ChangeBroadcaster* source) override;
  void LeaveDesktop();

  juce::Image m_image;
  juce::ComponentAnimator m_animator;
  std::shared_ptr<AssetManager> m_assetManager;

  JUCE_DECLARE_NON_COPYABLE(OSDWindow)
};

}  // namespace qmz
