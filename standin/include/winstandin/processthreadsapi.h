// kernel32/advapi32: processes and their tokens, process creation as a token's user.
#pragma once

#include "declare.h"
#include "securitybaseapi.h"
#include "windef.h"

#define WINSTANDIN_CONST(type, name, value) constexpr type name = (type)(value);
#include "consts/kernel32_process.inc"
#undef WINSTANDIN_CONST

typedef struct _STARTUPINFOW {
  DWORD cb;
  LPWSTR lpReserved;
  LPWSTR lpDesktop;
  LPWSTR lpTitle;
  DWORD dwX;
  DWORD dwY;
  DWORD dwXSize;
  DWORD dwYSize;
  DWORD dwXCountChars;
  DWORD dwYCountChars;
  DWORD dwFillAttribute;
  DWORD dwFlags;
  WORD wShowWindow;
  WORD cbReserved2;
  LPBYTE lpReserved2;
  HANDLE hStdInput;
  HANDLE hStdOutput;
  HANDLE hStdError;
} STARTUPINFOW, *LPSTARTUPINFOW;

typedef struct _PROCESS_INFORMATION {
  HANDLE hProcess;
  HANDLE hThread;
  DWORD dwProcessId;
  DWORD dwThreadId;
} PROCESS_INFORMATION, *PPROCESS_INFORMATION, *LPPROCESS_INFORMATION;

// A process handle is signalled when the process has ended. OpenProcess of an id that names no running
// process (an ended one included) fails with ERROR_INVALID_PARAMETER.
// CreateProcessAsUserW parses lpCommandLine as Windows does (a quoted program path may hold blanks) and
// starts the program as the token's user in the token's session, with the given environment (null: the
// caller's) and working folder. Of the creation flags it supports CREATE_NO_WINDOW and
// CREATE_UNICODE_ENVIRONMENT; of STARTUPINFOW only cb and lpDesktop are read. The new process inherits no
// handle. QueryFullProcessImageNameW gives the path of the process's executable (dwFlags 0).
#include "signatures/processthreadsapi.inc"
