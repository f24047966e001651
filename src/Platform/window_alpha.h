// The alpha of a top-level window. JUCE applies a desktop window's alpha on Windows (a layered window);
// its X11 peer ignores it, so there the window's opacity property carries the alpha to a compositor, and a
// window at alpha 0 gets an empty shape so that it shows nothing even while it is mapped.
#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

namespace qmz {

// Called by a top-level component's alphaChanged, after JUCE's own.
void ApplyDesktopWindowAlpha(juce::Component& window);

}  // namespace qmz
