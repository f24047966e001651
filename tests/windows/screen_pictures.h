// Which of the agent's pictures the screen shows: every picture of the Assets folder is laid where the OSD
// window lays it (natural size, centred on the window's bottom edge) and compared with the screen's pixels.
#pragma once

#include <vector>

#include <juce_core/juce_core.h>

#include "Platform/windows_api.h"

namespace qmz::testing {

struct PictureOnScreen {
  juce::String file;
  // The share of the picture's opaque pixels that the screen does not show within a small tolerance.
  double mismatch;
};

// The 23 pictures in the window's place on the screen now, the best match first.
std::vector<PictureOnScreen> RankPicturesOnScreen(const RECT& window);

// Waits until the best match is the file and no other picture comes close; false when the time passed first.
// *seen holds the last ranking.
bool WaitForPictureOnScreen(HWND window, const juce::String& file, DWORD milliseconds,
                            std::vector<PictureOnScreen>* seen);

// The ranking's head, for a failure message.
juce::String Describe(const std::vector<PictureOnScreen>& ranking);

}  // namespace qmz::testing
