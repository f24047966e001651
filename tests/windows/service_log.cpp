#include "service_log.h"

namespace qmz::testing {

juce::File ServiceLogFile() {
  return juce::File::getSpecialLocation(juce::File::tempDirectory).getChildFile("Pivalo").getChildFile("Pivalo.log");
}

std::vector<std::string> MissingFirmwareAndSessionLines() {
  return {
      // The firmware's method class is missing and no MOF install script lies beside the service.
      "InstallMOFToSystem() the MOF install script not found!",
      "Failed to get WMI service and class object",
      "qmz::PivaloService::InitialVeltraMachine() failed to set Veltra WMI version!",
      // The active console session (1) is in no list of sessions.
      "GetSessionConnectionState() WTSQuerySessionInformation() failed, error = ",
      "OnStart() worker thread: the session did not become active: 1",
  };
}

}  // namespace qmz::testing
