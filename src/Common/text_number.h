// Numbers in text, read as the C run-time's wide-text-to-int conversion (_wtoi) reads them.
#pragma once

#include <juce_core/juce_core.h>

namespace qmz {

// Leading white space, an optional sign, digits up to the first other character; 0 without digits;
// a value beyond the int range clamps to it.
int WideTextToInt(const juce::String& text);

}  // namespace qmz
