// PivaloService: the service program's entry, with its installation and removal as the service "pivalosvc".
#include <cstring>
#include <string>

#include "Common/logging.h"
#include "PivaloService/Source/process_util_win32.h"
#include "Common/scope_guards.h"
#include "Common/tls_library.h"
#include "Platform/console_output.h"
#include "Platform/windows_api.h"
#include "PivaloService/Source/PivaloService.h"
#include "PivaloService/Source/service_name.h"

namespace qmz {

namespace {

// The manager with create access; null, after the caller's ERROR line with the error code, when refused.
SC_HANDLE OpenManagerWithCreateAccess(const char* caller) {
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE);
  if (manager == nullptr) {
    const DWORD error = GetLastError();
    LOG(ERROR) << caller << "() OpenSCManager() failed, error: " << error;
  }
  return manager;
}

}  // namespace

void InitEasylogging() { StartProgramLogging("Pivalo.log", "Pivalo"); }

bool IsPivaloServiceInstalled() {
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT | SC_MANAGER_QUERY_LOCK_STATUS);
  if (manager == nullptr) {
    LOG(ERROR) << "OpenSCManagerW() failed";
    return false;
  }
  CleanupGuard managerGuard([manager] { CloseServiceHandle(manager); });
  SC_HANDLE service = OpenServiceW(manager, kServiceName, SERVICE_QUERY_STATUS);
  if (service == nullptr) return false;
  CleanupGuard serviceGuard([service] { CloseServiceHandle(service); });
  return true;
}

bool InstallService() {
  if (IsPivaloServiceInstalled()) return true;
  // "PivaloService.exe" in the folder of the running executable, whatever the running file is called.
  const std::wstring executable = GetServiceExecutablePath();
  if (executable.empty()) {
    LOG(ERROR) << "qmz::InstallService() the path of PivaloService.exe does not fit, nothing installed";
    return false;
  }
  const std::wstring binaryPath = QuotePath(executable);
  SC_HANDLE manager = OpenManagerWithCreateAccess("qmz::InstallService");
  if (manager == nullptr) return false;
  CleanupGuard managerGuard([manager] { CloseServiceHandle(manager); });
  SC_HANDLE service = CreateServiceW(manager, kServiceName, kServiceName, SERVICE_QUERY_STATUS,
                                     SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL,
                                     binaryPath.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr);
  if (service == nullptr) return false;
  CleanupGuard serviceGuard([service] { CloseServiceHandle(service); });
  return true;
}

bool UninstallService() {
  SC_HANDLE manager = OpenManagerWithCreateAccess("qmz::UninstallService");
  if (manager == nullptr) return false;
  CleanupGuard managerGuard([manager] { CloseServiceHandle(manager); });
  SC_HANDLE service =
      OpenServiceW(manager, kServiceName, DELETE | SERVICE_STOP | SERVICE_QUERY_STATUS | SERVICE_USER_DEFINED_CONTROL);
  if (service == nullptr) {
    LOG(ERROR) << "qmz::UninstallService() OpenService() failed, service name = "
               << juce::String(kServiceName).toStdString();
    return false;
  }
  CleanupGuard serviceGuard([service] { CloseServiceHandle(service); });

  SERVICE_STATUS status;
  std::memset(&status, 0, sizeof(status));
  if (ControlService(service, SERVICE_CONTROL_STOP, &status)) {
    Sleep(1000);
    while (QueryServiceStatus(service, &status) && status.dwCurrentState == SERVICE_STOP_PENDING) Sleep(500);
    if (status.dwCurrentState != SERVICE_STOPPED) LOG(INFO) << "qmz::UninstallService() cannot stop service!";
  }
  return DeleteService(service) == TRUE;
}

}  // namespace qmz

namespace {

// --install and --uninstall: the start line, the command, and its printed result; 0, or -1 on failure.
int RunRegistrationCommand(const char* startLine, bool (*command)(), const wchar_t* doneFormat,
                           const char* failureLine, const wchar_t* failureFormat) {
  LOG(INFO) << startLine;
  if (command()) {
    qmz::PrintWide(doneFormat, qmz::kServiceName);
    return 0;
  }
  LOG(ERROR) << failureLine << juce::String(qmz::kServiceName).toStdString();
  qmz::PrintWide(failureFormat, qmz::kServiceName);
  return -1;
}

}  // namespace

int main(int argc, char* argv[]) {
  qmz::InitEasylogging();
  qmz::InitializeTlsLibrary();
  const std::string option = argc > 1 ? argv[1] : "";

  if (option == "--install") {
    return RunRegistrationCommand("Installing service...", qmz::InstallService, L"pivalosvc service installed: %ls\n",
                                  "Install pivalosvc service failed: ", L"Install pivalosvc service failed: %ls\n");
  }
  if (option == "--uninstall") {
    return RunRegistrationCommand("Uninstalling service...", qmz::UninstallService,
                                  L"pivalosvc service uninstalled: %ls\n", "Uninstall pivalosvc service failed : ",
                                  L"Uninstall pivalosvc service failed: %ls\n");
  }
  if (option == "--console") {
    {
      qmz::PivaloService service;
      qmz::PivaloService::RunAsConsole(service);
    }
    qmz::PivaloService::EndProcessIfStartupWorkerRuns(0);
    return 0;
  }

  LOG(INFO) << "pivalosvc started...";
  {
    qmz::CleanupGuard exitGuard([] { LOG(INFO) << "Pivalo program exit."; });
    qmz::PivaloService service;
    qmz::PivaloService::Run(service);
  }
  qmz::PivaloService::EndProcessIfStartupWorkerRuns(0);
  return 0;
}
