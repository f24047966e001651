#include "Platform/window_alpha.h"

namespace qmz {

#if defined(_WIN32)

void ApplyDesktopWindowAlpha(juce::Component&) {}

#else

void ApplyDesktopWindowAlpha(juce::Component& window) {
  // Without a compositor X11 shows no partial transparency; a window at alpha 0 must not show at all.
  if (auto* peer = window.getPeer()) peer->setVisible(window.isVisible() && window.getAlpha() > 0.0f);
}

#endif

}  // namespace qmz
