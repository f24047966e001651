// shell32: opening a program through the shell.
#pragma once

#include "declare.h"
#include "windef.h"

#define WINSTANDIN_CONST(type, name, value) constexpr type name = (type)(value);
#include "consts/shell32.inc"
#undef WINSTANDIN_CONST

typedef struct _SHELLEXECUTEINFOW {
  DWORD cbSize;
  ULONG fMask;
  HWND hwnd;
  LPCWSTR lpVerb;
  LPCWSTR lpFile;
  LPCWSTR lpParameters;
  LPCWSTR lpDirectory;
  int nShow;
  HINSTANCE hInstApp;
  void* lpIDList;
  LPCWSTR lpClass;
  HKEY hkeyClass;
  DWORD dwHotKey;
  union {
    HANDLE hIcon;
    HANDLE hMonitor;
  };
  HANDLE hProcess;
} SHELLEXECUTEINFOW, *LPSHELLEXECUTEINFOW;

// The verb "open" (or none) of an executable file: the program starts in the caller's session with the
// caller's token and environment, lpParameters parsed as a Windows command line. Other files have no
// association here (ERROR_NO_ASSOCIATION).
#include "signatures/shellapi.inc"
