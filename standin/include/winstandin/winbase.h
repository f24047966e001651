// kernel32: handles, errors, processes and threads, modules, paths, time zone.
#pragma once

#include <cstring>

#include "windef.h"

#define ZeroMemory(Destination, Length) std::memset((Destination), 0, (Length))

#define WINSTANDIN_CONST(type, name, value) constexpr type name = (type)(value);
#include "consts/kernel32.inc"
#include "consts/kernel32_events.inc"
#undef WINSTANDIN_CONST

typedef struct _TIME_ZONE_INFORMATION {
  LONG Bias;
  WCHAR StandardName[32];
  SYSTEMTIME StandardDate;
  LONG StandardBias;
  WCHAR DaylightName[32];
  SYSTEMTIME DaylightDate;
  LONG DaylightBias;
} TIME_ZONE_INFORMATION, *PTIME_ZONE_INFORMATION, *LPTIME_ZONE_INFORMATION;

WINSTANDIN_API BOOL WINAPI CloseHandle(HANDLE hObject);
WINSTANDIN_API DWORD WINAPI GetLastError();
WINSTANDIN_API void WINAPI SetLastError(DWORD dwErrCode);
WINSTANDIN_API DWORD WINAPI GetCurrentProcessId();
WINSTANDIN_API DWORD WINAPI GetCurrentThreadId();
WINSTANDIN_API void WINAPI Sleep(DWORD dwMilliseconds);
WINSTANDIN_API DWORD WINAPI GetTickCount();
WINSTANDIN_API ULONGLONG WINAPI GetTickCount64();

WINSTANDIN_API HMODULE WINAPI GetModuleHandleW(LPCWSTR lpModuleName);
WINSTANDIN_API FARPROC WINAPI GetProcAddress(HMODULE hModule, LPCSTR lpProcName);
WINSTANDIN_API DWORD WINAPI GetModuleFileNameW(HMODULE hModule, LPWSTR lpFilename, DWORD nSize);

// fileapi.h; newer than the SDKs that lack it, so Windows code looks it up in kernel32.dll by name.
WINSTANDIN_API DWORD WINAPI GetTempPath2W(DWORD BufferLength, LPWSTR Buffer);

WINSTANDIN_API DWORD WINAPI GetTimeZoneInformation(LPTIME_ZONE_INFORMATION lpTimeZoneInformation);

WINSTANDIN_API HANDLE WINAPI LocalFree(HANDLE hMem);

WINSTANDIN_API HANDLE WINAPI CreateEventW(LPSECURITY_ATTRIBUTES lpEventAttributes, BOOL bManualReset, BOOL bInitialState,
                                          LPCWSTR lpName);
WINSTANDIN_API HANDLE WINAPI CreateEventA(LPSECURITY_ATTRIBUTES lpEventAttributes, BOOL bManualReset, BOOL bInitialState,
                                          LPCSTR lpName);
WINSTANDIN_API HANDLE WINAPI OpenEventW(DWORD dwDesiredAccess, BOOL bInheritHandle, LPCWSTR lpName);
WINSTANDIN_API BOOL WINAPI SetEvent(HANDLE hEvent);
WINSTANDIN_API BOOL WINAPI ResetEvent(HANDLE hEvent);
WINSTANDIN_API DWORD WINAPI WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds);
WINSTANDIN_API DWORD WINAPI WaitForMultipleObjects(DWORD nCount, const HANDLE* lpHandles, BOOL bWaitAll,
                                                   DWORD dwMilliseconds);
