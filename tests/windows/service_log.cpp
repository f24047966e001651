#include "service_log.h"

#include "program_test_support.h"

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

RunningService::RunningService() {
  const juce::File program = InstallFolder().getChildFile("PivaloService.exe");
  if (RunProgram(program, L"--install") != 0) return;
  m_manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (m_manager == nullptr) return;
  m_service = OpenServiceW(m_manager, L"pivalosvc", SERVICE_QUERY_STATUS | SERVICE_START | SERVICE_STOP);
  if (m_service == nullptr) return;
  m_logOffset = ServiceLogFile().getSize();
  if (!StartServiceW(m_service, 0, nullptr)) return;
  m_running = WaitForText(ServiceLogFile(), "Listening on port: 6262", m_logOffset);
}

RunningService::~RunningService() {
  if (m_service != nullptr) {
    SERVICE_STATUS status{};
    if (ControlService(m_service, SERVICE_CONTROL_STOP, &status)) {
      WaitForText(ServiceLogFile(), "Pivalo program exit.", m_logOffset);
    }
    CloseServiceHandle(m_service);
  }
  if (m_manager != nullptr) CloseServiceHandle(m_manager);
  RunProgram(InstallFolder().getChildFile("PivaloService.exe"), L"--uninstall");
}

}  // namespace qmz::testing
