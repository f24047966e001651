// wtsapi32: the session table.
#pragma once

#include "windef.h"

typedef enum _WTS_CONNECTSTATE_CLASS {
  WTSActive,
  WTSConnected,
  WTSConnectQuery,
  WTSShadow,
  WTSDisconnected,
  WTSIdle,
  WTSListen,
  WTSReset,
  WTSDown,
  WTSInit
} WTS_CONNECTSTATE_CLASS;

typedef enum _WTS_INFO_CLASS {
  WTSInitialProgram,
  WTSApplicationName,
  WTSWorkingDirectory,
  WTSOEMId,
  WTSSessionId,
  WTSUserName,
  WTSWinStationName,
  WTSDomainName,
  WTSConnectState,
} WTS_INFO_CLASS;

typedef struct _WTS_SESSION_INFOW {
  DWORD SessionId;
  LPWSTR pWinStationName;
  WTS_CONNECTSTATE_CLASS State;
} WTS_SESSION_INFOW, *PWTS_SESSION_INFOW;

#define WTS_CURRENT_SERVER_HANDLE ((HANDLE)NULL)

#define WINSTANDIN_CONST(type, name, value) constexpr type name = (type)(value);
#include "consts/wtsapi32.inc"
#undef WINSTANDIN_CONST

WINSTANDIN_API DWORD WINAPI WTSGetActiveConsoleSessionId();
WINSTANDIN_API BOOL WINAPI WTSEnumerateSessionsW(HANDLE hServer, DWORD Reserved, DWORD Version,
                                                 PWTS_SESSION_INFOW* ppSessionInfo, DWORD* pCount);
WINSTANDIN_API BOOL WINAPI WTSQuerySessionInformationW(HANDLE hServer, DWORD SessionId, WTS_INFO_CLASS WTSInfoClass,
                                                       LPWSTR* ppBuffer, DWORD* pBytesReturned);
WINSTANDIN_API void WINAPI WTSFreeMemory(PVOID pMemory);
// The primary token of the session's user; the caller needs SeTcbPrivilege (ERROR_PRIVILEGE_NOT_HELD), and
// a session without a user (session 0, the sign-in screen) has none (ERROR_NO_TOKEN).
WINSTANDIN_API BOOL WINAPI WTSQueryUserToken(ULONG SessionId, PHANDLE phToken);
WINSTANDIN_API BOOL WINAPI ProcessIdToSessionId(DWORD dwProcessId, DWORD* pSessionId);
