// advapi32: the service control manager: the services database, service control, and the side of a service
// process (dispatcher, control handler, status reports).
#pragma once

#include "windef.h"

#define WINSTANDIN_CONST(type, name, value) constexpr type name = (type)(value);
#include "consts/advapi32_service.inc"
#undef WINSTANDIN_CONST

typedef struct SC_HANDLE__* SC_HANDLE;
typedef SC_HANDLE* LPSC_HANDLE;
typedef struct SERVICE_STATUS_HANDLE__* SERVICE_STATUS_HANDLE;

typedef struct _SERVICE_STATUS {
  DWORD dwServiceType;
  DWORD dwCurrentState;
  DWORD dwControlsAccepted;
  DWORD dwWin32ExitCode;
  DWORD dwServiceSpecificExitCode;
  DWORD dwCheckPoint;
  DWORD dwWaitHint;
} SERVICE_STATUS, *LPSERVICE_STATUS;

typedef void(WINAPI* LPSERVICE_MAIN_FUNCTIONW)(DWORD dwNumServicesArgs, LPWSTR* lpServiceArgVectors);
typedef DWORD(WINAPI* LPHANDLER_FUNCTION_EX)(DWORD dwControl, DWORD dwEventType, LPVOID lpEventData,
                                             LPVOID lpContext);

typedef struct _SERVICE_TABLE_ENTRYW {
  LPWSTR lpServiceName;
  LPSERVICE_MAIN_FUNCTIONW lpServiceProc;
} SERVICE_TABLE_ENTRYW, *LPSERVICE_TABLE_ENTRYW;

// The services database lives in the registry under HKLM\SYSTEM\CurrentControlSet\Services\<name>. Only
// the local machine's active database exists (lpMachineName and lpDatabaseName must be null). A caller
// whose token is not elevated gets connect, enumerate and lock-status access to the manager and query,
// interrogate and user-defined-control access to a service; any more is refused with ERROR_ACCESS_DENIED.
WINSTANDIN_API SC_HANDLE WINAPI OpenSCManagerW(LPCWSTR lpMachineName, LPCWSTR lpDatabaseName, DWORD dwDesiredAccess);
// SERVICE_WIN32_OWN_PROCESS services only; a service of another type is refused with ERROR_INVALID_PARAMETER.
WINSTANDIN_API SC_HANDLE WINAPI CreateServiceW(SC_HANDLE hSCManager, LPCWSTR lpServiceName, LPCWSTR lpDisplayName,
                                               DWORD dwDesiredAccess, DWORD dwServiceType, DWORD dwStartType,
                                               DWORD dwErrorControl, LPCWSTR lpBinaryPathName,
                                               LPCWSTR lpLoadOrderGroup, LPDWORD lpdwTagId, LPCWSTR lpDependencies,
                                               LPCWSTR lpServiceStartName, LPCWSTR lpPassword);
WINSTANDIN_API SC_HANDLE WINAPI OpenServiceW(SC_HANDLE hSCManager, LPCWSTR lpServiceName, DWORD dwDesiredAccess);
// Starts the service's program and waits until its ServiceMain runs; the handle needs SERVICE_START.
WINSTANDIN_API BOOL WINAPI StartServiceW(SC_HANDLE hService, DWORD dwNumServiceArgs, LPCWSTR* lpServiceArgVectors);
// A service whose process runs is marked for deletion and leaves the database when it stops.
WINSTANDIN_API BOOL WINAPI DeleteService(SC_HANDLE hService);
// Delivers the control to the service's handler and waits for it (30 s at most); fills the status for
// success and for ERROR_INVALID_SERVICE_CONTROL, ERROR_SERVICE_CANNOT_ACCEPT_CTRL and ERROR_SERVICE_NOT_ACTIVE.
WINSTANDIN_API BOOL WINAPI ControlService(SC_HANDLE hService, DWORD dwControl, LPSERVICE_STATUS lpServiceStatus);
// The service's last report; a service whose process has ended is SERVICE_STOPPED.
WINSTANDIN_API BOOL WINAPI QueryServiceStatus(SC_HANDLE hService, LPSERVICE_STATUS lpServiceStatus);
WINSTANDIN_API BOOL WINAPI CloseServiceHandle(SC_HANDLE hSCObject);

// In a process that the control manager started as a service: connects to the manager, runs the service's
// ServiceMain on a thread of its own, and calls the control handler on the calling thread for every control,
// one after another; returns TRUE once the service has reported SERVICE_STOPPED. In any other process it
// fails at once with ERROR_FAILED_SERVICE_CONTROLLER_CONNECT.
WINSTANDIN_API BOOL WINAPI StartServiceCtrlDispatcherW(const SERVICE_TABLE_ENTRYW* lpServiceStartTable);
WINSTANDIN_API SERVICE_STATUS_HANDLE WINAPI RegisterServiceCtrlHandlerExW(LPCWSTR lpServiceName,
                                                                          LPHANDLER_FUNCTION_EX lpHandlerProc,
                                                                          LPVOID lpContext);
WINSTANDIN_API BOOL WINAPI SetServiceStatus(SERVICE_STATUS_HANDLE hServiceStatus, LPSERVICE_STATUS lpServiceStatus);
