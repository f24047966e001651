// user32: the low-level keyboard hook and the key state.
#pragma once

#include "windef.h"

#define WINSTANDIN_CONST(type, name, value) constexpr type name = (type)(value);
#include "consts/user32.inc"
#undef WINSTANDIN_CONST

typedef UINT_PTR WPARAM;
typedef LONG_PTR LPARAM;
typedef LONG_PTR LRESULT;

// The event data of a session-change notification (SERVICE_CONTROL_SESSIONCHANGE).
typedef struct tagWTSSESSION_NOTIFICATION {
  DWORD cbSize;
  DWORD dwSessionId;
} WTSSESSION_NOTIFICATION, *PWTSSESSION_NOTIFICATION;

typedef LRESULT(CALLBACK* HOOKPROC)(int code, WPARAM wParam, LPARAM lParam);

typedef struct tagKBDLLHOOKSTRUCT {
  DWORD vkCode;
  DWORD scanCode;
  DWORD flags;
  DWORD time;
  ULONG_PTR dwExtraInfo;
} KBDLLHOOKSTRUCT, *LPKBDLLHOOKSTRUCT, *PKBDLLHOOKSTRUCT;
static_assert(sizeof(KBDLLHOOKSTRUCT) == 24, "KBDLLHOOKSTRUCT has the SDK's 64-bit layout");

// The stand-in offers WH_KEYBOARD_LL only. Its procedure is called on the installing thread, through the
// message loop connected with winstandin_SetMessageLoop (winstandin/message_loop.h); the installing thread
// must run that loop. The hook watches the raw key events of $DISPLAY: it observes them and cannot
// swallow them, and CallNextHookEx finds no further hook (every hook of a process sees every event).
WINSTANDIN_API HHOOK WINAPI SetWindowsHookExW(int idHook, HOOKPROC lpfn, HINSTANCE hmod, DWORD dwThreadId);
WINSTANDIN_API BOOL WINAPI UnhookWindowsHookEx(HHOOK hhk);
WINSTANDIN_API LRESULT WINAPI CallNextHookEx(HHOOK hhk, int nCode, WPARAM wParam, LPARAM lParam);

// The toggle bit (low-order) of VK_CAPITAL, VK_NUMLOCK and VK_SCROLL from the XKB lock indicators of
// $DISPLAY. Where the keymap gives Scroll Lock no working indicator, its toggle is counted from the
// Scroll Lock presses that a hook of this process has seen. The pressed bit is not reported.
WINSTANDIN_API SHORT WINAPI GetKeyState(int nVirtKey);
