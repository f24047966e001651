// How a top-level window shows and takes focus where JUCE's peer does not do it as Windows does.
//
// Alpha: JUCE applies a desktop window's alpha on Windows (a layered window); its X11 peer ignores it, so
// there the window's opacity property carries the alpha to a compositor, and a window at alpha 0 gets an
// empty shape so that it shows nothing even while it is mapped. Without a compositor the transparent pixels
// of an X11 window show black, so a visible window is shaped to the pixels it paints. A layered window lets
// the mouse through its fully transparent pixels; an X11 window's input shape does so.
//
// Manager: Windows shows JUCE's windows without activating them and leaves a window where it was put; an
// X11 window manager gives a window it manages the focus and moves it into a frame of its own, and JUCE's
// peer may then keep a stale position (read while the frame was still being placed), to which it later
// moves the window back. An override-redirect window is one that no manager takes in.
#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

namespace qmz {

// Called by a top-level component's alphaChanged, after JUCE's own, with the one picture that the component
// paints, at its natural size with its top left at the given point, and nothing else. Whenever its alpha
// becomes 1 the window takes the mouse only on the picture's pixels, and without a compositor shows only
// those at least half opaque; while the alpha falls the shape stays. An alpha of 1 also raises the window
// above all others.
void ApplyDesktopWindowAlpha(juce::Component& window, const juce::Image& picture, juce::Point<int> position);

// Paints what the top-level component has to repaint at once rather than at the peer's next vertical-blank
// tick (JUCE paints its windows there, 100 times a second where the display names no rate). On X11 a paint
// that the server has not yet confirmed holds the next one back: it is waited for first.
void PaintDesktopWindowNow(juce::Component& window);

// No window manager takes the top-level window in: it never gets the keyboard focus and stays where it
// was put. Called while it is hidden, once the component is on the desktop with its final style (JUCE
// makes a new window when the style or always-on-top changes).
void KeepDesktopWindowFromManager(juce::Component& window);

}  // namespace qmz
