// Shell path helpers (shlwapi).
#pragma once

#include "Platform/windows_api.h"

#if defined(_WIN32)
#include <shlwapi.h>
#else
#include "winstandin/shlwapi.h"
#endif
