// Log set-up of both programs: easylogging++ into one file and standard output, with a header message.
#pragma once

#include <easylogging++.h>
#include <juce_core/juce_core.h>

namespace qmz {

// Kept for the set-up's signature; no caller passes it and nothing reads it.
enum class LogLevel { Default };

// Configures every logger (line format, the log file for every level; no file when it is juce::File())
// and writes the header message.
void InitLogging(const juce::File& logFile, const juce::String& moduleName, bool flag = false,
                 LogLevel level = LogLevel::Default);

// A program's logging start-up: the folder "Pivalo" under the running account's temporary folder (for
// LocalSystem its protected one), the 20 MiB rule, InitLogging, and the verbose level from the LogLevel
// registry value. A folder or file that is a link is refused with one ERROR line (standard output only).
// Each program's InitEasylogging calls it with its own values.
void StartProgramLogging(const juce::String& logFileName, const juce::String& moduleName);

// The verbose level for a LogLevel text: the low 16 bits of its leading decimal integer.
unsigned int VerboseLevelFromText(const juce::String& text);

}  // namespace qmz
