// The alpha of a top-level window. JUCE applies a desktop window's alpha on Windows (a layered window);
// its X11 peer ignores it, so there a window whose alpha has reached 0 is taken off the screen, and it
// returns when its alpha rises again while the component is visible.
#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

namespace qmz {

// Called by a top-level component's alphaChanged, after JUCE's own.
void ApplyDesktopWindowAlpha(juce::Component& window);

}  // namespace qmz
