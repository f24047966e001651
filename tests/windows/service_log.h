// The service program under Wine: its log file and the lines of what Wine lacks.
#pragma once

#include <string>
#include <vector>

#include <juce_core/juce_core.h>

namespace qmz::testing {

// Pivalo.log in the temporary folder of the account that Wine runs services as.
juce::File ServiceLogFile();

// The lines of the failures that a start on Wine writes: no firmware WMI classes, no WTS session.
std::vector<std::string> MissingFirmwareAndSessionLines();

}  // namespace qmz::testing
