// The services database and service control through handles of the control manager: OpenSCManagerW,
// CreateServiceW, OpenServiceW, DeleteService, StartServiceW, ControlService, QueryServiceStatus,
// CloseServiceHandle.
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "core/accounts/accounts.h"
#include "core/machine/machine.h"
#include "core/services/service_control.h"
#include "core/services/service_database.h"
#include "core/base/text.h"
#include "winstandin/winbase.h"
#include "winstandin/winsvc.h"

namespace {

// What the default security of the manager and of a service grants a token that is not elevated.
constexpr DWORD kStandardManagerAccess =
    SC_MANAGER_CONNECT | SC_MANAGER_ENUMERATE_SERVICE | SC_MANAGER_QUERY_LOCK_STATUS | READ_CONTROL;
constexpr DWORD kStandardServiceAccess = SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS | SERVICE_ENUMERATE_DEPENDENTS |
                                         SERVICE_INTERROGATE | SERVICE_USER_DEFINED_CONTROL | READ_CONTROL;

struct ScObject {
  bool manager = false;
  std::wstring serviceName;
  DWORD access = 0;
};

struct HandleTable {
  std::mutex mutex;
  uintptr_t next = 0x5C000;
  std::map<SC_HANDLE, ScObject> objects;
};

HandleTable& Table() {
  static auto* table = new HandleTable();
  return *table;
}

SC_HANDLE Insert(const ScObject& object) {
  auto& table = Table();
  std::lock_guard<std::mutex> lock(table.mutex);
  table.next += 4;
  auto handle = reinterpret_cast<SC_HANDLE>(table.next);
  table.objects[handle] = object;
  return handle;
}

std::optional<ScObject> Find(SC_HANDLE handle, bool manager) {
  auto& table = Table();
  std::lock_guard<std::mutex> lock(table.mutex);
  auto it = table.objects.find(handle);
  if (it == table.objects.end() || it->second.manager != manager) return std::nullopt;
  return it->second;
}

bool CallerIsElevated() { return winstandin::accounts::OfCurrentProcess().elevated; }

bool IsLocalSystemAccount(LPCWSTR account) {
  if (account == nullptr) return true;
  const std::wstring name = winstandin::text::ToLower(account);
  return name == L"localsystem" || name == L".\\localsystem";
}

void ToApi(const winstandin::scm::Status& status, LPSERVICE_STATUS out) {
  out->dwServiceType = status.type;
  out->dwCurrentState = status.state;
  out->dwControlsAccepted = status.controlsAccepted;
  out->dwWin32ExitCode = status.win32ExitCode;
  out->dwServiceSpecificExitCode = status.serviceSpecificExitCode;
  out->dwCheckPoint = status.checkPoint;
  out->dwWaitHint = status.waitHint;
}

// The access right that ControlService needs for a control a program may send; 0 for any other control.
DWORD ControlRight(DWORD control) {
  if (control == SERVICE_CONTROL_STOP) return SERVICE_STOP;
  if (control == SERVICE_CONTROL_INTERROGATE) return SERVICE_INTERROGATE;
  if (control == SERVICE_CONTROL_PAUSE || control == SERVICE_CONTROL_CONTINUE ||
      (control >= SERVICE_CONTROL_PARAMCHANGE && control <= SERVICE_CONTROL_NETBINDDISABLE)) {
    return SERVICE_PAUSE_CONTINUE;
  }
  if (control >= 128 && control <= 255) return SERVICE_USER_DEFINED_CONTROL;
  return 0;
}

SC_HANDLE Fail(DWORD error) {
  SetLastError(error);
  return nullptr;
}

BOOL FailBool(DWORD error) {
  SetLastError(error);
  return FALSE;
}

}  // namespace

SC_HANDLE WINAPI OpenSCManagerW(LPCWSTR lpMachineName, LPCWSTR lpDatabaseName, DWORD dwDesiredAccess) {
  if (lpMachineName != nullptr && *lpMachineName != L'\0') return Fail(ERROR_INVALID_PARAMETER);
  if (lpDatabaseName != nullptr && winstandin::text::ToLower(lpDatabaseName) != L"servicesactive") {
    return Fail(ERROR_INVALID_NAME);
  }
  if (!CallerIsElevated() && (dwDesiredAccess & ~kStandardManagerAccess) != 0) return Fail(ERROR_ACCESS_DENIED);
  ScObject object;
  object.manager = true;
  object.access = dwDesiredAccess | SC_MANAGER_CONNECT;
  return Insert(object);
}

SC_HANDLE WINAPI CreateServiceW(SC_HANDLE hSCManager, LPCWSTR lpServiceName, LPCWSTR lpDisplayName,
                                DWORD dwDesiredAccess, DWORD dwServiceType, DWORD dwStartType, DWORD dwErrorControl,
                                LPCWSTR lpBinaryPathName, LPCWSTR, LPDWORD lpdwTagId, LPCWSTR, LPCWSTR lpServiceStartName,
                                LPCWSTR) {
  auto manager = Find(hSCManager, true);
  if (!manager) return Fail(ERROR_INVALID_HANDLE);
  if ((manager->access & SC_MANAGER_CREATE_SERVICE) == 0) return Fail(ERROR_ACCESS_DENIED);
  if (lpServiceName == nullptr || !winstandin::services::IsValidName(lpServiceName)) return Fail(ERROR_INVALID_NAME);
  if ((dwServiceType & ~SERVICE_INTERACTIVE_PROCESS) != SERVICE_WIN32_OWN_PROCESS || dwStartType > SERVICE_DISABLED ||
      dwErrorControl > SERVICE_ERROR_CRITICAL || lpBinaryPathName == nullptr || *lpBinaryPathName == L'\0' ||
      lpdwTagId != nullptr) {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  if (!IsLocalSystemAccount(lpServiceStartName)) return Fail(ERROR_INVALID_SERVICE_ACCOUNT);
  const std::wstring name = lpServiceName;
  {
    winstandin::machine::Lock lock("services");
    if (winstandin::services::Exists(name)) {
      return Fail(winstandin::services::IsMarkedForDelete(name) ? ERROR_SERVICE_MARKED_FOR_DELETE
                                                                : ERROR_SERVICE_EXISTS);
    }
    winstandin::services::Config config;
    config.imagePath = lpBinaryPathName;
    config.type = dwServiceType;
    config.start = dwStartType;
    config.errorControl = dwErrorControl;
    config.displayName = lpDisplayName != nullptr ? lpDisplayName : name;
    config.objectName = L"LocalSystem";
    if (!winstandin::services::Save(name, config)) return Fail(ERROR_CANTWRITE);
  }
  ScObject object;
  object.serviceName = name;
  object.access = dwDesiredAccess;
  return Insert(object);
}

SC_HANDLE WINAPI OpenServiceW(SC_HANDLE hSCManager, LPCWSTR lpServiceName, DWORD dwDesiredAccess) {
  if (!Find(hSCManager, true)) return Fail(ERROR_INVALID_HANDLE);
  if (lpServiceName == nullptr || !winstandin::services::IsValidName(lpServiceName)) return Fail(ERROR_INVALID_NAME);
  if (!winstandin::services::Exists(lpServiceName)) return Fail(ERROR_SERVICE_DOES_NOT_EXIST);
  if (!CallerIsElevated() && (dwDesiredAccess & ~kStandardServiceAccess) != 0) return Fail(ERROR_ACCESS_DENIED);
  ScObject object;
  object.serviceName = lpServiceName;
  object.access = dwDesiredAccess;
  return Insert(object);
}

BOOL WINAPI DeleteService(SC_HANDLE hService) {
  auto service = Find(hService, false);
  if (!service) return FailBool(ERROR_INVALID_HANDLE);
  if ((service->access & DELETE) == 0) return FailBool(ERROR_ACCESS_DENIED);
  const uint32_t error = winstandin::scm::Delete(service->serviceName);
  return error == 0 ? TRUE : FailBool(error);
}

BOOL WINAPI StartServiceW(SC_HANDLE hService, DWORD, LPCWSTR*) {
  auto service = Find(hService, false);
  if (!service) return FailBool(ERROR_INVALID_HANDLE);
  if ((service->access & SERVICE_START) == 0) return FailBool(ERROR_ACCESS_DENIED);
  const uint32_t error = winstandin::scm::Start(service->serviceName);
  return error == 0 ? TRUE : FailBool(error);
}

BOOL WINAPI ControlService(SC_HANDLE hService, DWORD dwControl, LPSERVICE_STATUS lpServiceStatus) {
  auto service = Find(hService, false);
  if (!service) return FailBool(ERROR_INVALID_HANDLE);
  const DWORD right = ControlRight(dwControl);
  if (right == 0 || lpServiceStatus == nullptr) return FailBool(ERROR_INVALID_PARAMETER);
  if ((service->access & right) == 0) return FailBool(ERROR_ACCESS_DENIED);
  winstandin::scm::Status status;
  const uint32_t error = winstandin::scm::Deliver(service->serviceName, dwControl, 0, 0,
                                                  winstandin::scm::Sender::Program, &status);
  if (error == 0 || error == ERROR_INVALID_SERVICE_CONTROL || error == ERROR_SERVICE_CANNOT_ACCEPT_CTRL ||
      error == ERROR_SERVICE_NOT_ACTIVE) {
    ToApi(status, lpServiceStatus);
  }
  return error == 0 ? TRUE : FailBool(error);
}

BOOL WINAPI QueryServiceStatus(SC_HANDLE hService, LPSERVICE_STATUS lpServiceStatus) {
  auto service = Find(hService, false);
  if (!service) return FailBool(ERROR_INVALID_HANDLE);
  if ((service->access & SERVICE_QUERY_STATUS) == 0) return FailBool(ERROR_ACCESS_DENIED);
  if (lpServiceStatus == nullptr) return FailBool(ERROR_INVALID_PARAMETER);
  ToApi(winstandin::scm::Query(service->serviceName), lpServiceStatus);
  return TRUE;
}

BOOL WINAPI CloseServiceHandle(SC_HANDLE hSCObject) {
  auto& table = Table();
  std::lock_guard<std::mutex> lock(table.mutex);
  if (table.objects.erase(hSCObject) == 0) return FailBool(ERROR_INVALID_HANDLE);
  return TRUE;
}
