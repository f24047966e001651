// PivaloService.exe under Wine's service control manager: --install, a start with its status sequence,
// the greeting on 127.0.0.1:6262, the failure paths of a machine without the firmware's WMI classes and
// without WTS sessions, a stop, and --uninstall.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Common/scope_guards.h"
#include "program_test_support.h"
#include "service_log.h"
#include "support/websocket_test_client.h"

namespace {

using qmz::testing::InstallFolder;
using qmz::testing::ReadFrom;
using qmz::testing::RunProgram;
using qmz::testing::WaitForText;

// The states that the service reports until it reaches the final one or the time passes, each once in
// the order seen.
std::vector<DWORD> FollowStates(SC_HANDLE service, DWORD final, DWORD milliseconds) {
  std::vector<DWORD> states;
  const DWORD start = GetTickCount();
  for (;;) {
    SERVICE_STATUS status{};
    if (!QueryServiceStatus(service, &status)) break;
    if (states.empty() || states.back() != status.dwCurrentState) states.push_back(status.dwCurrentState);
    if (status.dwCurrentState == final || GetTickCount() - start > milliseconds) break;
    Sleep(5);  // the service process changes its state on its own: it is asked again
  }
  return states;
}

// Stops and deletes pivalosvc if it is in the database: a test that fails on its way leaves no auto-start
// service in the prefix, which would hold the port on every later run.
void RemoveServiceIfInstalled() {
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (manager == nullptr) return;
  qmz::CleanupGuard closeManager([manager] { CloseServiceHandle(manager); });
  SC_HANDLE service = OpenServiceW(manager, L"pivalosvc", SERVICE_STOP | SERVICE_QUERY_STATUS | DELETE);
  if (service == nullptr) return;
  qmz::CleanupGuard closeService([service] { CloseServiceHandle(service); });
  SERVICE_STATUS status{};
  if (ControlService(service, SERVICE_CONTROL_STOP, &status)) FollowStates(service, SERVICE_STOPPED, 30000);
  EXPECT_TRUE(DeleteService(service)) << GetLastError();
}

TEST(WindowsServiceProgramTest, InstallStartGreetStopUninstall) {
  const juce::File program = InstallFolder().getChildFile("PivaloService.exe");
  const juce::File log = qmz::testing::ServiceLogFile();
  qmz::CleanupGuard removeService(RemoveServiceIfInstalled);  // on every way out, the passing one included
  ASSERT_EQ(0u, RunProgram(program, L"--install"));
  ASSERT_EQ(0u, RunProgram(program, L"--install"));  // installed already: nothing to do

  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  ASSERT_NE(nullptr, manager) << GetLastError();
  qmz::CleanupGuard closeManager([manager] { CloseServiceHandle(manager); });
  SC_HANDLE service = OpenServiceW(manager, L"pivalosvc", SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS | SERVICE_START |
                                                              SERVICE_STOP);
  ASSERT_NE(nullptr, service) << GetLastError();
  qmz::CleanupGuard closeService([&service] {
    if (service != nullptr) CloseServiceHandle(service);
  });

  std::vector<BYTE> buffer(8192);
  DWORD needed = 0;
  ASSERT_TRUE(QueryServiceConfigW(service, reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data()),
                                  static_cast<DWORD>(buffer.size()), &needed));
  const auto* config = reinterpret_cast<const QUERY_SERVICE_CONFIGW*>(buffer.data());
  EXPECT_EQ(static_cast<DWORD>(SERVICE_WIN32_OWN_PROCESS), config->dwServiceType);
  EXPECT_EQ(static_cast<DWORD>(SERVICE_AUTO_START), config->dwStartType);
  EXPECT_EQ(L"\"" + std::wstring(program.getFullPathName().toWideCharPointer()) + L"\"",
            std::wstring(config->lpBinaryPathName));
  EXPECT_EQ(std::wstring(L"pivalosvc"), std::wstring(config->lpDisplayName));

  const juce::int64 from = log.getSize();
  ASSERT_TRUE(StartServiceW(service, 0, nullptr)) << GetLastError();
  const std::vector<DWORD> starting = FollowStates(service, SERVICE_RUNNING, 30000);
  ASSERT_FALSE(starting.empty());
  EXPECT_EQ(static_cast<DWORD>(SERVICE_RUNNING), starting.back());
  for (DWORD state : starting) {
    EXPECT_TRUE(state == SERVICE_START_PENDING || state == SERVICE_RUNNING) << state;
  }
  SERVICE_STATUS running{};
  ASSERT_TRUE(QueryServiceStatus(service, &running));
  EXPECT_EQ(static_cast<DWORD>(SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN | SERVICE_ACCEPT_SESSIONCHANGE),
            running.dwControlsAccepted);

  ASSERT_TRUE(WaitForText(log, "Listening on port: 6262", from)) << ReadFrom(log, from);
  {
    qmz::testing::WebSocketTestClient client;
    ASSERT_NO_FATAL_FAILURE(qmz::testing::Greet(client, InstallFolder().getChildFile("server_crt.pem")));
  }

  // What this machine lacks: each failure is one line, and the service runs on.
  for (const std::string& line : qmz::testing::MissingFirmwareAndSessionLines()) {
    EXPECT_TRUE(WaitForText(log, line, from)) << line << "\n" << ReadFrom(log, from);
  }
  SERVICE_STATUS status{};
  ASSERT_TRUE(QueryServiceStatus(service, &status));
  EXPECT_EQ(static_cast<DWORD>(SERVICE_RUNNING), status.dwCurrentState);

  ASSERT_TRUE(ControlService(service, SERVICE_CONTROL_STOP, &status)) << GetLastError();
  const std::vector<DWORD> stopping = FollowStates(service, SERVICE_STOPPED, 30000);
  ASSERT_FALSE(stopping.empty());
  EXPECT_EQ(static_cast<DWORD>(SERVICE_STOPPED), stopping.back());
  for (DWORD state : stopping) {
    EXPECT_TRUE(state == SERVICE_STOP_PENDING || state == SERVICE_STOPPED) << state;
  }
  EXPECT_TRUE(WaitForText(log, "WebSocket server thread exit.", from));
  EXPECT_TRUE(WaitForText(log, "qmz::PivaloService::StopAllUserProcesses() failed to enumerate sessions!", from));
  EXPECT_TRUE(WaitForText(log, "Pivalo program exit.", from)) << ReadFrom(log, from);

  // The service leaves the database once the last handle to it is closed.
  CloseServiceHandle(service);
  service = nullptr;
  ASSERT_EQ(0u, RunProgram(program, L"--uninstall"));
  EXPECT_EQ(nullptr, OpenServiceW(manager, L"pivalosvc", SERVICE_QUERY_STATUS));
  EXPECT_EQ(static_cast<DWORD>(ERROR_SERVICE_DOES_NOT_EXIST), GetLastError());
  EXPECT_NE(0u, RunProgram(program, L"--uninstall"));  // nothing left to uninstall
}

}  // namespace
