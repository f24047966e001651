// ole32: apartments, object creation.
#pragma once

#include "unknwn.h"
#include "windef.h"
#include "wtypes.h"

typedef enum tagCOINIT {
  COINIT_APARTMENTTHREADED = 0x2,
  COINIT_MULTITHREADED = 0x0,
  COINIT_DISABLE_OLE1DDE = 0x4,
  COINIT_SPEED_OVER_MEMORY = 0x8
} COINIT;

typedef enum tagCLSCTX {
  CLSCTX_INPROC_SERVER = 0x1,
  CLSCTX_INPROC_HANDLER = 0x2,
  CLSCTX_LOCAL_SERVER = 0x4,
  CLSCTX_REMOTE_SERVER = 0x10,
  CLSCTX_ALL = 0x17
} CLSCTX;

#define WINSTANDIN_CONST(type, name, value) constexpr type name = (type)(value);
#include "consts/ole32.inc"
#undef WINSTANDIN_CONST

WINSTANDIN_API HRESULT WINAPI CoInitializeEx(LPVOID pvReserved, DWORD dwCoInit);
WINSTANDIN_API void WINAPI CoUninitialize();
WINSTANDIN_API HRESULT WINAPI CoCreateInstance(REFCLSID rclsid, LPUNKNOWN pUnkOuter, DWORD dwClsContext, REFIID riid,
                                               LPVOID* ppv);

typedef PVOID RPC_AUTH_IDENTITY_HANDLE;

typedef struct tagSOLE_AUTHENTICATION_SERVICE {
  DWORD dwAuthnSvc;
  DWORD dwAuthzSvc;
  OLECHAR* pPrincipalName;
  HRESULT hr;
} SOLE_AUTHENTICATION_SERVICE;

// Process-wide security: allowed once per process, before the first marshalled interface.
WINSTANDIN_API HRESULT WINAPI CoInitializeSecurity(PSECURITY_DESCRIPTOR pSecDesc, LONG cAuthSvc,
                                                   SOLE_AUTHENTICATION_SERVICE* asAuthSvc, void* pReserved1,
                                                   DWORD dwAuthnLevel, DWORD dwImpLevel, void* pAuthList,
                                                   DWORD dwCapabilities, void* pReserved3);
WINSTANDIN_API HRESULT WINAPI CoSetProxyBlanket(IUnknown* pProxy, DWORD dwAuthnSvc, DWORD dwAuthzSvc,
                                                OLECHAR* pServerPrincName, DWORD dwAuthnLevel, DWORD dwImpLevel,
                                                RPC_AUTH_IDENTITY_HANDLE pAuthInfo, DWORD dwCapabilities);
