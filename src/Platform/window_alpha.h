// How a top-level window shows and takes focus where JUCE's peer does not do it as Windows does.
//
// Alpha: JUCE applies a desktop window's alpha on Windows (a layered window); its X11 peer ignores it, so
// there the window's opacity property carries the alpha to a compositor, and a window at alpha 0 gets an
// empty shape so that it shows nothing even while it is mapped. Without a compositor the transparent pixels
// of an X11 window show black, so a visible window is shaped to the pixels it paints.
//
// Focus: Windows shows JUCE's windows without activating them; an X11 window manager gives a new window
// the focus unless the window declines it.
#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

namespace qmz {

// Called by a top-level component's alphaChanged, after JUCE's own. Without a compositor the window's
// shape becomes the pixels that the component paints at least half opaque whenever its alpha becomes 1;
// while the alpha falls the shape stays.
void ApplyDesktopWindowAlpha(juce::Component& window);

// The top-level window never takes the keyboard focus. Called once the component is on the desktop with
// its final style (JUCE makes a new window when the style or always-on-top changes).
void KeepDesktopWindowFromFocus(juce::Component& window);

}  // namespace qmz
