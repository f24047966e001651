// kernel32: snapshots of the machine's processes.
#pragma once

#include "declare.h"
#include "processthreadsapi.h"
#include "windef.h"

typedef struct tagPROCESSENTRY32W {
  DWORD dwSize;
  DWORD cntUsage;
  DWORD th32ProcessID;
  ULONG_PTR th32DefaultHeapID;
  DWORD th32ModuleID;
  DWORD cntThreads;
  DWORD th32ParentProcessID;
  LONG pcPriClassBase;
  DWORD dwFlags;
  WCHAR szExeFile[MAX_PATH];
} PROCESSENTRY32W, *PPROCESSENTRY32W, *LPPROCESSENTRY32W;

// TH32CS_SNAPPROCESS only: the running processes of this stand-in machine, each with the file name of its
// executable. A process that has ended (a zombie included) is not listed.
#include "signatures/tlhelp32.inc"
