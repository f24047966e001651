// winctl sc create|config|start|stop|control|query|delete|history, winctl runas standard|admin -- PROGRAM ...
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "core/accounts/accounts.h"
#include "core/services/service_control.h"
#include "core/services/service_database.h"
#include "core/base/text.h"
#include "verbs.h"
#include "winstandin/windows.h"

namespace {

using winstandin::text::FromUtf8;

constexpr uint32_t kFirstUserControl = 128;

int Failed(const std::string& what, uint32_t error) {
  std::cerr << "winctl: " << what << " failed: error " << error << "\n";
  return 1;
}

bool ParseNumber(const std::string& text, uint32_t max, uint32_t* value) {
  if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string::npos) return false;
  const unsigned long long number = std::stoull(text);
  if (number > max) return false;
  *value = static_cast<uint32_t>(number);
  return true;
}

bool ParseStartType(const std::string& text, uint32_t* start) {
  if (text == "auto") *start = SERVICE_AUTO_START;
  else if (text == "demand") *start = SERVICE_DEMAND_START;
  else if (text == "disabled") *start = SERVICE_DISABLED;
  else return false;
  return true;
}

int Create(const std::string& name, const std::string& binaryPath, const std::string& startType) {
  uint32_t start = SERVICE_DEMAND_START;
  if (!startType.empty() && !ParseStartType(startType, &start)) return winctl::Usage("bad start type");
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE);
  if (manager == nullptr) return Failed("OpenSCManagerW", GetLastError());
  const std::wstring wideName = FromUtf8(name);
  SC_HANDLE service = CreateServiceW(manager, wideName.c_str(), wideName.c_str(), SERVICE_QUERY_STATUS,
                                     SERVICE_WIN32_OWN_PROCESS, start, SERVICE_ERROR_NORMAL,
                                     FromUtf8(binaryPath).c_str(), nullptr, nullptr, nullptr, nullptr, nullptr);
  const DWORD error = GetLastError();
  if (service != nullptr) CloseServiceHandle(service);
  CloseServiceHandle(manager);
  return service != nullptr ? 0 : Failed("CreateServiceW", error);
}

int Config(const std::string& name, const std::string& key, const std::string& value) {
  auto config = winstandin::services::Load(FromUtf8(name));
  if (!config) return Failed("config", ERROR_SERVICE_DOES_NOT_EXIST);
  if (key == "binpath") {
    config->imagePath = FromUtf8(value);
  } else if (key == "start") {
    if (!ParseStartType(value, &config->start)) return winctl::Usage("bad start type");
  } else if (key == "display") {
    config->displayName = FromUtf8(value);
  } else {
    return winctl::Usage("bad config key");
  }
  return winstandin::services::Save(FromUtf8(name), *config) ? 0 : Failed("config", ERROR_CANTWRITE);
}

// Opens the service with the access; prints the error and gives null when that fails.
SC_HANDLE OpenService(const std::string& name, DWORD access, SC_HANDLE* manager) {
  *manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (*manager == nullptr) {
    Failed("OpenSCManagerW", GetLastError());
    return nullptr;
  }
  SC_HANDLE service = OpenServiceW(*manager, FromUtf8(name).c_str(), access);
  if (service == nullptr) {
    Failed("OpenServiceW", GetLastError());
    CloseServiceHandle(*manager);
  }
  return service;
}

int Delete(const std::string& name) {
  SC_HANDLE manager;
  SC_HANDLE service = OpenService(name, DELETE, &manager);
  if (service == nullptr) return 1;
  const BOOL deleted = DeleteService(service);
  const DWORD error = GetLastError();
  CloseServiceHandle(service);
  CloseServiceHandle(manager);
  return deleted ? 0 : Failed("DeleteService", error);
}

// sc start: StartService with the caller's token.
int Start(const std::string& name) {
  SC_HANDLE manager;
  SC_HANDLE service = OpenService(name, SERVICE_START, &manager);
  if (service == nullptr) return 1;
  const BOOL started = StartServiceW(service, 0, nullptr);
  const DWORD error = GetLastError();
  CloseServiceHandle(service);
  CloseServiceHandle(manager);
  return started ? 0 : Failed("StartService", error);
}

// ControlService with the caller's token and a handle with the access the control needs, as sc.exe sends
// a stop or a user control: refused while the service is pending.
int SendControl(const std::string& name, DWORD control, DWORD access) {
  SC_HANDLE manager;
  SC_HANDLE service = OpenService(name, access, &manager);
  if (service == nullptr) return 1;
  SERVICE_STATUS status{};
  const BOOL sent = ControlService(service, control, &status);
  const DWORD error = GetLastError();
  CloseServiceHandle(service);
  CloseServiceHandle(manager);
  if (!sent) return Failed("ControlService", error);
  winstandin::scm::Status reported;
  reported.type = status.dwServiceType;
  reported.state = status.dwCurrentState;
  reported.controlsAccepted = status.dwControlsAccepted;
  reported.win32ExitCode = status.dwWin32ExitCode;
  reported.serviceSpecificExitCode = status.dwServiceSpecificExitCode;
  reported.checkPoint = status.dwCheckPoint;
  reported.waitHint = status.dwWaitHint;
  std::cout << winstandin::scm::FormatStatus(reported) << "\n";
  return 0;
}

int Query(const std::string& name) {
  const std::wstring wideName = FromUtf8(name);
  if (!winstandin::services::Exists(wideName)) return Failed("query", ERROR_SERVICE_DOES_NOT_EXIST);
  const auto status = winstandin::scm::Query(wideName);
  std::cout << winstandin::scm::FormatStatus(status) << " pid=" << winstandin::scm::ProcessOf(wideName) << "\n";
  return 0;
}

// A control as the control manager sends it: shutdown and session changes included, a pending service too.
int ManagerControl(const std::string& name, uint32_t control, uint32_t eventType, uint32_t session) {
  winstandin::scm::Status status;
  const uint32_t error = winstandin::scm::Deliver(FromUtf8(name), control, eventType, session,
                                                  winstandin::scm::Sender::Manager, &status);
  if (error != 0) return Failed("control " + std::to_string(control), error);
  std::cout << winstandin::scm::FormatStatus(status) << "\n";
  return 0;
}

int Sc(const winctl::Args& args) {
  if (args.size() < 2) return winctl::Usage("bad sc command");
  const std::string& command = args[0];
  const std::string& name = args[1];
  if (command == "create" && (args.size() == 3 || args.size() == 4)) {
    return Create(name, args[2], args.size() == 4 ? args[3] : "");
  }
  if (command == "config" && args.size() == 4) return Config(name, args[2], args[3]);
  if (command == "start" && args.size() == 2) return Start(name);
  if (command == "stop" && args.size() == 2) return SendControl(name, SERVICE_CONTROL_STOP, SERVICE_STOP | SERVICE_QUERY_STATUS);
  if (command == "control" && (args.size() == 3 || args.size() == 5)) {
    uint32_t control = 0;
    uint32_t eventType = 0;
    uint32_t session = 0;
    if (!ParseNumber(args[2], 255, &control) || control == 0) return winctl::Usage("bad control code");
    if (args.size() == 5 && (!ParseNumber(args[3], 0xFFFFFFFF, &eventType) ||
                             !ParseNumber(args[4], 0xFFFFFFFF, &session))) {
      return winctl::Usage("bad event type or session");
    }
    if (control >= kFirstUserControl) {
      if (args.size() != 3) return winctl::Usage("a user control takes no event type or session");
      return SendControl(name, control, SERVICE_USER_DEFINED_CONTROL);
    }
    return ManagerControl(name, control, eventType, session);
  }
  if (command == "query" && args.size() == 2) return Query(name);
  if (command == "delete" && args.size() == 2) return Delete(name);
  if (command == "history" && args.size() == 2) {
    for (const auto& line : winstandin::scm::History(FromUtf8(name))) std::cout << line << "\n";
    return 0;
  }
  return winctl::Usage("bad sc command");
}

// Runs the program in place of winctl with the console user's token, elevated or not.
int RunAs(const winctl::Args& args) {
  if (args.size() < 3 || (args[0] != "standard" && args[0] != "admin") || args[1] != "--") {
    return winctl::Usage("bad runas command");
  }
  auto token = winstandin::accounts::OfCurrentProcess();
  const bool admin = args[0] == "admin";
  token.elevated = admin;
  token.integrity = admin ? winstandin::accounts::kHighIntegrity : winstandin::accounts::kMediumIntegrity;
  for (const auto& entry : winstandin::accounts::EnvironmentOf(token)) {
    const size_t equal = entry.find('=');
    ::setenv(entry.substr(0, equal).c_str(), entry.substr(equal + 1).c_str(), 1);
  }
  std::vector<char*> argv;
  for (size_t i = 2; i < args.size(); ++i) argv.push_back(const_cast<char*>(args[i].c_str()));
  argv.push_back(nullptr);
  ::execvp(argv[0], argv.data());
  std::cerr << "winctl: cannot run " << args[2] << "\n";
  return 127;
}

winctl::VerbRegistration g_sc("sc",
                              "sc create NAME BINPATH [auto|demand|disabled] | sc config NAME binpath|start|display "
                              "VALUE | sc start|stop|query|delete|history NAME | sc control NAME CODE [EVENT SESSION] (128-255: "
                              "through ControlService)",
                              Sc);
winctl::VerbRegistration g_runas("runas", "runas standard|admin -- PROGRAM ARGS...", RunAs);

}  // namespace
