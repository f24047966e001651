// Terminal Services sessions.
#pragma once

#include "Platform/windows_api.h"

#if defined(_WIN32)
#include <wtsapi32.h>
#else
#include "winstandin/wtsapi32.h"
#endif
