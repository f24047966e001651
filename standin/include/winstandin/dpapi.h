// crypt32: the data protection API (DPAPI).
#pragma once

#include "windef.h"

#define WINSTANDIN_CONST(type, name, value) constexpr type name = (type)(value);
#include "consts/crypt32.inc"
#undef WINSTANDIN_CONST

typedef struct _CRYPTOAPI_BLOB {
  DWORD cbData;
  BYTE* pbData;
} CRYPT_INTEGER_BLOB, *PCRYPT_INTEGER_BLOB, DATA_BLOB, *PDATA_BLOB;

typedef struct _CRYPTPROTECT_PROMPTSTRUCT {
  DWORD cbSize;
  DWORD dwPromptFlags;
  HWND hwndApp;
  LPCWSTR szPrompt;
} CRYPTPROTECT_PROMPTSTRUCT, *PCRYPTPROTECT_PROMPTSTRUCT;

// The output's pbData (and *ppszDataDescr) are freed with LocalFree.
WINSTANDIN_API BOOL WINAPI CryptProtectData(DATA_BLOB* pDataIn, LPCWSTR szDataDescr, DATA_BLOB* pOptionalEntropy,
                                            PVOID pvReserved, CRYPTPROTECT_PROMPTSTRUCT* pPromptStruct,
                                            DWORD dwFlags, DATA_BLOB* pDataOut);
WINSTANDIN_API BOOL WINAPI CryptUnprotectData(DATA_BLOB* pDataIn, LPWSTR* ppszDataDescr,
                                              DATA_BLOB* pOptionalEntropy, PVOID pvReserved,
                                              CRYPTPROTECT_PROMPTSTRUCT* pPromptStruct, DWORD dwFlags,
                                              DATA_BLOB* pDataOut);
