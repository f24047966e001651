// The data protection API (DPAPI): CryptProtectData, CryptUnprotectData, DATA_BLOB.
#pragma once

#include "Platform/windows_api.h"

#if defined(_WIN32)
#include <wincrypt.h>
#include <dpapi.h>
#else
#include "winstandin/dpapi.h"
#endif
