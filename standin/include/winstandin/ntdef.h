// ntdll: the version record that RtlGetVersion fills.
#pragma once

#include "windef.h"

typedef LONG NTSTATUS;

typedef struct _OSVERSIONINFOW {
  ULONG dwOSVersionInfoSize;
  ULONG dwMajorVersion;
  ULONG dwMinorVersion;
  ULONG dwBuildNumber;
  ULONG dwPlatformId;
  WCHAR szCSDVersion[128];
} OSVERSIONINFOW, *POSVERSIONINFOW, *LPOSVERSIONINFOW, RTL_OSVERSIONINFOW, *PRTL_OSVERSIONINFOW;

#define WINSTANDIN_CONST(type, name, value) constexpr type name = (type)(value);
#include "consts/ntdll.inc"
#undef WINSTANDIN_CONST
