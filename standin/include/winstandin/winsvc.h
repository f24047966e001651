// advapi32: the service control manager, as far as a service reports its status.
#pragma once

#include "windef.h"

#define WINSTANDIN_CONST(type, name, value) constexpr type name = (type)(value);
#include "consts/advapi32_service.inc"
#undef WINSTANDIN_CONST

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

WINSTANDIN_API BOOL WINAPI SetServiceStatus(SERVICE_STATUS_HANDLE hServiceStatus, LPSERVICE_STATUS lpServiceStatus);
