// The service program under Wine: its log file, the lines of what Wine lacks, and an installed and
// running service for a test's scope.
#pragma once

#include <string>
#include <vector>

#include <juce_core/juce_core.h>

#include "Platform/windows_api.h"

namespace qmz::testing {

// Pivalo.log in the temporary folder of the account that Wine runs services as.
juce::File ServiceLogFile();

// The lines of the failures that a start on Wine writes: no firmware WMI classes, no WTS session.
std::vector<std::string> MissingFirmwareAndSessionLines();

// --install, a start until the server listens; at the end a stop and --uninstall.
class RunningService {
 public:
  RunningService();
  ~RunningService();
  RunningService(const RunningService&) = delete;
  RunningService& operator=(const RunningService&) = delete;

  bool Running() const { return m_running; }
  // Where the log of this start begins.
  juce::int64 LogOffset() const { return m_logOffset; }

 private:
  SC_HANDLE m_manager = nullptr;
  SC_HANDLE m_service = nullptr;
  juce::int64 m_logOffset = 0;
  bool m_running = false;
};

}  // namespace qmz::testing
