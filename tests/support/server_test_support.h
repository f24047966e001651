// Shared pieces of the server tests: the captured log, TLS provisioning, and the service's test access.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/post.hpp>

#include "PivaloService/Source/PivaloService.h"
#include "support/log_capture.h"

namespace qmz {

// Reaches the service's private server and status members from the tests.
class PivaloServiceTestAccess {
 public:
  static void StartWebSocketServer(PivaloService& service) { service.StartWebSocketServer(); }
  static void StopWebSocketServer(PivaloService& service) { service.StopWebSocketServer(); }
  static juce::String OnWebSocketMessage(PivaloService& service, WebSocketConnection* ws, std::string_view message,
                                         WebSocketOpCode opCode) {
    return service.OnWebSocketMessage(ws, message, opCode);
  }
  // Hands the task to the server loop; false when no loop runs.
  static bool PostToLoop(PivaloService& service, std::function<void()> task) {
    std::lock_guard<std::mutex> lock(service.m_loopMutex);
    if (service.m_loop == nullptr) return false;
    boost::asio::post(*service.m_loop, std::move(task));
    return true;
  }
  static bool HasLoop(PivaloService& service) {
    std::lock_guard<std::mutex> lock(service.m_loopMutex);
    return service.m_loop != nullptr;
  }
  // Only once the server thread has ended (or before it started): the server thread owns m_app.
  static bool HasApp(const PivaloService& service) { return service.m_app != nullptr; }
  static bool IsServerThreadRunning(const PivaloService& service) { return service.m_serverThread.isThreadRunning(); }
  static bool WaitForServerThreadExit(PivaloService& service, int milliseconds) {
    return service.m_serverThread.waitForThreadToExit(milliseconds);
  }
  static BOOL ReportServiceStatus(PivaloService& service, DWORD state) { return service.ReportServiceStatus(state); }
  static BOOL ReportServiceStatus(PivaloService& service) { return service.ReportServiceStatus(); }
  static const SERVICE_STATUS& ServiceStatus(const PivaloService& service) { return service.m_serviceStatus; }
  static DWORD CheckPoint(const PivaloService& service) { return service.m_checkPoint; }
  static SERVICE_STATUS_HANDLE StatusHandle(const PivaloService& service) { return service.m_statusHandle; }
  static bool HasWmiEvent(const PivaloService& service) { return service.m_wmiEvent != nullptr; }
  static void SetWmiEvent(PivaloService& service, std::unique_ptr<VeltraWMIEvent> wmiEvent) {
    service.m_wmiEvent = std::move(wmiEvent);
  }
  static VeltraWMIEvent* WmiEvent(PivaloService& service) { return service.m_wmiEvent.get(); }
  // Session watch and agent control.
  static void OnSessionChange(PivaloService& service, DWORD eventType, DWORD sessionId) {
    WTSSESSION_NOTIFICATION notification{sizeof(WTSSESSION_NOTIFICATION), sessionId};
    service.OnSessionChange(eventType, &notification);
  }
  static void OnUserControlCode(PivaloService& service, DWORD code) { service.OnUserControlCode(code); }
  static bool StartUserProcess(PivaloService& service, DWORD sessionId) {
    return service.StartUserProcess(L"", sessionId);
  }
  static bool StopAllUserProcesses(PivaloService& service) { return service.StopAllUserProcesses(); }
  static void SetConsoleMode(bool consoleMode) { PivaloService::s_consoleMode = consoleMode; }
  static void InitialCOM(PivaloService& service) { service.InitialCOM(); }
  static bool CleanUp(PivaloService& service) { return service.CleanUp(); }
  static void OnStop(PivaloService& service) { service.OnStop(); }
  static void OnShutdown(PivaloService& service) { service.OnShutdown(); }
  static void ServiceStart(PivaloService& service) { service.ServiceStart(); }
  // Makes the object the one the control handler acts on, as Run does.
  static void SetService(PivaloService* service) { PivaloService::s_service = service; }
  static DWORD ServiceCtrlHandler(DWORD control, DWORD eventType = 0, void* eventData = nullptr) {
    return PivaloService::ServiceCtrlHandler(control, eventType, eventData, nullptr);
  }
};

}  // namespace qmz

namespace qmz::testing {

// Stops the service object's server, waits for its thread to end and ends the object, when there is one.
void EndService(std::unique_ptr<PivaloService>& service);

std::filesystem::path ExecutableFolder();

// Runs scripts/provision-tls with the build's provisioning program for the folder (a copy of the program
// lands there) on the current stand-in machine; true when it succeeded.
bool ProvisionTls(const std::filesystem::path& folder);

// The pass phrase that the current machine holds for the key, read as the service reads it.
std::string ProvisionedPassPhrase();

}  // namespace qmz::testing
